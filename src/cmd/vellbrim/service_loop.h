// The scheduler loop: the one task of the service that owns its schedule
// state and decides, one wake at a time, whether to dispatch a manager
// command, apply an update offer or do the idle work (deliver spooled
// reports, poll the manager, publish the next run, submit due runs). It
// builds the live reporter, the run worker, the local web UI and the
// update-result watcher around itself, and stops them in a fixed order.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/job_schedule.h"
#include "cmd/vellbrim/run_state.h"
#include "config/config.h"
#include "core/channel.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/log.h"
#include "live/command.h"
#include "platform/eventlog.h"
#include "report/config.h"
#include "report/spool.h"

namespace vellbrim::cli {

// Set by the local web UI after each change it saved; the loop swaps it to
// false and refreshes the inventory and destinations on that pass.
extern std::atomic<bool> localUIDirty;

// The idle wake period.
inline constexpr Duration schedulerTick = std::chrono::seconds(15);
// How often the VM inventory and the destinations are refreshed.
inline constexpr Duration inventoryEvery = std::chrono::minutes(5);
// The most one manager poll and one idle spool flush may take.
inline constexpr Duration pollBudget = std::chrono::seconds(120);
inline constexpr Duration flushBudget = std::chrono::seconds(60);

// The loop's ticks: each arrives on C, which holds one; a tick that finds
// one waiting is dropped. Stop ends them.
class loopTicker {
 public:
  virtual ~loopTicker() = default;
  virtual void Stop() {}
  Channel<Clock::time_point> C{1};
};
// Makes the loop's ticker for a period: a task that ticks at that period.
// Tests replace it with a ticker whose channel they feed themselves.
extern std::function<std::shared_ptr<loopTicker>(Duration period)> newLoopTicker;
// Called on the loop's task at the end of every pass; tests step the loop
// with it.
extern std::function<void(runState&)> afterSchedulerPass;
// Where the loop hands a manager command; runCommand. Tests replace it.
extern std::function<void(const Context&, const live::Command&, const std::string& cfgPath,
                          const Logger&, const serviceHandler&, runState&)>
    commandDispatch;

// Runs the loop until ctx ends, then the stop sequence. elog is the event
// log, none in a console.
void schedulerLoop(const Context& ctx, const std::string& cfgPath, const Logger& log,
                   std::optional<platform::EventSource> elog);

// Refreshes enrolment and configuration from the manager within pollBudget;
// nothing without a manager URL. A configuration change is saved by the
// enrolment itself.
void pollManager(const Context& ctx, config::Config cfg, const std::string& cfgPath,
                 const Logger& log);
// The report spool "report-spool" in the folder of cfgPath.
report::Spool idleSpool(const std::string& cfgPath, const Logger& log);
// Delivers spooled reports within flushBudget with the report section as
// loaded, so a refused token is not refreshed here.
void idleFlushSpool(const Context& ctx, const report::Spool& sp, const report::Config& rcfg,
                    const Logger& log);
// "daily 01:00,13:00 (mon,fri) next Mon 2025-03-03 01:00; ..." in list
// order; the next slot is left out for a zero now or a job without one.
std::string jobScheduleSummary(const std::vector<agent::JobSchedule>& jobs, Clock::time_point now);

}  // namespace vellbrim::cli
