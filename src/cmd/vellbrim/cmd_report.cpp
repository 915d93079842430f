// report: posts a fresh status summary, or the last run's again, or prints
// it instead.
#include <iostream>

#include <fmt/format.h>

#include "agent/summary.h"
#include "cmd/vellbrim/commands.h"
#include "cmd/vellbrim/common.h"
#include "cmd/vellbrim/run_summary.h"
#include "core/clock.h"
#include "core/files.h"
#include "core/syserror.h"
#include "httpc/url.h"
#include "platform/winpath.h"
#include "report/send.h"

namespace vellbrim::cli {
namespace {

// The summary kept in "last-run.json" in the summary folder.
Result<runsummary::Summary> lastSummary(const common& c) {
  // Dereferences c.cfg, so loadConfig must have succeeded before this is called.
  const std::string path = platform::JoinPath(summaryDir(&*c.cfg, c.configPath), "last-run.json");
  auto host = platform::HostFile(path);
  if (!host) return Fail(host.error().Wrapf("read {}", path));
  auto text = ReadFile(*host);
  // A missing file is the normal state before the first backup, so it gets a message that says
  // what to do; other read errors keep their plain wording.
  if (!text && Is(text.error(), ErrNotExist)) {
    return Fail(Error::WithCause(
        fmt::format("no earlier run summary at {}: run a backup first", path), text.error()));
  }
  if (!text) return Fail(text.error().Wrapf("read {}", path));
  auto s = runsummary::ParseSummary(*text);
  if (!s) return Fail(s.error().Wrapf("parse {}", path));
  return s;
}

}  // namespace

Error cmdReport(const Context& ctx, const Args& args) {
  auto c = newCommon("report");
  // Both flags are registered before loadConfig, which is handed the arguments; the pointers hold
  // the user's values only after it returns.
  bool* dry_run = c->fs.Bool("dry-run", false, "print the JSON payload instead of sending it");
  bool* last = c->fs.Bool("last", false, "re-send the previous run's summary (last-run.json)");
  if (Error err = c->loadConfig(args, true)) return err;
  config::Config& cfg = *c->cfg;

  runsummary::Summary summary;
  if (*last) {
    auto s = lastSummary(*c);
    if (!s) return s.error();
    summary = std::move(*s);
  } else {
    // One reading of the clock serves for both time arguments, so the two cannot differ by the
    // time spent between two calls.
    const Clock::time_point now = Now();
    runsummary::Stage stage;
    stage.Command = "report";
    summary = agent::BuildStageSummary(stage, &cfg, now, now, {});
  }
  // Comes before the Active check, so the payload can be looked at on a machine whose config has
  // no report section yet.
  if (*dry_run) {
    std::cout << summary.JSON(true) << "\n";
    return {};
  }
  if (!cfg.Report.Active()) {
    return Error::New(
        "status reporting is not configured: add a \"report\" section with a \"url\" to the "
        "config");
  }
  report::Config settings = reportConfig(cfg, c->configPath);
  auto endpoint = settings.Endpoint();
  if (!endpoint) return endpoint.error();
  // The endpoint goes through Redacted before it reaches the log, so the raw URL is not written
  // there.
  c->log.Info("posting status",
              {{"url", httpc::Redacted(*endpoint)}, {"agent_id", summary.agent_id}});
  // The command's own context: an interrupt stops the post.
  if (Error err = report::Send(ctx, settings, [&] { return Result<std::string>(summary.JSON()); },
                               c->log)) {
    return err;
  }
  // The flush uses the token from the config, whatever settings held for the first post.
  settings.Token = cfg.Report.Token;
  // Reached only after the post succeeded. The flush hands nothing back here, so the command
  // reports success whatever becomes of the spooled entries.
  flushReportSpool(ctx, settings, c->log, reportSpool(c->configPath, c->log));
  return {};
}

}  // namespace vellbrim::cli
