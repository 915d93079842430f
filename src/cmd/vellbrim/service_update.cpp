/*
 * Carries out a version change ordered by the manager and reports how it ended. A command is first
 * checked against the running version, running backups and recent failures; then the release is
 * downloaded and staged, and a helper is started to replace the program. The result the helper
 * leaves is picked up either when the helper ends or by polling after a start, and goes to the
 * log, the event log and the live status. A version that failed is remembered in the service state
 * and refused for a while, so repeated offers do not loop.
 */
#include "cmd/vellbrim/service_update.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "cmd/vellbrim/live_reporter.h"
#include "cmd/vellbrim/version.h"
#include "core/gotext.h"
#include "core/text.h"
#include "httpc/client.h"
#include "platform/winpath.h"
#include "update/marker.h"

namespace vellbrim::cli {

namespace {

// Without a live reporter the status is dropped; the update itself does not depend on one.
void setStatus(live::Update u) {
  if (auto rep = liveReporter.load()) rep->SetUpdate(std::move(u));
}

// For steps of an update made by this process: From is the running version and the time is now. A
// result read from disk brings its own values and uses the overload above.
void setStatus(const std::string& to, const std::string& status, const std::string& err = "") {
  setStatus({.Version = to,
             .Status = status,
             .From = std::string(Version),
             .Error = err,
             .At = Now()});
}

// Verification is off only when the report section says so; the context
// is the only bound on the time a download takes.
Result<httpc::Client> downloadClient(const config::Config& cfg) {
  httpc::Options o;
  o.user_agent = fmt::format("vellbrim/{}", Version);
  o.proxy = httpc::Proxy::kEnvironment;
  o.tls = httpc::SystemTrust(!cfg.Report.InsecureSkipVerify);
  return httpc::NewClient(std::move(o));
}

// The failure step: the log, the event log, the live status and the block.
void failUpdate(serviceState& st, const std::string& version, const Error& err,
                const Logger& log, const serviceHandler& ev) {
  log.Error("self-update failed", {{"to", version}, {"err", err}});
  ev.event(platform::kEventError,
           fmt::format("Update to vellbrim {} failed: {}", version, err.Message()));
  setStatus(version, "failed", err.Message());
  blockUpdate(st, version, log);
}

// Executable, download, staging, pause, helper. Only the download is
// bounded by dctx; the staged program's check has its own limit.
Error install(const Context& ctx, const Context& dctx, const config::Config& cfg,
              const std::string& from, const update::Command& c,
              std::function<void(int)> helperExit) {
  Result<std::string> exe = updateExecutable();
  if (!exe) return exe.error();
  Result<httpc::Client> client = downloadClient(cfg);
  if (!client) return client.error();
  Result<std::string> data =
      update::Download(dctx, *client, TrimSpace(cfg.Report.URL), cfg.AgentToken, c);
  if (!data) return data.error();
  // Uses ctx, not dctx, so a download that took nearly all of its time does not cut the staging
  // short.
  Result<std::string> staged = update::Stage(ctx, *exe, *data, c.Version);
  if (!staged) return staged.error();
  setStatus(c.Version, "installing");
  // An error from the pause ends the install before the helper exists, so a service that stops now
  // is not replaced behind its back.
  if (Error err = updateSleep(ctx, helperPause)) return err;
  return update::SpawnHelper(*staged, *exe, from, c.Version, std::move(helperExit));
}

// The limit is exclusive: at exactly updateRetryBlock the version is free again. A failure time
// later than now, as after the clock was set back, still blocks.
bool withinBlock(Clock::time_point failedAt, Clock::time_point now) {
  return now - failedAt < updateRetryBlock;
}

// Whether version failed here less than updateRetryBlock before now.
bool updateBlocked(const serviceState& st, const std::string& version, Clock::time_point now) {
  // The latest failure has its own fields and the older ones are in the map; blockUpdate keeps a
  // version from being in both.
  if (version == st.UpdateFailedVersion) return withinBlock(st.UpdateFailedAt, now);
  auto it = st.UpdateFailedEarlier.find(version);
  return it != st.UpdateFailedEarlier.end() && withinBlock(it->second, now);
}

}  // namespace

std::string agentDataDir() { return platform::AbsoluteFolder(config::DefaultConfigPath()); }

// Returns true only when the helper was started and a restart is to be expected. False covers the
// other outcomes: already running this version, deferred, blocked, stopped or failed.
bool applyUpdate(const Context& ctx, const config::Config& cfg, serviceState& st,
                 const Logger& log, const serviceHandler& ev, runState& rs,
                 const update::Command& c, std::function<void(int)> helperExit) {
  const std::string running(Version);
  if (c.Version == running) return false;

  const std::string dataDir = agentDataDir();
  const update::MarkerState marker = update::BackupRunning(dataDir);
  const bool marked = marker.running || update::Busy(dataDir);
  if (runqueue::UpdateHeld(rs.q->Busy(), marked)) {
    // The same command can come again while the backup runs; it is logged and shown once per
    // version, and a different version is announced anew.
    if (rs.deferredUpdate == c.Version) return false;
    rs.deferredUpdate = c.Version;
    // The hold may come from the queue or the busy check, with no start time in the marker.
    const std::string since =
        marker.marker.Started ? FormatRFC3339(*marker.marker.Started, true) : "unknown";
    log.Info("update deferred; a backup is running", {{"to", c.Version}, {"running_since", since}});
    setStatus(c.Version, "waiting", "waiting for the running backup to finish");
    return false;
  }

  // Forgotten once nothing holds the update, so a later deferral of the same version is reported
  // again.
  rs.deferredUpdate.clear();
  // Checked before any status is set, so an offer of a blocked version leaves the shown failure in
  // place.
  if (updateBlocked(st, c.Version, Now())) return false;

  log.Info("self-update requested by the manager", {{"from", running}, {"to", c.Version}});
  setStatus(c.Version, "downloading");

  auto [dctx, cancel] = WithTimeout(ctx, updateDownloadLimit.load());
  Error err = install(ctx, dctx, cfg, running, c, std::move(helperExit));
  // Ends the download's context as soon as install returns, whether it succeeded or not.
  cancel(Error());
  if (!err) {
    log.Info("upgrade helper started; this service will now be restarted", {{"to", c.Version}});
    ev.event(platform::kEventInformation,
             fmt::format("Updating vellbrim {} -> {}", running, c.Version));
    return true;
  }
  // A stop makes the steps fail too, so this is asked before the version is blamed: the status is
  // cleared and no block is recorded.
  if (ctx.Done()) {
    // The release was not found wanting: a later offer tries it afresh.
    log.Info("self-update stopped; the service is stopping", {{"to", c.Version}, {"err", err}});
    if (auto rep = liveReporter.load()) rep->SetUpdate(std::nullopt);
    return false;
  }
  failUpdate(st, c.Version, err, log, ev);
  return false;
}

// Makes version the latest failure and moves the one before it to the map. If 1.2 failed and now
// 1.3 does, the map holds 1.2; if 1.2 then fails again, 1.3 moves there and 1.2 is taken out.
void blockUpdate(serviceState& st, const std::string& version, const Logger& log) {
  const Clock::time_point now = Now();
  std::map<std::string, Clock::time_point>& earlier = st.UpdateFailedEarlier;
  if (!st.UpdateFailedVersion.empty()) earlier[st.UpdateFailedVersion] = st.UpdateFailedAt;
  // Must follow the move above: when the same version fails twice in a row, that move has just put
  // it into the map.
  earlier.erase(version);
  std::erase_if(earlier, [&](const auto& e) { return !withinBlock(e.second, now); });
  // Stops at one below updateBlockedKept, because the new failure in its own fields is the last of
  // the kept ones. The oldest go first, after the expired ones were dropped.
  while (earlier.size() >= updateBlockedKept) {
    earlier.erase(std::min_element(earlier.begin(), earlier.end(), [](const auto& x, const auto& y) {
      return x.second < y.second;
    }));
  }
  st.UpdateFailedVersion = version;
  st.UpdateFailedAt = now;
  st.save(log);
}

// A result found here has already been reported, and blocked if need be. Otherwise the update
// counts as failed whatever the exit code, 0 included, because a stale result or none proves
// nothing about this attempt.
void helperEnded(serviceState& st, const std::string& version, int exitCode, const Logger& log,
                 const serviceHandler& ev) {
  const bool reported = takeUpdateResult(agentDataDir(), std::string(Version), log, ev,
                                         [&](const std::string& v) { blockUpdate(st, v, log); });
  if (reported) return;
  failUpdate(st, version,
             Errorf("the upgrade helper ended (exit code {}) without leaving a result", exitCode),
             log, ev);
}

void reportUpdateResult(const update::Result& r, const Logger& log, const serviceHandler& ev) {
  live::Update u{.Version = r.To,
                 .Status = "",
                 .From = r.From,
                 .Error = r.Error,
                 .At = r.At.value_or(Clock::time_point{})};
  // OK is tested first, then RolledBack; whatever is neither counts as failed.
  if (r.OK) {
    u.Status = "ok";
    log.Info("updated", {{"from", r.From}, {"to", r.To}});
    ev.event(platform::kEventInformation, fmt::format("vellbrim updated {} -> {}", r.From, r.To));
  } else if (r.RolledBack) {
    u.Status = "rolled_back";
    log.Error("update rolled back", {{"from", r.From}, {"to", r.To}, {"err", r.Error}});
    ev.event(platform::kEventError,
             fmt::format("vellbrim update to {} rolled back: {}", r.To, r.Error));
  } else {
    u.Status = "failed";
    log.Error("update failed", {{"from", r.From}, {"to", r.To}, {"err", r.Error}});
    ev.event(platform::kEventError, fmt::format("vellbrim update to {} failed: {}", r.To, r.Error));
  }
  setStatus(std::move(u));
}

bool takeUpdateResult(const std::string& dataDir, const std::string& running, const Logger& log,
                      const serviceHandler& ev, const updateBlocker& blocked) {
  auto [outcome, result] = update::TakeClassified(dataDir, running);
  if (outcome == update::OutcomeStale) {
    log.Info("dropped a stale update result; it does not belong to this build",
             {{"running", running},
              {"from", result ? result->From : ""},
              {"to", result ? result->To : ""}});
    // Returning false lets watchUpdateResult go on polling for the result that does belong to this
    // build.
    return false;
  }
  if (outcome == update::OutcomeNone || !result) return false;
  reportUpdateResult(*result, log, ev);
  // A version that did not stay installed is not taken again at once.
  if (outcome != update::OutcomeOK && blocked) blocked(result->To);
  return true;
}

void watchUpdateResult(const Context& ctx, const std::string& dataDir, const std::string& running,
                       const Logger& log, const serviceHandler& ev, const updateBlocker& blocked) {
  // The window covers the time a new version must stay up, plus a margin, since a result may
  // arrive only after that.
  const Clock::time_point end = Now() + update::StableFor.load() + resultMargin;
  while (true) {
    // Tried before the deadline is checked, so there is at least one attempt, and one more after
    // the last sleep even if that ran past the end.
    if (takeUpdateResult(dataDir, running, log, ev, blocked)) return;
    if (Now() >= end) {
      log.Debug("no update result within the window after start", {{"running", running}});
      return;
    }
    if (updateSleep(ctx, resultPoll)) return;
  }
}

}  // namespace vellbrim::cli
