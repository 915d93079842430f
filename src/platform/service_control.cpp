#include "platform/service_control.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>
#include <utility>

#include "core/files.h"
#include "core/json_read.h"
#include "core/unique_fd.h"
#include "platform/cmdline.h"
#include "platform/detached.h"
#include "platform/process_alive.h"
#include "platform/service_files.h"
#include "platform/winerror.h"
#include "platform/winpath.h"

namespace vellbrim::platform {

std::atomic<Duration> serviceStartWait{std::chrono::seconds(30)};

namespace {

// The rights a caller without administrator rights may hold.
constexpr uint32_t kManagerReadAccess = 0x1 | 0x4 | 0x10 | 0x20000;
constexpr uint32_t kServiceReadAccess = 0x1 | 0x4 | 0x8 | 0x80 | 0x20000;
constexpr uint32_t kScManagerCreateService = 0x2;
// The service rights each operation needs.
constexpr uint32_t kServiceQueryConfig = 0x1;
constexpr uint32_t kServiceChangeConfig = 0x2;
constexpr uint32_t kServiceStart = 0x10;
constexpr uint32_t kServiceStop = 0x20;
constexpr uint32_t kServicePauseContinue = 0x40;
constexpr uint32_t kServiceInterrogate = 0x80;
constexpr uint32_t kServiceUserDefinedControl = 0x100;
constexpr uint32_t kDelete = 0x10000;

constexpr auto kStartPoll = std::chrono::milliseconds(10);

Error winErr(uint32_t code) { return Error::Of(WinError{code}); }

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

std::string markerOf(const std::string& dir) { return JoinPath(dir, "deleted"); }

// The manager folder's own faults.json.
bool notAdmin() {
  auto text = ReadFile(JoinPath(ServiceManagerFolder(), "faults.json"));
  if (!text) return false;
  auto doc = ParseJson(*text);
  if (!doc || !doc->is_object()) return false;
  const nlohmann::json* v = FindMember(*doc, "not_admin");
  auto b = v ? JsonBool(*v) : Result<bool>(false);
  return b && *b;
}

// A caller with administrator rights: the folder, or the nearest folder
// above it while it is not there yet, can be written.
bool mayAdminister() {
  if (notAdmin()) return false;
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(ServiceManagerFolder(), ec);
  while (!exists(p.string()) && p.has_parent_path() && p.parent_path() != p) p = p.parent_path();
  return ::access(p.c_str(), W_OK) == 0;
}

// The rights the control needs; 0 for a code no service can be sent.
uint32_t rightFor(uint32_t code) {
  switch (code) {
    case kServiceControlStop:
    case kServiceControlShutdown:
      return kServiceStop;
    case kServiceControlPause:
    case kServiceControlContinue:
      return kServicePauseContinue;
    case kServiceControlInterrogate:
      return kServiceInterrogate;
    default:
      return code >= 128 && code <= 255 ? kServiceUserDefinedControl : 0;
  }
}

// Whether the status's accepted controls let the control through.
bool accepted(uint32_t code, uint32_t accepts) {
  switch (code) {
    case kServiceControlStop:
      return (accepts & kServiceAcceptStop) != 0;
    case kServiceControlPause:
    case kServiceControlContinue:
      return (accepts & kServiceAcceptPauseContinue) != 0;
    case kServiceControlShutdown:
      return (accepts & kServiceAcceptShutdown) != 0;
    default:
      return true;
  }
}

class StandInService : public Service {
 public:
  StandInService(std::string name, uint32_t access)
      : name_(std::move(name)), dir_(serviceFolder(name_)), access_(access) {}

  Result<ServiceStatus> Query() override {
    if (Error err = check(kServiceQueryStatus, "query")) return Fail(err.Wrap("QueryServiceStatus"));
    auto s = status();
    if (!s) return Fail(s.error().Wrap("QueryServiceStatus"));
    return s;
  }

  Result<ServiceStatus> Stop() override { return Control(kServiceControlStop); }

  Result<ServiceStatus> Control(uint32_t code) override {
    const uint32_t right = rightFor(code);
    if (right == 0) return Fail(winErr(kErrorInvalidParameter).Wrap("ControlService"));
    if (Error err = check(right, "control")) return Fail(err.Wrap("ControlService"));
    auto s = status();
    if (!s) return Fail(s.error().Wrap("ControlService"));
    if (s->state == ServiceState::kStopped) {
      return Fail(winErr(kErrorServiceNotActive).Wrap("ControlService"));
    }
    if (!accepted(code, s->accepts)) {
      return Fail(winErr(kErrorServiceCannotAcceptCtrl).Wrap("ControlService"));
    }
    if (Error err = send(code)) return Fail(err.Wrap("ControlService"));
    return s;
  }

  Error Start() override {
    if (Error err = check(kServiceStart, "start")) return err.Wrap("StartService");
    if (exists(markerOf(dir_))) return winErr(kErrorServiceMarkedForDelete).Wrap("StartService");
    auto s = status();
    if (!s) return s.error().Wrap("StartService");
    if (s->state != ServiceState::kStopped) {
      return winErr(kErrorServiceAlreadyRunning).Wrap("StartService");
    }
    if (Error err = launch()) return err.Wrap("StartService");
    return {};
  }

  Result<ServiceConfig> Config() override {
    if (Error err = check(kServiceQueryConfig, "config")) return Fail(err.Wrap("QueryServiceConfig"));
    auto c = readServiceConfig(dir_);
    if (!c) return Fail(c.error().Wrap("QueryServiceConfig"));
    return c;
  }

  Error SetDescription(const std::string& text) override {
    return change([&](ServiceConfig& c) { c.description = text; });
  }
  Error SetDelayedStart(bool on) override {
    return change([&](ServiceConfig& c) { c.delayed_start = on; });
  }
  Error SetFailureActions(const std::vector<ServiceFailureAction>& actions,
                          uint32_t reset_period_s) override {
    return change([&](ServiceConfig& c) {
      c.failure_actions = actions;
      c.reset_period_s = reset_period_s;
    });
  }

  Error Delete() override {
    if (Error err = check(kDelete, "delete")) return err.Wrap("DeleteService");
    if (exists(markerOf(dir_))) return winErr(kErrorServiceMarkedForDelete).Wrap("DeleteService");
    auto s = status();
    if (!s) return s.error().Wrap("DeleteService");
    if (s->state == ServiceState::kStopped) return removeFolder();
    // A running service goes once it has stopped.
    if (Error err = WriteFileAtomic(markerOf(dir_), "", 0644)) return err.Wrap("DeleteService");
    return {};
  }

 private:
  // The handle's rights, the service still there, and the test's fault.
  Error check(uint32_t right, std::string_view op) const {
    if ((access_ & right) != right) return winErr(kErrorAccessDenied);
    if (!exists(JoinPath(dir_, "config.json"))) return winErr(kErrorServiceDoesNotExist);
    if (uint32_t code = serviceFault(dir_, op)) return winErr(code);
    return {};
  }

  Error removeFolder() const {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    if (ec) return Errorf("DeleteService: remove {}: {}", dir_, ec.message());
    return {};
  }

  // The last report, with a process that ended without reporting Stopped
  // read (and recorded) as Stopped with 1067. A marked service that has
  // stopped is removed.
  Result<ServiceStatus> status() {
    auto last = lastStatus(dir_);
    if (!last) return Fail(last.error());
    ServiceStatus s = last->value_or(ServiceStatus{});
    if (s.state != ServiceState::kStopped && s.pid > 0) {
      ProcessLiveness live = ProcessAlive(s.pid);
      if (live.sure && !live.alive) {
        s = ServiceStatus{.state = ServiceState::kStopped, .exit_code = kErrorProcessAborted,
                          .pid = s.pid};
        // Recorded so that a later process with the same id is not taken
        // for the service.
        (void)appendStatus(dir_, s);
      }
    }
    if (s.state == ServiceState::kStopped && exists(markerOf(dir_))) (void)removeFolder();
    return s;
  }

  Error change(const std::function<void(ServiceConfig&)>& edit) {
    if (Error err = check(kServiceChangeConfig, "config")) return err.Wrap("ChangeServiceConfig2");
    auto c = readServiceConfig(dir_);
    if (!c) return c.error().Wrap("ChangeServiceConfig2");
    edit(*c);
    if (Error err = writeServiceConfig(dir_, *c)) return err.Wrap("ChangeServiceConfig2");
    return {};
  }

  // Writes the control's line into the FIFO the service process reads.
  Error send(uint32_t code) const {
    const std::string fifo = JoinPath(dir_, "control");
    UniqueFd fd(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0 && (errno == ENXIO || errno == ENOENT)) return winErr(kErrorServiceNotActive);
    if (fd.get() < 0) return ErrnoError(errno, "open", fifo);
    const std::string line = controlWord(code) + "\n";
    ssize_t n = ::write(fd.get(), line.data(), line.size());
    if (n < 0 && errno == EAGAIN) return winErr(kErrorServiceRequestTimeout);
    if (n < 0) return ErrnoError(errno, "write", fifo);
    return {};
  }

  // Starts the configured command line and waits for the new process's
  // first status report.
  Error launch() {
    auto cfg = readServiceConfig(dir_);
    if (!cfg) return cfg.error();
    auto argv = SplitCommandLine(cfg->command_line);
    if (!argv) return winErr(kErrorFileNotFound);
    std::vector<std::string> env;
    for (auto& [k, v] : readServiceEnvironment(dir_)) {
      if (k != kServiceManagerEnv && k != kServiceNameEnv) env.push_back(k + "=" + v);
    }
    env.push_back(std::string(kServiceManagerEnv) + "=" + ServiceManagerFolder());
    env.push_back(std::string(kServiceNameEnv) + "=" + name_);

    const std::string status_path = JoinPath(dir_, "status.jsonl");
    struct stat st {};
    const off_t before = ::stat(status_path.c_str(), &st) == 0 ? st.st_size : 0;
    const std::string program = argv->front();
    argv->erase(argv->begin());
    if (Error err = SpawnDetached(program, *argv, 0, env)) {
      std::optional<WinError> w = WinErrorOf(err);
      return winErr(w ? w->Code : kErrorFileNotFound);
    }
    const Clock::time_point until = Clock::now() + serviceStartWait.load();
    while (Clock::now() < until) {
      if (reported(status_path, before)) return {};
      std::this_thread::sleep_for(kStartPoll);
    }
    return winErr(kErrorServiceRequestTimeout);
  }

  // A whole line was appended past offset.
  static bool reported(const std::string& path, off_t offset) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return false;
    char buf[4096];
    for (off_t at = offset;;) {
      ssize_t n = ::pread(fd.get(), buf, sizeof buf, at);
      if (n <= 0) return false;
      if (std::string_view(buf, static_cast<size_t>(n)).find('\n') != std::string_view::npos) {
        return true;
      }
      at += n;
    }
  }

  std::string name_;
  std::string dir_;
  uint32_t access_;
};

class StandInManager : public ServiceManager {
 public:
  StandInManager(uint32_t access, bool admin) : access_(access), admin_(admin) {}

  Result<std::unique_ptr<Service>> Open(const std::string& name, uint32_t access) override {
    if (Error err = checkServiceName(name)) return Fail(err.Wrap("OpenService"));
    const std::string dir = serviceFolder(name);
    if (!exists(JoinPath(dir, "config.json"))) {
      return Fail(winErr(kErrorServiceDoesNotExist).Wrap("OpenService"));
    }
    if (uint32_t code = serviceFault(dir, "open")) return Fail(winErr(code).Wrap("OpenService"));
    if (!admin_ && (access & ~kServiceReadAccess) != 0) {
      return Fail(winErr(kErrorAccessDenied).Wrap("OpenService"));
    }
    if (exists(markerOf(dir))) {
      // Removed here when its process has stopped meanwhile.
      (void)StandInService(name, kServiceAllAccess).Query();
      const uint32_t code =
          exists(JoinPath(dir, "config.json")) ? kErrorServiceMarkedForDelete : kErrorServiceDoesNotExist;
      return Fail(winErr(code).Wrap("OpenService"));
    }
    return std::unique_ptr<Service>(std::make_unique<StandInService>(name, access));
  }

  Result<std::unique_ptr<Service>> Create(const ServiceConfig& cfg) override {
    if ((access_ & kScManagerCreateService) == 0) {
      return Fail(winErr(kErrorAccessDenied).Wrap("CreateService"));
    }
    if (Error err = checkServiceName(cfg.name)) return Fail(err.Wrap("CreateService"));
    if (uint32_t code = serviceFault(ServiceManagerFolder(), "create")) {
      return Fail(winErr(code).Wrap("CreateService"));
    }
    const std::string dir = serviceFolder(cfg.name);
    std::error_code ec;
    std::filesystem::create_directories(ServiceManagerFolder(), ec);
    if (::mkdir(dir.c_str(), 0755) != 0) {
      if (errno != EEXIST) return Fail(ErrnoError(errno, "CreateService", dir));
      // A folder without its configuration is what a creation cut short
      // leaves; it is taken over.
      if (exists(JoinPath(dir, "config.json"))) {
        const uint32_t code =
            exists(markerOf(dir)) ? kErrorServiceMarkedForDelete : kErrorServiceExists;
        return Fail(winErr(code).Wrap("CreateService"));
      }
    }
    if (Error err = writeServiceConfig(dir, cfg)) return Fail(err.Wrap("CreateService"));
    return std::unique_ptr<Service>(std::make_unique<StandInService>(cfg.name, kServiceAllAccess));
  }

 private:
  uint32_t access_;
  bool admin_;
};

}  // namespace

Result<std::unique_ptr<ServiceManager>> ConnectServiceStandIn(uint32_t access) {
  if (uint32_t code = serviceFault(ServiceManagerFolder(), "connect")) {
    return Fail(winErr(code).Wrap("OpenSCManager"));
  }
  const bool admin = mayAdminister();
  if (!admin && (access & ~kManagerReadAccess) != 0) {
    return Fail(winErr(kErrorAccessDenied).Wrap("OpenSCManager"));
  }
  return std::unique_ptr<ServiceManager>(std::make_unique<StandInManager>(access, admin));
}

ConnectFunc connectServiceManager = ConnectServiceStandIn;

}  // namespace vellbrim::platform
