// One run of a file job: every directory of the job read from a shadow copy
// of its volume and built into the job's pack and catalogue, in full, from
// the change journal or by a reconciling walk, then the run's recordings,
// its report to the observer and its completion hook.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/file_backup.h"
#include "config/config.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"

namespace vellbrim::agent {

// The results of a run with its error. A refusal before the results exist
// gives none; from then on one result per root, and as error the first
// failed root's text, the push's failure, or none.
struct FileBackupOutcome {
  std::vector<FileBackupResult> results;
  Error err;
};

// Runs req. The data directory is the folder of config_path; the observer
// comes from ctx. No logger means the default logger.
FileBackupOutcome RunFileBackup(const Context& ctx, config::Config cfg,
                                const std::string& config_path, FileBackupRequest req,
                                std::optional<Logger> log = std::nullopt);

}  // namespace vellbrim::agent
