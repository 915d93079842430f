// Running one PowerShell script in a fresh process and decoding the one JSON
// document it writes. Every Hyper-V operation goes through runPS; nothing is
// kept between calls, and calls may run at once.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/error.h"
#include "platform/ps_script.h"

namespace vellbrim::hyperv {

// Variable name to value; each becomes a single-quoted PowerShell string
// set before the prelude, in ascending name order.
using Vars = platform::PSVars;

// Fills the caller's record from the decoded output. An empty Decoder means
// the script's output is not read.
using Decoder = std::function<Error(const nlohmann::json&)>;

// The PowerShell single-quoted literal of a value.
using platform::psQuote;

// The whole text that runs script with vars: the variable lines, the
// prelude (error and progress preferences, $ns, Wait-WmiJob), and script
// inside a try block whose catch writes "<message> @ <position>" to
// standard error and exits 1.
std::string psScriptText(const Vars& vars, std::string_view script);

// Runs script with vars in a new PowerShell process (the program is
// platform::PowerShellProgram()) and decodes its trimmed standard output
// into out. The process is killed when ctx ends. Errors:
//   - a variable name other than letters and digits, before anything starts;
//   - "powershell: <run error>: <trimmed stderr, else trimmed stdout>" for
//     a process that could not start, failed or was killed; the run error
//     stays reachable (Is(err, ErrCanceled) after a cancellation);
//   - "powershell: bad JSON output (<why>): <first 500 characters of the
//     output>" for output that is empty, not JSON, of the wrong kind, or
//     cut off at the capture limit.
// Standard error of a successful run is ignored.
[[nodiscard]] Error runPS(const Context& ctx, const Vars& vars, std::string_view script,
                          const Decoder& out);

}  // namespace vellbrim::hyperv
