// Run summaries: the orchestration's results turned into the input of the
// summary document, for a VM stage to PBS, a stage into the local store and
// a file-job run.
#pragma once

#include <string_view>
#include <vector>

#include "agent/file_backup.h"
#include "agent/local_result.h"
#include "config/config.h"
#include "core/clock.h"
#include "runsummary/summary.h"
#include "vmresult/result.h"

namespace vellbrim::agent {

// The duration rounded to the nearest millisecond (halves away from zero),
// in seconds.
double Seconds(Duration d);

// A PBS stage's VM in the summary's terms.
runsummary::VM runVM(const vmresult::VMResult& r);
// A local-store stage's VM in the summary's terms: no backup time.
runsummary::VM localVM(const LocalVMRun& run);

// cfg may be null.
runsummary::Summary BuildStageSummary(const runsummary::Stage& stage, const config::Config* cfg,
                                      Clock::time_point started, Clock::time_point finished,
                                      const std::vector<vmresult::VMResult>& results);
// BuildStageSummary of a stage that holds only the command word.
runsummary::Summary BuildSummary(std::string_view command, const config::Config* cfg,
                                 Clock::time_point started, Clock::time_point finished,
                                 const std::vector<vmresult::VMResult>& results);
runsummary::Summary BuildLocalSummary(const runsummary::Stage& stage, const config::Config* cfg,
                                      Clock::time_point started, Clock::time_point finished,
                                      const std::vector<LocalVMRun>& runs);
// The PBS target is named only when the run pushed to it.
runsummary::Summary BuildFileSummary(const runsummary::Stage& stage, const config::Config* cfg,
                                     std::string_view job, std::string_view id,
                                     int requested_format, bool pushed, Clock::time_point started,
                                     Clock::time_point finished,
                                     const std::vector<FileBackupResult>& results);

}  // namespace vellbrim::agent
