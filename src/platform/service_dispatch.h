// The service process's side of the service control manager: whether this
// process was started as a service, and the dispatcher that runs a
// handler, hands it the controls sent to the service and records each
// status it reports.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/channel.h"
#include "core/context.h"
#include "core/error.h"
#include "platform/service_control.h"

namespace vellbrim::platform {

// One control sent to the service, with the status reported last.
struct ServiceChangeRequest {
  uint32_t control = 0;
  ServiceStatus current;
};

class ServiceHandler {
 public:
  virtual ~ServiceHandler() = default;
  // Runs the service until it stops. args are the start arguments, the
  // service name first; requests delivers the controls; report records a
  // status (its pid is filled in). Returns whether the code is the
  // service's own (reported with kErrorServiceSpecificError) and the code.
  virtual std::pair<bool, uint32_t> Execute(
      const std::vector<std::string>& args, Channel<ServiceChangeRequest>& requests,
      const std::function<void(const ServiceStatus&)>& report) = 0;
};

// The stand-in started this process as a service: VELLBRIM_SERVICE_NAME is
// set and the stand-in's folder holds that service.
Result<bool> IsWindowsService();

// Runs handler.Execute on a task of its own for the service name and
// returns once it has returned and Stopped is recorded with its exit code.
// The end of ctx is delivered once as the stop control, as a "stop" sent
// through the manager is. Fails, without running the handler, when this
// process cannot serve as that service (1063).
[[nodiscard]] Error RunServiceDispatcher(const Context& ctx, const std::string& name,
                                         ServiceHandler& handler);

}  // namespace vellbrim::platform
