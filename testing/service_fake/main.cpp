// vb-service-fake: a service for the service control manager stand-in's
// tests. It runs the dispatcher with a handler whose status sequence the
// flags script, and logs its arguments, every control and every status
// report as JSON lines.
//
//   vb-service-fake [flags] [-- args...]    run as the service
//   vb-service-fake version [flags]         print the -version text
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/flags.h"
#include "core/json_writer.h"
#include "platform/service_dispatch.h"

namespace vellbrim {
namespace {

using platform::ServiceState;
using platform::ServiceStatus;

// With every field at its default the service reports Running at once and ends with 0 on the first
// stop. A crash_after of zero means no crash.
struct Script {
  Duration running_after{0};
  Duration stop_takes{0};
  int exit_code = 0;
  Duration crash_after{0};
  bool ignore_stop = false;
  std::string log;
};

// Appends JSON lines to one file, which is opened anew for each line. An empty path turns logging
// off.
class Log {
 public:
  explicit Log(std::string path) : path_(std::move(path)) {}
  void Write(const JsonWriter& w) {
    if (path_.empty()) return;
    std::lock_guard lock(mu_);
    const std::string line = w.str() + "\n";
    // O_APPEND puts each write at the file's current end, so lines from earlier runs of the
    // program are kept.
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    // A log that cannot be opened loses the line but does not disturb the service.
    if (fd < 0) return;
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
  }

 private:
  std::string path_;
  std::mutex mu_;
};

// Holds references only, so the script and the log must outlive it; run declares both before the
// handler.
class Handler : public platform::ServiceHandler {
 public:
  Handler(const Script& s, Log& log) : s_(s), log_(log) {}

  std::pair<bool, uint32_t> Execute(
      const std::vector<std::string>&, Channel<platform::ServiceChangeRequest>& requests,
      const std::function<void(const ServiceStatus&)>& report) override {
    // Logs before reporting, so that the line is written even if the process ends during the
    // report.
    auto say = [&](const ServiceStatus& st) {
      JsonWriter w;
      w.BeginObject();
      w.Key("status").Uint(static_cast<uint32_t>(st.state));
      w.Key("accepts").Uint(st.accepts);
      w.Key("checkpoint").Uint(st.checkpoint);
      w.EndObject();
      log_.Write(w);
      report(st);
    };
    say({.state = ServiceState::kStartPending, .checkpoint = 1, .wait_hint_ms = 5000});
    // No control is taken from the channel during this sleep; those sent meanwhile are handled
    // only after Running.
    std::this_thread::sleep_for(s_.running_after);
    const uint32_t accepts = platform::kServiceAcceptStop | platform::kServiceAcceptShutdown;
    say({.state = ServiceState::kRunning, .accepts = accepts});
    // The timer starts once Running is reported: with running-after 1s and crash-after 2s the
    // process ends about 3 s after StartPending. The thread is detached and copies the duration,
    // so it needs nothing from the handler. _exit skips destructors and exit handlers, hence no
    // further status is reported, even when a stop is under way.
    if (s_.crash_after > Duration{0}) {
      std::thread([d = s_.crash_after] {
        std::this_thread::sleep_for(d);
        ::_exit(3);
      }).detach();
    }
    while (true) {
      auto req = requests.Recv(Context::Background());
      // A failed receive and an empty value both end the service with 0, not with the scripted
      // exit code.
      if (!req || !*req) return {false, 0};
      const auto& r = **req;
      JsonWriter w;
      w.BeginObject();
      w.Key("control").Uint(r.control);
      w.Key("current").Uint(static_cast<uint32_t>(r.current.state));
      w.EndObject();
      log_.Write(w);
      // Answered with the state that came with the request, and before the stop check, so it also
      // works with ignore-stop.
      if (r.control == platform::kServiceControlInterrogate) {
        say(r.current);
        continue;
      }
      const bool stop = r.control == platform::kServiceControlStop ||
                        r.control == platform::kServiceControlShutdown;
      // Other controls, and stops under ignore-stop, leave nothing but their log line.
      if (!stop || s_.ignore_stop) continue;
      // This is the only StopPending report, whatever stop-takes says. With stop-takes 40s the 30
      // s wait hint runs out with no new checkpoint.
      say({.state = ServiceState::kStopPending, .checkpoint = 1, .wait_hint_ms = 30000});
      std::this_thread::sleep_for(s_.stop_takes);
      // The cast wraps negative codes: -1 becomes 4294967295.
      return {false, static_cast<uint32_t>(s_.exit_code)};
    }
  }

 private:
  const Script& s_;
  Log& log_;
};

int run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // The word counts only as the first argument, and it is cut off before the flags are parsed.
  const bool version = !args.empty() && args.front() == "version";
  FlagSet fs("vb-service-fake");
  Script s;
  std::string version_text;
  bool never_connect = false;
  fs.DurationVar(&s.running_after, "running-after", Duration{0}, "time in StartPending");
  fs.DurationVar(&s.stop_takes, "stop-takes", Duration{0}, "time in StopPending after a stop");
  fs.IntVar(&s.exit_code, "exit-code", 0, "exit code after a stop");
  fs.DurationVar(&s.crash_after, "crash-after", Duration{0}, "end without Stopped this long after Running");
  fs.BoolVar(&s.ignore_stop, "ignore-stop", false, "stop controls are logged and ignored");
  fs.BoolVar(&never_connect, "never-connect", false, "end before reaching the dispatcher");
  fs.StringVar(&s.log, "log", "", "file that gets the arguments, controls and status reports");
  fs.StringVar(&version_text, "version", "0.0.0-fake", "what version prints");
  // Asking for help exits with 0 and a bad flag with 2, both before anything is logged.
  if (Error err = fs.Parse(version ? std::vector(args.begin() + 1, args.end()) : args)) {
    return Is(err, ErrHelp) ? 0 : 2;
  }
  if (version) {
    std::printf("%s\n", version_text.c_str());
    return 0;
  }
  Log log(s.log);
  JsonWriter w;
  w.BeginObject();
  w.Key("args").Strings(args);
  w.EndObject();
  log.Write(w);
  // Comes after the log write, so a test can tell that the process was started although it never
  // connects.
  if (never_connect) return 0;

  // SIGTERM and SIGINT end the root context, as the command line's
  // dispatcher does for "service run".
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  // Blocked before the threads below are made, since a new thread inherits the mask. Otherwise a
  // signal could end the process by its default action instead of waiting for sigwait.
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Takes one signal and cancels ctx with an empty error. Later ones stay blocked and have no
  // effect.
  std::thread([&stops, cancel = cancel] {
    int sig = 0;
    sigwait(&stops, &sig);
    cancel(Error());
  }).detach();

  const char* name = std::getenv(platform::kServiceNameEnv);
  Handler h(s, log);
  if (Error err = platform::RunServiceDispatcher(ctx, name ? name : "", h)) {
    std::fprintf(stderr, "vb-service-fake: %s\n", err.Message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace vellbrim

int main(int argc, char** argv) { return vellbrim::run(argc, argv); }
