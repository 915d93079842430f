// Text helpers with Go's rules, for values read from files, settings and
// peers.
#pragma once

#include <string_view>

namespace vellbrim {

// Whether r is white space: '\t', '\n', '\v', '\f', '\r', ' ', U+0085, U+00A0
// and the Unicode space separators (U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000).
bool IsSpace(char32_t r);

// s without leading and trailing white space (IsSpace, on UTF-8 runes). An
// invalid UTF-8 byte is not space and stops the trim.
std::string_view TrimSpace(std::string_view s);

}  // namespace vellbrim
