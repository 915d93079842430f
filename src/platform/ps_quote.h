// Quoting of values for the PowerShell scripts the agent runs, so that no
// value can end its literal and become script text.
#pragma once

#include <string>
#include <string_view>

namespace vellbrim::platform {

// The PowerShell single-quoted literal of s. PowerShell ends such a literal
// at the apostrophe and at each typographic single quote (U+2018 to
// U+201B), so every one of them is doubled as itself; nothing else is
// special inside the quotes ($, backquote and " stay literal).
std::string psQuote(std::string_view s);

}  // namespace vellbrim::platform
