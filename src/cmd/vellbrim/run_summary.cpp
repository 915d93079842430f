/*
 * Writes a run's summary to a local file and then reports it to the manager. reportRun does the
 * file first, so the summary is on disk even when the post fails or is skipped. postSummary builds
 * the settings, sends, and only after a successful send flushes the spool, with both steps under
 * one budget context. Failures end as log warnings and are not returned to the caller. A token
 * refreshed during the send goes through persistToken into the caller's configuration and the
 * file.
 */
#include "cmd/vellbrim/run_summary.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "cancelwatch/cancelwatch.h"
#include "config/config_edit.h"
#include "core/files.h"
#include "core/syserror.h"
#include "core/text.h"
#include "enroll/client.h"
#include "platform/winpath.h"
#include "report/send.h"

namespace vellbrim::cli {
namespace {

// Returned from the edit callback to leave the config file alone when it already holds the token;
// persistToken then counts it as success.
const Error errTokenUnchanged = Error::Sentinel("the stored report token is current");

// The summary file is rewritten in place (created or truncated): a reader
// may see it half-written, which the manager's re-send tolerates.
Error writeInPlace(const std::string& path, std::string_view data) {
  auto host = platform::HostFile(path);
  if (!host) return host.error();
  int fd = ::open(host->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return ErrnoError(errno, "open").Wrapf("{}", path);
  Error err = WriteAll(fd, data, path);
  // The descriptor is closed in either case, but a close error is reported only when the write
  // succeeded, so the first cause is kept.
  if (::close(fd) != 0 && !err) err = ErrnoError(errno, "close").Wrapf("{}", path);
  return err;
}

// Stores token as report.token: in memory, then in the file when the file
// holds another one. Only that key changes in the file.
Error persistToken(config::Config& cfg, const std::string& configPath, const std::string& token) {
  // A token equal to the one in memory returns here without looking at the file.
  if (token == cfg.Report.Token) return {};
  cfg.Report.Token = token;
  // The callback edits the configuration as loaded from disk, not cfg, so other changes made in
  // memory do not reach the file.
  auto saved = config::EditConfig(configPath, [&](config::Config& disk) {
    if (disk.Report.Token == token) return errTokenUnchanged;
    disk.Report.Token = token;
    return Error{};
  });
  if (!saved && !Is(saved.error(), errTokenUnchanged)) return saved.error();
  return {};
}

// Holds a reference to s, so the summary must outlive the payload; postSummary uses it only within
// the Send call.
report::Payload payloadOf(const runsummary::Summary& s) {
  return [&s]() -> Result<std::string> { return s.JSON(); };
}

}  // namespace

// With a log directory of "/srv/vb/logs" the result is "/srv/vb". DataDir is returned as it is,
// not its parent.
std::string summaryDir(const config::Config* cfg, const std::string& configPath) {
  if (cfg != nullptr && !cfg->LogDir.empty()) return platform::DirPath(cfg->LogDir);
  if (cfg != nullptr && !cfg->DataDir.empty()) return cfg->DataDir;
  return platform::DirPath(configPath);
}

void writeSummaryFile(const std::string& dir, const Logger& log, const runsummary::Summary& s) {
  const std::string path = platform::JoinPath(dir, "last-run.json");
  if (Error err = writeInPlace(path, s.JSON(true))) {
    log.Warn("could not write run summary", {{"path", path}, {"err", err}});
  }
}

void writeSummary(const common& c, const runsummary::Summary& s) {
  writeSummaryFile(summaryDir(c.cfg ? &*c.cfg : nullptr, c.configPath), c.log, s);
}

report::Spool reportSpool(const std::string& configPath, const Logger& log) {
  report::Spool spool;
  spool.Dir = report::DefaultSpoolDir(platform::DirPath(configPath));
  spool.Log = log;
  return spool;
}

report::Config reportConfig(config::Config& cfg, const std::string& configPath) {
  report::Config settings = cfg.Report;
  settings.SpoolDir = report::DefaultSpoolDir(platform::DirPath(configPath));
  // Captures cfg by reference, so the URL and agent token are read when a refresh happens, not
  // when the settings are built.
  settings.RefreshToken = [&cfg](const Context& ctx) -> Result<std::string> {
    auto client = enroll::New(std::string(TrimSpace(cfg.Report.URL)));
    if (!client) return Fail(client.error());
    return client->FetchReportToken(ctx, cfg.AgentToken);
  };
  settings.PersistToken = [&cfg, configPath](const std::string& token) {
    return persistToken(cfg, configPath, token);
  };
  return settings;
}

void postSummary(const Context& ctx, config::Config* cfg, const Logger& log,
                 const std::string& configPath, bool skip, const runsummary::Summary& s) {
  if (skip || cfg == nullptr || !cfg->Report.Active()) return;
  // Not ended by the run's cancellation: an interrupted run still reports.
  auto [budget, release] = cancelwatch::ReportBudget(ctx, reportSendBudget);
  report::Spool spool = reportSpool(configPath, log);
  report::Config settings = reportConfig(*cfg, configPath);
  if (Error err = report::Send(budget, settings, payloadOf(s), log)) {
    log.Warn("status report not delivered", {{"err", err}});
  } else {
    // A refresh during the send may have replaced the token.
    settings.Token = cfg->Report.Token;
    flushReportSpool(budget, settings, log, spool);
  }
  // Released only after the flush, which derives its own budget from this context.
  release();
}

void reportRun(const Context& ctx, common& c, const runsummary::Summary& s, bool skip) {
  writeSummary(c, s);
  postSummary(ctx, c.cfg ? &*c.cfg : nullptr, c.log, c.configPath, skip, s);
}

void flushReportSpool(const Context& ctx, const report::Config& settings, const Logger& log,
                      const report::Spool& spool) {
  // Given the post's budget, this keeps its deadline: one window for both.
  auto [budget, release] = cancelwatch::ReportBudget(ctx, reportSendBudget);
  // A flush that delivers nothing and has no error is not logged.
  report::FlushResult r = spool.Flush(budget, settings, log);
  release();
  if (r.err) {
    log.Warn("spooled reports not delivered",
             {{"delivered", r.delivered}, {"remaining", r.remaining}, {"err", r.err}});
  } else if (r.delivered > 0) {
    log.Info("spooled reports delivered", {{"count", r.delivered}, {"remaining", r.remaining}});
  }
}

}  // namespace vellbrim::cli
