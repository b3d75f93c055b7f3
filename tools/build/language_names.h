// Windows language ids by the names a publisher writes: "de-DE", "de", or the
// number itself ("0x0407").
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The language id for `name`: a tag from the table (case ignored; a bare
// language such as "de" means its main country), or "0x" and one to four hex
// digits naming a nonzero id. Empty for anything else.
std::optional<uint16_t> LanguageIdOf(const std::string& name);

// The tag for `id` ("de-DE"), or "0x0407" when the table has none.
std::string LanguageNameOf(uint16_t id);
