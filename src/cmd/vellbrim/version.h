// The agent's version, printed by "version" and shown in the usage text.
#pragma once

#include <string_view>

namespace vellbrim::cli {

inline constexpr std::string_view Version = "0.2.0-dev";

}  // namespace vellbrim::cli
