// Small text steps on Windows-form paths shared by the target, volume and
// share code of this package.
#pragma once

#include <string>
#include <string_view>

namespace vellbrim::local {

// ASCII letters upper-cased; other bytes kept.
std::string UpperASCII(std::string_view s);
// Every "/" turned into "\".
std::string Backslashes(std::string_view p);
std::string_view TrimLeadingSeparators(std::string_view p);
std::string_view TrimTrailingSeparators(std::string_view p);
// Trimmed of spaces, then of trailing "\" and "/".
std::string_view TrimRoot(std::string_view root);

}  // namespace vellbrim::local
