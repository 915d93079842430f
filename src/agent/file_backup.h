// The records of one file-job run: its request, its per-directory results
// (also written as JSON) and what its completion hook receives.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/json_writer.h"

namespace vellbrim::agent {

// The outcome of one directory (root) of the job, in the plan's order.
struct FileBackupResult {
  std::string Path;  // as the root plan spells it
  std::string Mode;  // "full", "incremental" or "reconcile"
  int64_t Files = 0;
  int64_t Changed = 0;
  int64_t Forgotten = 0;
  int64_t Excluded = 0;
  int64_t Appended = 0;  // bytes appended to the pack
  int64_t Uploaded = 0;  // bytes of the pack pushed to PBS
  std::string Pack;      // the pack's tail file
  std::string Error;     // empty when the root succeeded
  bool Snapshot = false;
  std::string Volume;   // "D:"
  std::string Journal;  // "active", "created", "inactive" or "unsupported"
  int64_t JournalMaxBytes = 0;
  int PackFormat = 0;
  int64_t Skipped = 0;
  std::vector<std::string> SkippedPaths;  // a sample
  std::string SkippedError;               // the last skip's error
  int64_t LogicalBytes = 0;
  int64_t UniqueBytes = 0;
  int64_t StoredBytes = 0;
  int64_t BlocksNew = 0;
  int64_t BlocksReused = 0;
  int64_t ResumedFrom = 0;
  bool Resumed = false;

  // One JSON object: path, mode, files, changed, forgotten, appended_bytes
  // and uploaded_bytes always, every other key only when it is not zero or
  // empty.
  void WriteJson(JsonWriter& w) const;
};

// What the completion hook of a run receives.
struct FileBackupDone {
  std::vector<FileBackupResult> Results;
  Clock::time_point Finished;
  vellbrim::Error Err;  // none when every root succeeded
};

// One run of a file job.
struct FileBackupRequest {
  std::string Job;
  std::string ID;  // empty reads "files"
  std::vector<std::string> Paths;
  std::string Mode;         // "incremental" (also when empty), "full" or "reconcile"
  std::string CommitEvery;  // size text of the push's commit step, such as "2G"
  // A blank entry means PBS, any other names a destination of the
  // configuration's targets.
  std::vector<std::string> Destinations;
  std::vector<std::string> ExcludePaths;
  int PackFormat = 0;  // 1 or 2; 0 leaves the engine's default
  int SealGiB = 0;     // 0 leaves the engine's default
  std::function<void(const FileBackupDone&)> OnBackupComplete;
};

}  // namespace vellbrim::agent
