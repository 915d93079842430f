#include "platform/service_dispatch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "core/syserror.h"
#include "core/thread_start.h"
#include "core/unique_fd.h"
#include "platform/service_files.h"
#include "platform/winerror.h"
#include "platform/winpath.h"

namespace vellbrim::platform {

namespace {

constexpr uint32_t kErrorFailedServiceControllerConnect = 1063;
// A control line is a word or a number; anything longer is junk.
constexpr size_t kMaxControlLine = 64;

bool hasService(const std::string& name) {
  return !checkServiceName(name) && ::access(JoinPath(serviceFolder(name), "config.json").c_str(), F_OK) == 0;
}

// Creates the control FIFO, replacing anything else under its name, and
// opens it for reading. Opened for writing as well, so that a manager
// that closes its end never makes the reader see the end of the file.
Result<int> openControl(const std::string& dir) {
  const std::string path = JoinPath(dir, "control");
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && !S_ISFIFO(st.st_mode)) ::unlink(path.c_str());
  if (::mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST) {
    return Fail(ErrnoError(errno, "make control pipe", path));
  }
  int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError(errno, "open control pipe", path));
  return fd;
}

void signal(int fd) {
  const uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

}  // namespace

Result<bool> IsWindowsService() {
  const char* name = std::getenv(kServiceNameEnv);
  const char* folder = std::getenv(kServiceManagerEnv);
  if (name == nullptr || *name == '\0' || folder == nullptr || *folder == '\0') return false;
  return hasService(name);
}

Error RunServiceDispatcher(const Context& ctx, const std::string& name, ServiceHandler& handler) {
  if (!hasService(name)) {
    return Error::Of(WinError{kErrorFailedServiceControllerConnect})
        .Wrapf("StartServiceCtrlDispatcher {}", name);
  }
  const std::string dir = serviceFolder(name);
  auto opened = openControl(dir);
  if (!opened) return opened.error().Wrap("StartServiceCtrlDispatcher");
  UniqueFd control(*opened);
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return ErrnoError(errno, "StartServiceCtrlDispatcher: eventfd");

  std::mutex mu;
  ServiceStatus current;  // guarded by mu
  auto report = [&](const ServiceStatus& s) {
    std::lock_guard lock(mu);
    current = s;
    current.pid = static_cast<int>(::getpid());
    // The status file is the only way to report; a failure goes nowhere.
    (void)appendStatus(dir, current);
  };
  auto currentStatus = [&] {
    std::lock_guard lock(mu);
    return current;
  };

  Channel<ServiceChangeRequest> requests(16);
  // Ends when Execute has returned, so that no delivery waits for a reader
  // that is gone.
  auto [serving, endServing] = WithCancel(Context::Background());
  std::atomic<bool> finished = false;
  std::pair<bool, uint32_t> exit{false, 0};
  auto exec = StartThread("run the service handler", [&] {
    exit = handler.Execute({name}, requests, report);
    finished = true;
    endServing(Error());
    signal(wake.get());
  });
  if (!exec) return exec.error().Wrap("StartServiceCtrlDispatcher");
  DoneRegistration onEnd = ctx.OnDone([&] { signal(wake.get()); });

  auto deliver = [&](uint32_t code) {
    (void)requests.Send(serving, ServiceChangeRequest{.control = code, .current = currentStatus()});
  };
  bool stopSent = false;
  std::string partial;
  while (!finished) {
    pollfd fds[2] = {{control.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    // The wake pipe ends the wait; the time-out only bounds a failed poll.
    if (::poll(fds, 2, 1000) < 0) continue;
    if (fds[1].revents != 0) {
      uint64_t n = 0;
      (void)!::read(wake.get(), &n, sizeof n);
    }
    if (finished) break;
    if (ctx.Done() && !stopSent) {
      stopSent = true;
      deliver(kServiceControlStop);
    }
    if ((fds[0].revents & POLLIN) == 0) continue;
    char buf[512];
    ssize_t n = ::read(control.get(), buf, sizeof buf);
    if (n <= 0) continue;
    partial.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
      std::string line = partial.substr(0, nl);
      partial.erase(0, nl + 1);
      if (auto code = parseControl(line)) deliver(*code);
    }
    if (partial.size() > kMaxControlLine) partial.clear();
  }
  exec->join();
  requests.Close();

  ServiceStatus stopped{.state = ServiceState::kStopped, .exit_code = exit.second};
  if (exit.first) {
    stopped.exit_code = kErrorServiceSpecificError;
    stopped.service_exit_code = exit.second;
  }
  report(stopped);
  // No reader is left: a control sent from now on finds the service stopped.
  ::close(control.Release());
  // A service marked for deletion goes with its stop.
  if (::access(JoinPath(dir, "deleted").c_str(), F_OK) == 0) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  return {};
}

}  // namespace vellbrim::platform
