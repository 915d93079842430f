// Windows command lines: one text that the started program splits back into
// its arguments. Quoting here and splitting there must agree, so both live
// together.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vellbrim::platform {

// The argument as the Windows argument parser gives it back unchanged: a part
// with a blank or tab is wrapped in double quotes, a double quote inside is
// escaped with a backslash (the backslashes before it, and before the closing
// quote, doubled), an empty part is written as "". A part without blanks,
// tabs or double quotes stays as it is.
std::string QuoteArg(std::string_view arg);

// The parts quoted one by one and joined by single spaces.
std::string JoinCommandLine(const std::vector<std::string>& parts);

// Splits a command line by the Windows rules: the program name ends at the
// first blank or tab, or at its closing quote with no escapes inside; each
// later argument follows the backslash and quote rules (2n backslashes
// before a quote give n and toggle quoting, 2n+1 give n and a literal quote;
// "" inside quotes gives a literal quote). Fails on a blank line and on a
// program name whose quote is never closed.
Result<std::vector<std::string>> SplitCommandLine(std::string_view line);

}  // namespace vellbrim::platform
