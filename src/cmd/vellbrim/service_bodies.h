// The bodies of the service's runs, one per kind: the manager's "backup"
// (a chain, one destination or PBS) and "dirbackup", a scheduled VM job, a
// scheduled file job and the flat schedule. Each classifies its outcome in
// one fixed order (manager cancel, service stop, failure, success), logs it
// and writes its event; a manager body hands its command result to the live
// reporter exactly once, on every path.
#pragma once

#include <string>

#include "agent/job_schedule.h"
#include "cmd/vellbrim/service_files.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "live/command.h"

namespace vellbrim::cli {

// The manager's "backup" command; its outcome is the command's result.
void runCommandBackup(const Context& ctx, const std::string& cfgPath, const Logger& log,
                      const serviceHandler& ev, const live::Command& c);
// The manager's "dirbackup" command; its outcome is the command's result.
void runCommandFileBackup(const Context& ctx, const std::string& cfgPath, const Logger& log,
                          const serviceHandler& ev, const live::Command& c);
// One run of the scheduled VM job j for its slot: the job's chain.
[[nodiscard]] Error scheduledVMRun(const Context& ctx, const std::string& cfgPath,
                                   const agent::JobSchedule& j, Clock::time_point slot,
                                   const Logger& log, const serviceHandler& ev);
// One run of the scheduled file job j for its slot.
[[nodiscard]] Error scheduledFileRun(const Context& ctx, const std::string& cfgPath,
                                     const agent::JobSchedule& j, Clock::time_point slot,
                                     const Logger& log, const serviceHandler& ev);
// One run of the flat schedule: the backup run driver over the
// configuration's own VM selection.
[[nodiscard]] Error flatScheduleRun(const Context& ctx, const std::string& cfgPath,
                                    const Logger& log);

}  // namespace vellbrim::cli
