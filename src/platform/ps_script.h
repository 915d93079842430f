// The parts every PowerShell run of the agent shares: the script around the
// caller's statements, the command line that carries it, and the excerpt of
// output an error shows.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ps_quote.h"

namespace vellbrim::platform {

// Variable name to value; each becomes "$name = <psQuote(value)>" on a
// line of its own, in ascending name order.
using PSVars = std::map<std::string, std::string>;

// The whole script: the variable lines, prelude, then body inside a try
// block whose catch writes "<message> @ <position>" to standard error and
// exits 1.
std::string psScriptText(const PSVars& vars, std::string_view prelude, std::string_view body);

// The arguments that run script in a new PowerShell process: no profile,
// no prompts, text output, and the script as -EncodedCommand (base64 of its
// UTF-16LE code units; invalid UTF-8 reaches PowerShell as U+FFFD).
std::vector<std::string> psArgs(std::string_view script);

// The first 500 characters of a run's output, invalid bytes read as U+FFFD,
// as an error quotes it.
std::string psExcerpt(std::string_view output);

}  // namespace vellbrim::platform
