// The end of a file run once every root has its result: what only a run in
// which every root succeeded may record (the exclusion policy, the journal
// cursors, a dated catalogue copy beside the pack) and the push to PBS, then
// the per-root reports, the run's finish, the completion hook and last the
// scrub of the pack's sealed segments.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/destination.h"
#include "agent/file_backup.h"
#include "agent/file_volumes.h"
#include "agent/observer.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "dirbackup/catalog.h"
#include "dirbackup/dest.h"
#include "dirbackup/exclude.h"
#include "dirbackup/roots.h"
#include "pbs/client.h"

namespace vellbrim::agent {

// What the run hands over to its end.
struct fileRunEnd {
  Context ctx;
  Logger log;
  Observer& obs;
  dirbackup::Catalog& cat;
  std::string catalogue;  // the working catalogue's path
  const dirbackup::Exclusions& excl;
  const std::vector<dirbackup::Root>& roots;
  std::vector<journalMark> marks;
  const FileDestination* dest = nullptr;  // null: the pack is in the data directory
  const dirbackup::Dest* hooks = nullptr;  // dest's hooks; null: plain file access
  std::string copies;                     // the catalogue-copy folder on dest
  std::string tail;                       // the pack's tail file
  const pbs::Client* client = nullptr;    // null: the job does not push
  std::string id;                         // the PBS backup id of the job's group
  std::string commit_every;               // the request's size text of a commit step
  Clock::time_point started;
  std::function<void(const FileBackupDone&)> on_complete;
};

// Finishes the run and gives its error: run_err, or the push's failure.
Error completeFileRun(const fileRunEnd& end, std::vector<FileBackupResult>& results, Error run_err);

// The commit step of a file job's push, read leniently: the console's
// reading (dirbackup::ParseSize), with 0 for every text it refuses. The push
// takes 0 as its default step, so the file job never refuses a step.
int64_t parseSize(std::string_view text);

// "12.5%": the share of logical bytes already stored, and of unique bytes
// that compression saved; 0 without a divisor.
std::string dedupPercent(const FileBackupResult& r);
std::string compressionPercent(const FileBackupResult& r);

}  // namespace vellbrim::agent
