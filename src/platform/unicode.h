// Simple (one code point to one code point) Unicode case mapping of UTF-8
// text, the comparison Windows names need. Bytes that are not valid UTF-8
// are kept as they are.
#pragma once

#include <string>
#include <string_view>

namespace vellbrim::platform {

// Simple case folding with the default options ("ß" stays "ß", "Σ" and "ς"
// become "σ").
std::string FoldCase(std::string_view s);
// Simple lower-casing of each code point, without context ("Σ" becomes "σ"
// everywhere).
std::string ToLower(std::string_view s);
// Simple upper-casing of each code point, without context.
std::string ToUpper(std::string_view s);
// Equal under simple case folding.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace vellbrim::platform
