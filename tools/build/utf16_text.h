// UTF-8 text from the publisher (options, the description file) as the UTF-16
// that Windows resources hold.
#pragma once

#include <string>

// `text` as UTF-16. Throws ToolError ("... is not valid UTF-8") for malformed
// or overlong sequences, surrogates encoded in UTF-8, and code points past
// U+10FFFF; `what` names the text in that message.
std::u16string Utf8ToUtf16(const std::string& text, const std::string& what);
