// Replacing the host's destinations and scheduled jobs with the lists the
// manager or the local web UI sends: each list is checked against the host,
// merged with what the configuration holds and saved in one locked edit of
// the configuration file, or nothing is saved.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/job_schedule.h"
#include "config/config.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "live/records.h"
#include "schedjob/job.h"

namespace vellbrim::cli {

// One locked load-change-save of the configuration file; a failure names
// its step: "cannot read the config: ...", the change's own error as it is,
// or "cannot save the config: ...".
Result<config::Config> editConfig(const std::string& cfg_path,
                                  const std::function<Error(config::Config&)>& change);
// Replaces the configuration's targets. passwords maps a destination name
// to a clear password to protect and store; a blank one clears the stored
// password. Stale share sessions are released after the save.
Result<config::Config> applyDestinations(const std::string& cfg_path,
                                         const std::vector<live::Destination>& wanted,
                                         const std::map<std::string, std::string>* passwords);
// Replaces the schedule's jobs and sets its source ("manager", or empty
// from the local web UI); the flat times and weekdays stay.
Result<config::Config> applySchedule(const Context& ctx, const std::string& cfg_path,
                                     const std::vector<live::ScheduleJob>& wanted,
                                     const std::string& source, const Logger& log = Logger());
// The missing sources of every job that has some, by lower-cased job name.
std::map<std::string, std::vector<std::string>> missingSources(
    const std::vector<agent::JobSchedule>& jobs, const std::set<std::string>& known_vms);
// One warning per missing source of a job kept as stored.
void warnMissingSources(const Logger& log, const std::set<std::string>& known_vms,
                        const config::Job& job);
// The first folder that is missing, unreadable or not a directory.
[[nodiscard]] Error readableDirs(const std::vector<std::string>& paths);
[[nodiscard]] Error readableExcludes(const std::vector<std::string>& paths);
// The root in its short form ("\\?\UNC\srv\share" as "\\srv\share"), when
// it names a server and a share.
Result<std::string> shareRootOf(std::string_view root);
// Whether a trimmed destination or job name is usable: 1 to 40 letters,
// digits, blanks, "_" and "-", a letter or digit first.
bool destinationName(std::string_view name);

// Field-by-field copies between the record forms of a job.
schedjob::Job jobFromLive(const live::ScheduleJob& j);
schedjob::Job jobFromConfig(const config::Job& j);
config::Job configJob(const schedjob::Job& j);
live::ScheduleJob liveJob(const config::Job& j);

}  // namespace vellbrim::cli
