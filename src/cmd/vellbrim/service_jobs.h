// The per-job schedule pass: each idle pass of the scheduler loop, while the
// configuration lists jobs, keeps one handled slot per job, arms new and
// retimed jobs at their next slot, and submits every due job as a run of
// its own.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "agent/job_schedule.h"
#include "cmd/vellbrim/run_state.h"
#include "cmd/vellbrim/service_files.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"

namespace vellbrim::cli {

// The bodies the schedules submit: a VM job's and a file job's run for its
// slot, and the flat schedule's run. Tests replace them to script runs.
struct scheduledBodies {
  using JobBody = std::function<Error(const Context&, const std::string& cfgPath,
                                      const agent::JobSchedule&, Clock::time_point slot,
                                      const Logger&, const serviceHandler&)>;
  JobBody vm;
  JobBody file;
  std::function<Error(const Context&, const std::string& cfgPath, const Logger&)> flat;
};
extern scheduledBodies scheduledRuns;

// The run key of a scheduled job: "filejob:" or "job:" and the lower-case
// name.
std::string jobRunKey(const config::Job& j);

// The record of a scheduled run for slot, queued at now: j's, or the flat
// schedule's.
slotRun jobSlotRun(const agent::JobSchedule& j, Clock::time_point slot, Clock::time_point now);
slotRun flatSlotRun(Clock::time_point slot, Clock::time_point now);
// Queue the run that rs.slots records as r: j's run for its slot, or the
// flat schedule's. A key that already waits is not queued twice, and the
// slot counts as handled all the same.
void submitJobRun(const std::string& cfgPath, const agent::JobSchedule& j, const slotRun& r,
                  const Logger& log, const serviceHandler& ev, runState& rs);
void submitFlatRun(const std::string& cfgPath, const slotRun& r, const Logger& log, runState& rs);

// Arms new and retimed jobs (logging each), then handles each job's latest
// slot: a due one is recorded in rs.slots, stored, saved and submitted
// through rs; a missed one is
// logged, written as a warning event and stored. Changes slots and prints in
// place (either may be null: an empty map stands in) and gives the slots.
// save, when set, stores both maps into the service state and saves it.
agent::SlotMap runDueJobs(const std::string& cfgPath, const std::vector<agent::JobSchedule>& jobs,
                          agent::SlotMap* slots, agent::FingerprintMap* prints,
                          const std::function<void()>& save, Clock::time_point now,
                          const Logger& log, const serviceHandler& ev, runState& rs);

}  // namespace vellbrim::cli
