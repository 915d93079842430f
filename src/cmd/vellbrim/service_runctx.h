// How every service run reaches the live channel: the live reporter rides
// in the run's context as its observer, and a watcher turns the manager's
// cancel request into the end of the run's context.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "cancelwatch/cancelwatch.h"
#include "core/context.h"
#include "core/log.h"
#include "core/clock.h"

namespace vellbrim::cli {

// How often the cancel watcher polls the live reporter. Tests shorten it.
extern Duration cancelPollInterval;

// ctx carrying the process's live reporter as the run observer; ctx
// unchanged when there is none. The reporter is read once, now.
Context withObserver(const Context& ctx);

// A context for a run that ends when ctx ends or when the manager asks to
// cancel the running run, and the stop that ends that watch. Without a live
// reporter: ctx itself and a stop that does nothing. Call the stop when the
// run is over, after its outcome is classified.
std::pair<Context, cancelwatch::StopFunc> cancellableRun(const Context& ctx, const Logger& log);

// cancellableRun of withObserver(ctx).
std::pair<Context, cancelwatch::StopFunc> observeRun(const Context& ctx, const Logger& log);

// A job's or chain's targets as shown to people: a blank target is "PBS",
// any other is kept as written.
std::vector<std::string> describeTargets(const std::vector<std::string>& targets);

}  // namespace vellbrim::cli
