// One build at a time per catalogue: the lock file beside it, held for a
// whole build, split or repack; the catalogue's build-incomplete marker,
// present while the rows describe only part of the pack; the checkpoint run
// before a build cuts its pack; and the rule that picks a full build.
//
// The lock file is created exclusively and holds one line,
// "pid=<id> started=<UTC time>\n", flushed with its folder before the lock
// is taken, so that a power cut leaves a lock that names its owner. A taker that finds one judges it through
// an open descriptor: a recorded owner that is surely gone, or a file older
// than 12 hours whose owner cannot be judged, is stale. A stale file is
// deleted only under an exclusive flock on that descriptor and only while
// the path still names the same file, so two takers judging one stale lock
// never delete each other's fresh one.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/process_alive.h"

namespace vellbrim::dirbackup {

using UnlockFunc = std::function<void()>;

// Answers whether a lock's owner runs; tests script it.
extern std::function<platform::ProcessLiveness(int pid)> processAlive;
// Called after a taker judged a lock stale and before it deletes it; tests
// pause takers there.
extern std::function<void(const std::string& lock_path)> staleLockJudged;
// How a new lock file gets its line and is flushed (host is its host path);
// tests put a target that loses unflushed writes in place of the disk.
extern std::function<Error(int fd, std::string_view line)> lockWrite;
extern std::function<Error(int fd, std::string_view host)> lockSync;

// Takes the lock at lock_path (the catalogue's path and ".lock"); the
// action deletes it again and ignores failures.
Result<UnlockFunc> takeLock(const std::string& lock_path);
// The line a lock file holds for this process, now.
std::string lockOwnerLine();
// The process id a lock file records, when it records one above 0.
std::optional<int> lockOwnerPid(const std::string& lock_path);
// The same from the first bytes of a lock file.
std::optional<int> parseLockOwner(std::string_view text);

struct FullBuild {
  bool full = false;
  std::string reason;  // empty when an incremental run will do
};

// Whether a file job must build in full, and why; the first matching rule
// decides.
FullBuild FullBuildRequired(bool pack_usable, std::string_view mode, bool rebuild, int64_t rows,
                            bool incomplete);

}  // namespace vellbrim::dirbackup
