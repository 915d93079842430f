// Opening a backup session on a group another writer may still hold: the
// server refuses the upgrade until that writer's session ends.
#include <algorithm>
#include <chrono>

#include "core/gotext.h"
#include "dirbackup/push.h"
#include "pbs/retry.h"

namespace vellbrim::dirbackup {

NowFunc lockClock = [] { return Clock::now(); };
std::function<Error(const Context& ctx, Duration d)> lockWait = [](const Context& ctx,
                                                                   Duration d) {
  return Sleep(ctx, d);
};

Result<std::unique_ptr<pbs::BackupWriter>> startWithLockRetry(const Context& ctx,
                                                              const pbs::Client& client,
                                                              std::string_view type,
                                                              std::string_view id,
                                                              Clock::time_point backupTime,
                                                              const Logger& log) {
  const Clock::time_point deadline = lockClock() + kLockWaitLimit;
  Duration wait = std::chrono::seconds(2);
  Error last;
  // A wait that began before the deadline runs to its end; no attempt
  // starts after it.
  for (int attempt = 1; lockClock() < deadline; ++attempt) {
    auto w = pbs::StartBackup(client, ctx, type, id, backupTime, &log);
    if (w) {
      if (attempt > 1) log.Info("the backup group lock cleared", {{"attempts", attempt}});
      return w;
    }
    if (!pbs::GroupLocked(w.error())) return Fail(w.error());
    last = w.error();
    log.Warn("the backup group is locked, waiting",
             {{"attempt", attempt}, {"wait_s", std::chrono::duration<double>(wait).count()}});
    if (Error err = lockWait(ctx, wait)) return Fail(err);
    if (wait < std::chrono::seconds(30)) wait *= 2;
  }
  return Fail(last.Wrapf("the backup group stayed locked for {}", FormatDuration(kLockWaitLimit)));
}

}  // namespace vellbrim::dirbackup
