// The one rule for a value that goes into a served tag, whether the
// configuration fixes it or a request gives it.
#pragma once

#include <string>

// Why `value` cannot stand in a tag, or "" when it can. Refused: '&' (it
// separates the tag's keys), a double quote (the stub refuses the tag), NUL and
// every other control character (C0 with TAB and ESC, DEL, and the C1 range
// U+0080..U+009F, which terminals take as commands), and bytes that are not
// UTF-8 (overlong forms, surrogates, code points past U+10FFFF, cut
// sequences). The reason names the offending byte's offset.
std::string TagValueFault(const std::string& value);
