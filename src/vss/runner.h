// Running one shadow-copy script in a fresh PowerShell process, and the
// failure record that explains a run that went wrong. Nothing is kept
// between calls, so calls may run at the same time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/error.h"
#include "platform/ps_script.h"

namespace vellbrim::vss {

// Bytes of a failure reason before it is cut.
inline constexpr size_t maxReason = 1500;
// Deadline of the diagnostic probe, below the caller's own.
inline constexpr std::chrono::seconds probeTimeout{30};

// Variable name to value; each becomes a single-quoted PowerShell string set
// before the script, in ascending name order.
using Vars = platform::PSVars;

// Fills the caller's record from the decoded output; an empty Decoder means
// the output is not read.
using Decoder = std::function<Error(const nlohmann::json&)>;

// A PowerShell run that started and failed.
struct PSFailure {
  std::string Op = {};
  int ExitCode = -1;  // -1 when the process has no exit status
  std::string Stdout = {};
  std::string Stderr = {};
  Error Cancelled = {};  // the context's error when the run was cancelled
  std::string Probe = {};

  // "<op> (powershell exited N): <reason>", the reason being the first of
  // standard error, standard output, the cancellation, the probe's text.
  std::string Text() const;
};

// The PowerShell single-quoted literal of a value.
using platform::psQuote;

// The whole script: the variable lines, then a try block holding the
// preferences and body, whose catch writes "<message> @ <position>" to
// standard error and exits 1.
std::string psScript(const Vars& vars, std::string_view body);

// "<stage> of <volume>", or the stage alone when volume is blank.
std::string opOf(std::string_view stage, std::string_view volume);

// Line breaks as " | ", cut to maxReason bytes at a character boundary with
// " [truncated]" after.
std::string oneLine(std::string_view text);

// What the host says about its shadow-copy service, as text; never fails.
std::string diagnosticProbe(const Context& ctx);

// Runs body with vars and decodes the trimmed standard output into out. The
// process is killed when ctx ends. Errors: "<stage>: could not run
// powershell: <why>" when it could not start; a PSFailure when it ran and
// failed; "<stage>: powershell: bad JSON output (<why>): <first 500
// characters>" when the output does not decode.
[[nodiscard]] Error runPS(const Context& ctx, std::string_view stage, std::string_view volume,
                          const Vars& vars, std::string_view body, const Decoder& out);

}  // namespace vellbrim::vss
