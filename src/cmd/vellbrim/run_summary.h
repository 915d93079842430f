// What happens to a run's summary: "last-run.json" beside the logs, a post
// to the backup manager within a budget that outlives the run's
// cancellation, and, after a post went through, the delivery of the reports
// that earlier failures left in the spool. The backup run driver, the file
// runs and the service's stages all go through here.
#pragma once

#include <string>

#include "cmd/vellbrim/common.h"
#include "config/config.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/log.h"
#include "report/config.h"
#include "report/spool.h"
#include "runsummary/summary.h"

namespace vellbrim::cli {

// The window of one post together with the spool flush after it.
inline constexpr Duration reportSendBudget = std::chrono::seconds(60);

// The folder of "last-run.json": the parent of the log directory, else the
// configuration's own folder, else (no configuration) the folder of
// configPath.
std::string summaryDir(const config::Config* cfg, const std::string& configPath);

// Writes the summary, indented and without a final newline, to
// "last-run.json" in dir, in place with mode 0644. A failure is logged.
void writeSummaryFile(const std::string& dir, const Logger& log, const runsummary::Summary& s);

// writeSummaryFile in c's summary folder.
void writeSummary(const common& c, const runsummary::Summary& s);

// Posts the summary to the manager unless skip is set or reporting is off,
// within reportSendBudget of now even when ctx is cancelled, then flushes
// the spool in what is left of that window. Failures are logged. A token the
// manager hands out on a refresh is kept in cfg and in the file at
// configPath.
void postSummary(const Context& ctx, config::Config* cfg, const Logger& log,
                 const std::string& configPath, bool skip, const runsummary::Summary& s);

// writeSummary, then postSummary with c's configuration, logger and path.
void reportRun(const Context& ctx, common& c, const runsummary::Summary& s, bool skip);

// The spool: "report-spool" in the folder of configPath.
report::Spool reportSpool(const std::string& configPath, const Logger& log);

// The settings of a post: cfg's report section with the spool folder, a
// token refresh through the enrolment client with the agent token, and a
// keeper of a new token that changes only report.token in cfg and in the
// file at configPath. cfg must outlive the settings.
report::Config reportConfig(config::Config& cfg, const std::string& configPath);

// Delivers the spooled reports within reportSendBudget (or what is left of
// ctx's own report budget); logs the outcome.
void flushReportSpool(const Context& ctx, const report::Config& settings, const Logger& log,
                      const report::Spool& spool);

}  // namespace vellbrim::cli
