// What a start of the service does with the scheduled runs that the last
// process recorded and never ended (a stop dropped them from the queue, or
// a crash cut them off): each slot counts as handled; a run that never
// started runs once while its slot is inside the catch-up window; every
// other one is reported as failed, as a failed run of its job is.
#pragma once

#include <string>
#include <vector>

#include "agent/job_schedule.h"
#include "cmd/vellbrim/run_state.h"
#include "cmd/vellbrim/service_files.h"
#include "cmd/vellbrim/service_slotruns.h"
#include "config/config.h"
#include "config/schedule.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"

namespace vellbrim::cli {

// The two reasons a recorded run is reported as failed.
inline constexpr char lostBeforeStart[] = "the service stopped before this run started";
inline constexpr char lostBeforeEnd[] = "the service stopped before this run finished";

// Goes through the records of rs.slots once, on the first pass that may
// run the schedules: jobs is the valid job list and flat the flat
// schedule, one of which runs (the flat one only while jobs is empty).
// Each record's slot becomes its job's handled slot in st when later. A
// run that never started is queued again when its job still runs under
// the same key and its slot is inside that schedule's catch-up window at
// now; any other record is reported as failed (reportLostRun) and removed.
// st is saved.
void resumeSlotRuns(const Context& ctx, const std::string& cfgPath, const config::Config& cfg,
                    const std::vector<agent::JobSchedule>& jobs, const config::Schedule& flat,
                    serviceState& st, Clock::time_point now, const Logger& log,
                    const serviceHandler& ev, runState& rs);

// Reports the recorded run r as failed with err through what a failed run
// of it leaves: the run summaries, written and posted within ctx's report
// budget (one per stage of a VM job's chain), the file-run record of a
// file job, and for the flat schedule its finish and error in st; then a
// warning in the log and the events. job is r's job as configured, or
// null when it is gone.
void reportLostRun(const Context& ctx, const std::string& cfgPath, config::Config cfg,
                   const config::Job* job, const slotRun& r, const Error& err, serviceState& st,
                   const Logger& log, const serviceHandler& ev);

}  // namespace vellbrim::cli
