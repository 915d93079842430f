#include "cmd/vellbrim/service_host.h"

#include <fmt/format.h>

#include "cmd/vellbrim/cmd_service.h"
#include "cmd/vellbrim/common.h"
#include "cmd/vellbrim/service_files.h"
#include "cmd/vellbrim/service_loop.h"
#include "cmd/vellbrim/version.h"
#include "core/thread_start.h"
#include "platform/service_dispatch.h"

namespace vellbrim::cli {

hostedLoopFunc hostedLoop = schedulerLoop;
Duration stopPendingStep = std::chrono::seconds(10);

namespace {

using platform::ServiceState;
using platform::ServiceStatus;

constexpr uint32_t kStopWaitHintMs = 30000;

// The dispatcher's view of the service handler.
class dispatchedHandler : public platform::ServiceHandler {
 public:
  explicit dispatchedHandler(const serviceHandler& h) : h_(h) {}
  std::pair<bool, uint32_t> Execute(
      const std::vector<std::string>& args, Channel<platform::ServiceChangeRequest>& requests,
      const std::function<void(const ServiceStatus&)>& report) override {
    return h_.Execute(args, requests, report);
  }

 private:
  const serviceHandler& h_;
};

// Sets consoleLog for as long as it lives, then puts the earlier writer
// back and closes the service log.
class consoleLogScope {
 public:
  consoleLogScope(std::shared_ptr<LogWriter> w, std::shared_ptr<RotatingLogWriter> serviceLog)
      : saved_(consoleLog), serviceLog_(std::move(serviceLog)) {
    consoleLog = std::move(w);
  }
  ~consoleLogScope() {
    consoleLog = saved_;
    (void)serviceLog_->Close();
  }
  consoleLogScope(const consoleLogScope&) = delete;
  consoleLogScope& operator=(const consoleLogScope&) = delete;

 private:
  std::shared_ptr<LogWriter> saved_;
  std::shared_ptr<RotatingLogWriter> serviceLog_;
};

// Serves controls until a stop or shutdown, whose reason it returns, or
// until the loop has ended by itself (empty). Interrogate is answered with
// the status it carries; other controls are ignored.
std::string awaitStop(Channel<platform::ServiceChangeRequest>& requests, const Context& loopDone,
                      const std::function<void(const ServiceStatus&)>& report) {
  while (true) {
    auto req = requests.Recv(loopDone);
    if (!req) return "";
    // The dispatcher closes the channel only after Execute has returned;
    // a closed one can bring no stop any more, so it is taken as one.
    if (!*req) return "stop";
    switch ((*req)->control) {
      case platform::kServiceControlInterrogate:
        report((*req)->current);
        break;
      case platform::kServiceControlStop:
        return "stop";
      case platform::kServiceControlShutdown:
        return "shutdown";
      default:
        break;
    }
  }
}

Logger textLogger(std::shared_ptr<LogWriter> w) {
  return Logger(std::make_shared<TextHandler>(std::move(w), Level::kInfo));
}

}  // namespace

std::pair<bool, uint32_t> serviceHandler::Execute(
    const std::vector<std::string>&, Channel<platform::ServiceChangeRequest>& requests,
    const std::function<void(const ServiceStatus&)>& report) const {
  report({.state = ServiceState::kStartPending});

  // The loop's own context: the "service run" context is not the loop's;
  // a stop reaches the handler as a control.
  auto [loopCtx, cancelLoop] = WithCancel(Context::Background());
  // Ends when the loop returns, however it returns.
  auto [loopDone, markDone] = WithCancel(Context::Background());
  auto loop = StartThread("start the scheduler loop", [&, loopCtx, markDone] {
    hostedLoop(loopCtx, configPath, log, eventLog);
    markDone(Error());
  });
  if (!loop) {
    log.Error("the scheduler did not start", {{"err", loop.error()}});
    event(platform::kEventError, "vellbrim scheduler stopped unexpectedly");
    return {false, 1};
  }

  report({.state = ServiceState::kRunning,
          .accepts = platform::kServiceAcceptStop | platform::kServiceAcceptShutdown});
  log.Info("service started", {{"version", std::string(Version)}, {"config", configPath}});
  event(platform::kEventInformation, fmt::format("vellbrim {} service started", Version));

  const std::string reason = awaitStop(requests, loopDone, report);
  uint32_t exitCode = 0;
  if (reason.empty()) {
    event(platform::kEventError, "vellbrim scheduler stopped unexpectedly");
    exitCode = 1;
  } else {
    log.Info("service stopping", {{"reason", reason}});
    cancelLoop(Error());
    ServiceStatus pending{.state = ServiceState::kStopPending, .checkpoint = 1,
                          .wait_hint_ms = kStopWaitHintMs};
    report(pending);
    while (!loopDone.WaitUntil(Clock::now() + stopPendingStep)) {
      ++pending.checkpoint;
      report(pending);
    }
  }
  cancelLoop(Error());
  loop->join();
  if (exitCode == 0) {
    event(platform::kEventInformation, "vellbrim service stopped");
    report({.state = ServiceState::kStopped});
  }
  return {false, exitCode};
}

Error serviceRun(const Context& ctx, const std::string& cfgPath) {
  Result<bool> asService = platform::IsWindowsService();
  if (!asService) return asService.error();
  std::shared_ptr<RotatingLogWriter> serviceLog = openServiceLog(cfgPath);

  if (*asService) {
    consoleLogScope console(serviceLog, serviceLog);
    // Without a source the service runs on and writes no events.
    std::optional<platform::EventSource> elog;
    if (auto src = platform::RegisterEventSource(kServiceName)) elog = std::move(*src);
    const serviceHandler h{.configPath = cfgPath, .log = textLogger(serviceLog), .eventLog = elog};
    dispatchedHandler dispatched(h);
    Error err = platform::RunServiceDispatcher(ctx, kServiceName, dispatched);
    if (elog) (void)elog->Deregister();
    return err;
  }

  consoleLogScope console(CombineWriters({StderrWriter(), serviceLog}), serviceLog);
  const Logger log = textLogger(consoleLog);
  log.Info("running the scheduler in the foreground; Ctrl-C stops");
  hostedLoop(ctx, cfgPath, log, std::nullopt);
  return {};
}

}  // namespace vellbrim::cli
