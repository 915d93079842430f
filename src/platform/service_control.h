// The service control manager: connect with an access mask, create, open,
// configure, start, control, query and delete services. Handles close when
// destroyed.
//
// Stand-in: a folder named by the setting VELLBRIM_SERVICE_MANAGER (default:
// the folder "services" beside the machine key, MachineKeyPath) with one sub-folder
// per service name:
//   config.json   the service's configuration (ServiceConfig), replaced
//                 whole on every change;
//   status.jsonl  one compact JSON line per status report, appended by the
//                 service process with one write: "state", "accepts",
//                 "checkpoint", "wait_hint_ms", "exit_code",
//                 "service_exit_code", "pid", "time". The last whole line is
//                 the current status; a torn last line is ignored;
//   control       the FIFO the running service reads controls from, one a
//                 line: "stop", "pause", "continue", "interrogate",
//                 "shutdown", or a decimal code;
//   environment   NAME=value lines, the machine environment a started
//                 service gets; other lines are skipped;
//   deleted       present once the service is marked for deletion;
//   faults.json   (tests) {"<operation>": code}: that operation on this
//                 service fails with the Windows code: "open", "query",
//                 "start", "control", "config", "delete".
// A "faults.json" in the folder itself ({"connect": code, "create": code,
// "not_admin": true}) fails those operations or denies full access.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"

namespace vellbrim::platform {

inline constexpr const char* kServiceManagerEnv = "VELLBRIM_SERVICE_MANAGER";
// Set in a service process started by the stand-in: its service name.
inline constexpr const char* kServiceNameEnv = "VELLBRIM_SERVICE_NAME";

// Access masks, as Windows numbers them.
inline constexpr uint32_t kScManagerConnect = 0x0001;
inline constexpr uint32_t kScManagerAllAccess = 0xF003F;
inline constexpr uint32_t kServiceQueryStatus = 0x0004;
inline constexpr uint32_t kServiceAllAccess = 0xF01FF;

// Service type, start type and error control of an own-process service
// started automatically whose failures are ignored.
inline constexpr uint32_t kServiceWin32OwnProcess = 0x10;
inline constexpr uint32_t kServiceAutoStart = 2;
inline constexpr uint32_t kServiceDemandStart = 3;
inline constexpr uint32_t kServiceErrorIgnore = 0;

// Controls and the bits of the controls a service accepts.
inline constexpr uint32_t kServiceControlStop = 1;
inline constexpr uint32_t kServiceControlPause = 2;
inline constexpr uint32_t kServiceControlContinue = 3;
inline constexpr uint32_t kServiceControlInterrogate = 4;
inline constexpr uint32_t kServiceControlShutdown = 5;
inline constexpr uint32_t kServiceAcceptStop = 1;
inline constexpr uint32_t kServiceAcceptPauseContinue = 2;
inline constexpr uint32_t kServiceAcceptShutdown = 4;

// The exit code that says service_exit_code holds the service's own code.
inline constexpr uint32_t kErrorServiceSpecificError = 1066;

// A service's current state, numbered as Windows numbers them.
enum class ServiceState : uint32_t {
  kStopped = 1,
  kStartPending = 2,
  kStopPending = 3,
  kRunning = 4,
  kContinuePending = 5,
  kPausePending = 6,
  kPaused = 7,
};

struct ServiceStatus {
  ServiceState state = ServiceState::kStopped;
  uint32_t exit_code = 0;  // the Win32 exit code
  uint32_t accepts = 0;    // kServiceAccept* bits
  uint32_t checkpoint = 0;
  uint32_t wait_hint_ms = 0;
  uint32_t service_exit_code = 0;  // meant only with kErrorServiceSpecificError
  int pid = 0;                     // the service process; 0 when none reported
};

struct ServiceFailureAction {
  uint32_t type = 0;  // 1 restarts the service
  uint32_t delay_ms = 0;
  bool operator==(const ServiceFailureAction&) const = default;
};

struct ServiceConfig {
  std::string name{};
  std::string display_name{};
  std::string description{};
  uint32_t type = kServiceWin32OwnProcess;
  uint32_t start_type = kServiceDemandStart;
  bool delayed_start = false;
  uint32_t error_control = kServiceErrorIgnore;
  std::string account{};       // empty: LocalSystem
  std::string command_line{};  // the program and its arguments as one text
  std::vector<ServiceFailureAction> failure_actions{};
  uint32_t reset_period_s = 0;
  bool operator==(const ServiceConfig&) const = default;
};

class Service {
 public:
  virtual ~Service() = default;
  virtual Result<ServiceStatus> Query() = 0;
  // Sends the stop control; answers the status at that moment.
  virtual Result<ServiceStatus> Stop() = 0;
  // Starts the service without arguments.
  [[nodiscard]] virtual Error Start() = 0;
  // Sends any control; answers the status at that moment.
  virtual Result<ServiceStatus> Control(uint32_t code) = 0;
  virtual Result<ServiceConfig> Config() = 0;
  [[nodiscard]] virtual Error SetDescription(const std::string& text) = 0;
  [[nodiscard]] virtual Error SetDelayedStart(bool on) = 0;
  [[nodiscard]] virtual Error SetFailureActions(const std::vector<ServiceFailureAction>& actions,
                                                uint32_t reset_period_s) = 0;
  // Removes the service; a running one is marked and goes once it stops.
  [[nodiscard]] virtual Error Delete() = 0;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual Result<std::unique_ptr<Service>> Open(const std::string& name, uint32_t access) = 0;
  // Creates the service and opens it with full access.
  virtual Result<std::unique_ptr<Service>> Create(const ServiceConfig& cfg) = 0;
};

using ConnectFunc = std::function<Result<std::unique_ptr<ServiceManager>>(uint32_t access)>;

// Connects to the local service control manager: the stand-in by default.
// Replace it only while nothing connects.
extern ConnectFunc connectServiceManager;

// The stand-in's folder.
std::string ServiceManagerFolder();
// How long a start waits for the new process's first status report.
extern std::atomic<Duration> serviceStartWait;
// The stand-in's manager, as connectServiceManager gives it by default.
Result<std::unique_ptr<ServiceManager>> ConnectServiceStandIn(uint32_t access);

}  // namespace vellbrim::platform
