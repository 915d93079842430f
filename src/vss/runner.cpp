/*
 * Runs a script in a new PowerShell process and turns the result into either decoded JSON or an
 * error that explains itself. runPS wraps the body through psScript, runs it, and then takes one
 * of three ways out: the process did not start, it ran and failed, or its output goes to the
 * caller's decoder. A failure that left no output triggers diagnosticProbe, a second script whose
 * findings become the reason. PSFailure::Text later picks the best reason and oneLine fits it on a
 * single bounded line.
 */
#include "vss/runner.h"

#include <fmt/format.h>

#include "core/gotext.h"
#include "core/json_read.h"
#include "core/text.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/ps_script.h"

namespace vellbrim::vss {
namespace {

// Stop turns errors that PowerShell would print and step over into ones the surrounding try block
// catches, so a failing command ends the script with a failure status.
constexpr std::string_view kPreferences =
    "\n$ErrorActionPreference = 'Stop'\n$ProgressPreference = 'SilentlyContinue'\n";

// Scripts print one small JSON object; anything past this is not read.
constexpr size_t kOutputCap = size_t{4} << 20;

// Errors are silenced and every part is gathered on its own, so that one
// failing command still leaves the others' findings.
constexpr std::string_view kProbeScript = R"PS(# DiagnosticProbe
$ErrorActionPreference = 'SilentlyContinue'
$parts = @()
try {
  $p = (vssadmin list providers 2>&1 | Out-String).Trim()
  if ($p) { $parts += 'providers: ' + $p }
} catch { $parts += 'providers: ' + $_.Exception.Message }
try {
  $s = @(foreach ($n in @('VSS', 'swprv')) {
    $svc = Get-Service -Name $n
    if ($svc) { $n + '=' + $svc.Status }
  }) -join ','
  if ($s) { $parts += 'services: ' + $s }
} catch { $parts += 'services: ' + $_.Exception.Message }
try {
  $since = (Get-Date).AddMinutes(-10)
  $e = @(Get-WinEvent -FilterHashtable @{LogName = 'Application'; ProviderName = 'VSS'; StartTime = $since} -MaxEvents 3 |
    ForEach-Object { $_.TimeCreated.ToString('HH:mm:ss') + ' ' + $_.Id + ' ' + ($_.Message -replace '\s+', ' ') }) -join ' | '
  if ($e) { $parts += 'vss events: ' + $e }
} catch { $parts += 'vss events: ' + $_.Exception.Message }
[Console]::Out.Write($parts -join ' ; ')
)PS";

platform::ProcessOptions PowerShell(std::string_view script) {
  platform::ProcessOptions opts;
  opts.program = platform::PowerShellProgram();
  opts.args = platform::psArgs(script);
  opts.output_cap = kOutputCap;
  return opts;
}

// Whether prefix ends with a whole, valid character.
bool EndsWhole(std::string_view prefix) {
  // The prefix must not be empty, or this subtraction wraps around. The loop steps back over at
  // most three continuation bytes, the most a UTF-8 character can have.
  size_t start = prefix.size() - 1;
  while (start > 0 && prefix.size() - start < 4 &&
         (static_cast<unsigned char>(prefix[start]) & 0xC0) == 0x80) {
    --start;
  }
  DecodedRune r = DecodeRune(prefix.substr(start));
  // For a cut E2 82, the decoder consumes one byte as an error while two remain, so the answer is
  // no. A genuine U+FFFD is three bytes long and passes.
  return static_cast<size_t>(r.size) == prefix.size() - start && !(r.rune == kRuneError && r.size == 1);
}

Error BadJSON(std::string_view stage, const Error& why, std::string_view output) {
  return Error::WithCause(fmt::format("{}: powershell: bad JSON output ({}): {}", stage, why,
                                      platform::psExcerpt(output)),
                          why);
}

}  // namespace

// Output made only of white space counts as absent, so the next source gets its turn.
std::string PSFailure::Text() const {
  std::string reason(TrimSpace(Stderr));
  if (reason.empty()) reason = TrimSpace(Stdout);
  if (reason.empty() && Cancelled) reason = "run cancelled: " + Cancelled.Message();
  if (reason.empty() && !TrimSpace(Probe).empty()) {
    reason = "diagnostic probe: " + std::string(TrimSpace(Probe));
  }
  if (reason.empty()) reason = "the host wrote nothing and the diagnostic probe found nothing";
  return fmt::format("{} (powershell exited {}): {}", Op.empty() ? "powershell" : Op, ExitCode,
                     oneLine(reason));
}

std::string psScript(const Vars& vars, std::string_view body) {
  return platform::psScriptText(vars, "", std::string(kPreferences) + std::string(body));
}

std::string opOf(std::string_view stage, std::string_view volume) {
  stage = TrimSpace(stage);
  volume = TrimSpace(volume);
  if (volume.empty()) return std::string(stage);
  return fmt::format("{} of {}", stage, volume);
}

std::string oneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // A CR LF pair is one break, so its second byte is skipped; two line feeds in a row give two
  // separators.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      out += " | ";
      ++i;
    } else if (text[i] == '\n' || text[i] == '\r') {
      out += " | ";
    } else {
      out += text[i];
    }
  }
  // The limit applies after the replacement, because each separator takes three bytes. The marker
  // comes on top, so a cut result can reach 1512 bytes.
  if (out.size() <= maxReason) return out;
  std::string_view kept(out.data(), maxReason);
  while (!kept.empty() && !EndsWhole(kept)) kept.remove_suffix(1);
  return std::string(kept) + " [truncated]";
}

std::string diagnosticProbe(const Context& ctx) {
  // Deriving from ctx means that the caller's cancellation or earlier deadline also ends the
  // probe.
  auto [probe_ctx, cancel] = WithTimeout(ctx, probeTimeout);
  platform::ProcessOptions opts = PowerShell(kProbeScript);
  opts.merge_stderr = true;
  Result<platform::ProcessResult> run = platform::RunProcess(probe_ctx, opts);
  cancel({});
  Error run_err = run ? run->RunError() : run.error();
  std::string_view text = run ? TrimSpace(run->out) : std::string_view();
  // Partial findings outweigh a bad exit status; the error is told only when there is no text.
  if (run_err && text.empty()) return "the diagnostic probe itself failed: " + run_err.Message();
  return std::string(text);
}

Error runPS(const Context& ctx, std::string_view stage, std::string_view volume, const Vars& vars,
            std::string_view body, const Decoder& out) {
  Result<platform::ProcessResult> run = platform::RunProcess(ctx, PowerShell(psScript(vars, body)));
  if (!run) {
    // The hint goes into the message alone; the cause stays the original error, so callers can
    // still match it.
    return Error::WithCause(fmt::format("{}: could not run powershell: {}", stage,
                                        platform::WithPowerShellHint(run.error())),
                            run.error());
  }
  if (run->RunError()) {
    PSFailure f{.Op = opOf(stage, volume),
                .ExitCode = run->exit_code,
                .Stdout = run->out,
                .Stderr = run->err,
                .Cancelled = ctx.Err(),
                .Probe = ""};
    // The probe runs only when both streams are blank and the context is still live. After a
    // cancellation it would be cut short too, and the cancellation already explains the failure.
    if (!ctx.Done() && TrimSpace(f.Stdout).empty() && TrimSpace(f.Stderr).empty()) {
      f.Probe = diagnosticProbe(ctx);
    }
    return Error::Of(std::move(f));
  }
  if (!out) return {};
  Result<nlohmann::json> doc = ParseJson(TrimSpace(run->out));
  if (!doc) return BadJSON(stage, doc.error(), run->out);
  // A decoder's refusal reads as bad JSON too, so valid JSON of the wrong shape gets the same
  // wording.
  if (Error err = out(*doc)) return BadJSON(stage, err, run->out);
  return {};
}

}  // namespace vellbrim::vss
