// The service control manager as the upgrade helper uses it: connect, open
// a service by name, query it, stop it and start it. Handles close when
// destroyed. This host has no service control manager of its own: the
// default connection fails until a stand-in is installed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/error.h"

namespace vellbrim::platform {

// A service's current state, numbered as Windows numbers them.
enum class ServiceState : uint32_t {
  kStopped = 1,
  kStartPending = 2,
  kStopPending = 3,
  kRunning = 4,
};

struct ServiceStatus {
  ServiceState state = ServiceState::kStopped;
  uint32_t exit_code = 0;  // the Win32 exit code
};

class Service {
 public:
  virtual ~Service() = default;
  virtual Result<ServiceStatus> Query() = 0;
  // Sends the stop control; answers the status at that moment.
  virtual Result<ServiceStatus> Stop() = 0;
  // Starts the service without arguments.
  [[nodiscard]] virtual Error Start() = 0;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual Result<std::unique_ptr<Service>> Open(const std::string& name) = 0;
};

using ConnectFunc = std::function<Result<std::unique_ptr<ServiceManager>>()>;

// Connects to the local service control manager. Replace it only while
// nothing connects; the default fails with "no service control manager on
// this platform".
extern ConnectFunc connectServiceManager;

}  // namespace vellbrim::platform
