// Scheduled file jobs: one run of a job through the file backup, its record
// in the file-run history "file_runs.json", the volumes' change-journal
// state in the live state, and the run's summary sent to the manager once.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "agent/file_backup.h"
#include "config/config.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "live/records.h"
#include "runsummary/values.h"

namespace vellbrim::cli {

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

// The destination a file run's summary names: the job's one named
// destination, else PBS (none without a configuration).
std::optional<runsummary::DestinationInfo> fileRunDestination(
    const config::Config* cfg, const std::vector<std::string>& targets);

}  // namespace vellbrim::cli
