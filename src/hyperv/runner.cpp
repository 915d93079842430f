#include "hyperv/runner.h"

#include <fmt/format.h>

#include "core/encoding.h"
#include "core/gotext.h"
#include "core/json_read.h"
#include "core/text.h"
#include "platform/machine.h"
#include "platform/process.h"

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

constexpr std::string_view kCatchLine =
    "} catch { [Console]::Error.WriteLine($_.Exception.Message + ' @ ' + "
    "$_.InvocationInfo.PositionMessage); exit 1 }";

constexpr size_t kExcerptRunes = 500;

bool ValidName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// The first n characters of text, invalid bytes read as U+FFFD.
std::string FirstRunes(std::string_view text, size_t n) {
  std::string out;
  for (size_t i = 0; i < n && !text.empty(); ++i) {
    DecodedRune r = DecodeRune(text);
    AppendUtf8(out, r.rune);
    text.remove_prefix(static_cast<size_t>(r.size));
  }
  return out;
}

Error BadJSON(const Error& why, std::string_view output) {
  return Error::WithCause(
      fmt::format("powershell: bad JSON output ({}): {}", why, FirstRunes(output, kExcerptRunes)), why);
}

}  // namespace

std::string psScriptText(const Vars& vars, std::string_view script) {
  std::string text;
  for (const auto& [name, value] : vars) text += fmt::format("${} = {}\n", name, psQuote(value));
  text += kPrelude;
  text += "try {\n";
  text += script;
  text += "\n";
  text += kCatchLine;
  text += "\n";
  return text;
}

Error runPS(const Context& ctx, const Vars& vars, std::string_view script, const Decoder& out) {
  for (const auto& [name, value] : vars) {
    if (!ValidName(name)) {
      return Errorf("powershell: variable name {} is not made of letters and digits", Quote(name));
    }
  }
  platform::ProcessOptions opts;
  opts.program = platform::PowerShellProgram();
  opts.args = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-OutputFormat", "Text",
               "-EncodedCommand", Base64Encode(Utf8ToUtf16LE(psScriptText(vars, script)))};
  Result<platform::ProcessResult> run = platform::RunProcess(ctx, opts);
  Error run_err = run ? run->RunError() : platform::WithPowerShellHint(run.error());
  if (run_err) {
    std::string_view detail;
    if (run) {
      detail = TrimSpace(run->err);
      if (detail.empty()) detail = TrimSpace(run->out);
    }
    if (detail.empty()) return Error::WithCause(fmt::format("powershell: {}", run_err), run_err);
    return Error::WithCause(fmt::format("powershell: {}: {}", run_err, detail), run_err);
  }
  if (!out) return {};
  if (run->out_truncated) {
    return BadJSON(Errorf("output cut off at {} bytes", run->out.size()), run->out);
  }
  Result<nlohmann::json> doc = ParseJson(TrimSpace(run->out));
  if (!doc) return BadJSON(doc.error(), run->out);
  if (Error err = out(*doc)) return BadJSON(err, run->out);
  return {};
}

}  // namespace vellbrim::hyperv
