// The process's live reporter, shared by the command and service sides:
// set for the service's life by the scheduler loop or for one console
// backup by the backup run driver. Every user loads it and tests for none.
#pragma once

#include <atomic>
#include <memory>

#include "core/log.h"
#include "live/reporter.h"

namespace vellbrim::cli {

extern std::atomic<std::shared_ptr<live::Reporter>> liveReporter;

// handler wrapped in the log tee of liveReporter when one is set at this
// moment, else handler unchanged. The value of liveTee.
std::shared_ptr<Handler> teeToLiveReporter(std::shared_ptr<Handler> handler);

}  // namespace vellbrim::cli
