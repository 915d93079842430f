// The end of a file run once every root has its result: what only a run in
// which every root succeeded may record (the exclusion policy, the journal
// cursors, a dated catalogue copy beside the pack), then the per-root
// reports, the run's finish and the completion hook.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "agent/destination.h"
#include "agent/file_backup.h"
#include "agent/file_volumes.h"
#include "agent/observer.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/log.h"
#include "dirbackup/catalog.h"
#include "dirbackup/exclude.h"
#include "dirbackup/roots.h"

namespace vellbrim::agent {

// What the run hands over to its end.
struct fileRunEnd {
  Logger log;
  Observer& obs;
  dirbackup::Catalog& cat;
  std::string catalogue;  // the working catalogue's path
  const dirbackup::Exclusions& excl;
  const std::vector<dirbackup::Root>& roots;
  std::vector<journalMark> marks;
  const FileDestination* dest = nullptr;  // null: the pack is in the data directory
  std::string copies;                     // the catalogue-copy folder on dest
  Clock::time_point started;
  std::function<void(const FileBackupDone&)> on_complete;
};

void completeFileRun(const fileRunEnd& end, std::vector<FileBackupResult>& results,
                     const Error& run_err);

// "12.5%": the share of logical bytes already stored, and of unique bytes
// that compression saved; 0 without a divisor.
std::string dedupPercent(const FileBackupResult& r);
std::string compressionPercent(const FileBackupResult& r);

}  // namespace vellbrim::agent
