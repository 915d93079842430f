/*
 * Runs a PowerShell script in a process of its own and hands its JSON output to the caller's
 * decoder. runPS checks the variable names, joins variables, prelude and script into one text,
 * runs it, and then sorts the outcome: a failed run is reported before the output is looked at,
 * and unusable output goes through BadJSON. Errors keep their cause, so callers can still test for
 * it.
 */
#include "hyperv/runner.h"

#include <fmt/format.h>

#include "core/gotext.h"
#include "core/json_read.h"
#include "core/text.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/ps_script.h"

namespace vellbrim::hyperv {
namespace {

// Set after the variables; begins with the empty line that ends them.
constexpr std::string_view kPrelude = R"PS(
$ErrorActionPreference = 'Stop'
$ProgressPreference = 'SilentlyContinue'
$ns = 'root\virtualization\v2'
function Wait-WmiJob($r, $what) {
  if ($r.ReturnValue -eq 4096) {
    $job = [wmi]$r.Job
    while ($job.JobState -eq 3 -or $job.JobState -eq 4) {
      Start-Sleep -Milliseconds 500
      $job = [wmi]$r.Job
    }
    if ($job.JobState -ne 7) {
      throw "$what failed: $($job.ErrorDescription) (code $($job.ErrorCode))"
    }
    return $job
  }
  if ($r.ReturnValue -ne 0) {
    throw "$what failed: WMI return value $($r.ReturnValue)"
  }
  return $null
}
)PS";

// Only ASCII letters and digits pass, so a letter such as "é", two bytes in UTF-8, is refused.
bool ValidName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// The reason is placed in the text and also kept as the cause.
Error BadJSON(const Error& why, std::string_view output) {
  return Error::WithCause(
      fmt::format("powershell: bad JSON output ({}): {}", why, platform::psExcerpt(output)), why);
}

}  // namespace

std::string psScriptText(const Vars& vars, std::string_view script) {
  return platform::psScriptText(vars, kPrelude, script);
}

Error runPS(const Context& ctx, const Vars& vars, std::string_view script, const Decoder& out) {
  for (const auto& [name, value] : vars) {
    if (!ValidName(name)) {
      return Errorf("powershell: variable name {} is not made of letters and digits", Quote(name));
    }
  }
  platform::ProcessOptions opts;
  opts.program = platform::PowerShellProgram();
  opts.args = platform::psArgs(psScriptText(vars, script));
  Result<platform::ProcessResult> run = platform::RunProcess(ctx, opts);
  // Without a result the process gave nothing to read, so only the hint is added; with one,
  // RunError tells whether it failed.
  Error run_err = run ? run->RunError() : platform::WithPowerShellHint(run.error());
  if (run_err) {
    std::string_view detail;
    if (run) {
      // detail is a view into run, which outlives it here.
      detail = TrimSpace(run->err);
      if (detail.empty()) detail = TrimSpace(run->out);
    }
    if (detail.empty()) return Error::WithCause(fmt::format("powershell: {}", run_err), run_err);
    return Error::WithCause(fmt::format("powershell: {}: {}", run_err, detail), run_err);
  }
  if (!out) return {};
  // Checked before parsing, so that the message names the cut and not a syntax error caused by it.
  if (run->out_truncated) {
    return BadJSON(Errorf("output cut off at {} bytes", run->out.size()), run->out);
  }
  Result<nlohmann::json> doc = ParseJson(TrimSpace(run->out));
  if (!doc) return BadJSON(doc.error(), run->out);
  if (Error err = out(*doc)) return BadJSON(err, run->out);
  return {};
}

}  // namespace vellbrim::hyperv
