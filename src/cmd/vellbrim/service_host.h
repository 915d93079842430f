// The process side of the Windows service: "service run" hosts the
// scheduler loop under the service control manager, or runs it in the
// foreground of a console; the handler (serviceHandler::Execute) reports
// the service's status from start to stop.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "platform/eventlog.h"

namespace vellbrim::cli {

// The body of "service run". ctx ends on an interrupt or termination
// signal; cfgPath is the -config value. Under the service control manager
// it returns the dispatcher's result once the service has stopped; in a
// console it returns no error once ctx has ended and the loop returned.
[[nodiscard]] Error serviceRun(const Context& ctx, const std::string& cfgPath);

// Package internals, open to the tests.

// The loop the host runs: the scheduler loop, or a test's stand-in.
using hostedLoopFunc = std::function<void(const Context& ctx, const std::string& cfgPath,
                                          const Logger& log,
                                          std::optional<platform::EventSource> elog)>;
extern hostedLoopFunc hostedLoop;
// How long a stopping service waits for the loop between two StopPending
// reports.
extern Duration stopPendingStep;

}  // namespace vellbrim::cli
