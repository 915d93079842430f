// Scheduled file jobs: one run of a job through the file backup, its record
// in the file-run history "file_runs.json", the volumes' change-journal
// state in the live state, and the run's summary sent to the manager once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/file_backup.h"
#include "agent/file_run.h"
#include "config/config.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "live/records.h"
#include "runsummary/values.h"

namespace vellbrim::cli {

// The file backup a file job runs; tests replace it to script outcomes.
extern std::function<agent::FileBackupOutcome(const Context&, config::Config, const std::string&,
                                              agent::FileBackupRequest, std::optional<Logger>)>
    fileJobBackup;

// One scheduled run of job on runCtx (which carries the live observer and
// the manager-cancel watch); service ends only when the service stops and
// bounds the summary's post. The run's error comes back classified: a
// cancelled run names the manager's request or the service's stop. The
// summary is written and posted once, when the backup part is complete or
// on the way out, whichever comes first; the run is recorded in the
// history unless the configuration could not be read.
[[nodiscard]] Error runFileJob(const Context& runCtx, const Context& service,
                               const std::string& cfgPath, config::Job job, const Logger& log);

// The history record of a run of the file job named job (empty for an
// unnamed one) with the given id: now, the sums over the results, the first
// pack format they name and the error's text.
live::FileRun fileRunRecord(const std::string& job, const std::string& id, int64_t requested,
                            const std::vector<agent::FileBackupResult>& results, const Error& err);

// Records kept in the file-run history.
inline constexpr size_t fileRunsKeep = 10;
// A history file larger than this is not read: it counts as empty.
inline constexpr size_t fileRunsMaxBytes = 1 << 20;

// "file_runs.json" in the folder of cfgPath.
std::string fileRunsPath(const std::string& cfgPath);

// The stored history, newest first, at most fileRunsKeep records. A file
// that is missing, unreadable, too large or not a list of records gives an
// empty history.
std::vector<live::FileRun> loadFileRuns(const std::string& cfgPath);

// Puts run (stamped now when it has no time) at the head of the history,
// keeps fileRunsKeep records, replaces the file whole and hands the list to
// the live reporter, also when the file could not be written.
void recordFileRun(const std::string& cfgPath, live::FileRun run, const Logger& log);

// Publishes the change-journal state of the results' volumes, each volume
// once, in the live state; results without a volume leave it as it was.
void recordFileVolumes(const std::vector<agent::FileBackupResult>& results);

// Builds, writes ("last-run.json") and posts the summary of a file run
// with the given targets and directory results; cfg may be null, and then
// nothing is posted.
void reportFileRun(const Context& ctx, const std::string& cfgPath, const Logger& log,
                   config::Config* cfg, const std::string& job, const std::string& id,
                   int requested, const std::vector<std::string>& targets,
                   Clock::time_point started, Clock::time_point finished,
                   const std::vector<agent::FileBackupResult>& results, const Error& runErr);

// The destination a file run's summary names: the job's one named
// destination, else PBS (none without a configuration).
std::optional<runsummary::DestinationInfo> fileRunDestination(
    const config::Config* cfg, const std::vector<std::string>& targets);

}  // namespace vellbrim::cli
