// The host-wide backup lock: "backup.lock" in a caller's folder, held by one
// process at a time and re-entrant within it for the same file.
#pragma once

#include <functional>
#include <string>

#include "core/error.h"

namespace vellbrim::cli {

// Releases one acquisition; calls after the first do nothing.
using UnlockFunc = std::function<void()>;

// Takes the lock in folder dir, creating the folder when missing. On success
// the caller owns one acquisition and calls the unlock when its work ends.
Result<UnlockFunc> lockBackupAt(const std::string& dir);

// The lock file's path for dir: the folder made absolute, "backup.lock"
// joined and the result cleaned.
std::string backupLockPath(const std::string& dir);

}  // namespace vellbrim::cli
