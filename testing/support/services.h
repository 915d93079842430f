// Services of the service control manager stand-in in tests: waiting for a
// state, and ending every service process a test started by its process
// id.
#pragma once

#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "platform/service_control.h"

namespace vellbrim::testsupport {

// Queries every 10 ms until the state is want; fails with the last state
// after limit.
Result<platform::ServiceStatus> WaitServiceState(platform::Service& svc, platform::ServiceState want,
                                                 Duration limit);

// Every process id the status files below the stand-in's folder name.
std::vector<int> ServicePids(const std::string& folder);
// Sends SIGKILL to each of them.
void KillServices(const std::string& folder);

}  // namespace vellbrim::testsupport
