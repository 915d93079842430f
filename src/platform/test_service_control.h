// A scriptable service control manager for tests, holding one service whose
// state moves with Now(): a stop or start takes a set time, a stop may hang,
// a start may fall back to Stopped, a running service may stop by itself,
// any operation may fail, and every call is logged and may run a hook.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "platform/service_control.h"

namespace vellbrim::platform {

class FakeServiceControl : public std::enable_shared_from_this<FakeServiceControl> {
 public:
  // The calls as logged: "connect", "open <name>", "query", "stop", "start",
  // "close service", "close manager".
  std::vector<std::string> calls;
  // An error for an operation by its first word ("connect", "open", "query",
  // "stop", "start") makes it fail.
  std::map<std::string, Error> fail;
  // Runs at each call, after it is logged and before it acts.
  std::function<void(const std::string& call)> hook;

  std::string name = "vellbrim";
  ServiceState state = ServiceState::kRunning;
  uint32_t exit_code = 0;

  Duration stop_takes{0};   // time in StopPending after the stop control
  bool stop_hangs = false;  // StopPending for good
  Duration start_takes{0};  // time in StartPending after a start
  // Set: a start ends in Stopped with this exit code instead of Running.
  std::optional<uint32_t> start_fails_with;
  // Set: a service that reached Running stops by itself after the first of
  // the pair, with the second as its exit code.
  std::optional<std::pair<Duration, uint32_t>> stops_after;

  // Puts the service in StopPending, reaching Stopped after left.
  void SetStopPending(Duration left) {
    state = ServiceState::kStopPending;
    pending_until_ = Now() + left;
  }

  // A connect function for connectServiceManager.
  ConnectFunc Connector() {
    return [self = shared_from_this()](uint32_t) { return self->Connect(); };
  }

  int Count(const std::string& call) const {
    int n = 0;
    for (const auto& c : calls) n += c == call;
    return n;
  }

 private:
  class FakeService : public Service {
   public:
    explicit FakeService(std::shared_ptr<FakeServiceControl> f) : f_(std::move(f)) {}
    ~FakeService() override { f_->calls.push_back("close service"); }
    Result<ServiceStatus> Query() override {
      if (Error err = f_->Call("query")) return Fail(err);
      return f_->Status();
    }
    Result<ServiceStatus> Stop() override {
      if (Error err = f_->Call("stop")) return Fail(err);
      return f_->DoStop();
    }
    Error Start() override {
      if (Error err = f_->Call("start")) return err;
      return f_->DoStart();
    }
    // Only the stop control and queries; configuration is not kept.
    Result<ServiceStatus> Control(uint32_t code) override {
      if (code == kServiceControlStop) return Stop();
      if (code == kServiceControlInterrogate) return Query();
      return Fail(Error::New("The requested control is not valid for this service."));
    }
    Result<ServiceConfig> Config() override { return ServiceConfig{.name = f_->name}; }
    Error SetDescription(const std::string&) override { return {}; }
    Error SetDelayedStart(bool) override { return {}; }
    Error SetFailureActions(const std::vector<ServiceFailureAction>&, uint32_t) override {
      return {};
    }
    Error Delete() override { return Error::New("deleting is not part of this fake"); }

   private:
    std::shared_ptr<FakeServiceControl> f_;
  };

  class FakeManager : public ServiceManager {
   public:
    explicit FakeManager(std::shared_ptr<FakeServiceControl> f) : f_(std::move(f)) {}
    ~FakeManager() override { f_->calls.push_back("close manager"); }
    Result<std::unique_ptr<Service>> Create(const ServiceConfig&) override {
      return Fail(Error::New("creating is not part of this fake"));
    }
    Result<std::unique_ptr<Service>> Open(const std::string& n, uint32_t) override {
      if (Error err = f_->Call("open", " " + n)) return Fail(err);
      if (n != f_->name) return Fail(Error::New("The specified service does not exist."));
      return std::unique_ptr<Service>(new FakeService(f_));
    }

   private:
    std::shared_ptr<FakeServiceControl> f_;
  };

  Result<std::unique_ptr<ServiceManager>> Connect() {
    if (Error err = Call("connect")) return Fail(err);
    return std::unique_ptr<ServiceManager>(new FakeManager(shared_from_this()));
  }

  Error Call(const std::string& op, const std::string& detail = "") {
    calls.push_back(op + detail);
    if (hook) hook(op + detail);
    Advance();
    if (auto it = fail.find(op); it != fail.end()) return it->second;
    return {};
  }

  // Moves the state to where the clock says it is by now.
  void Advance() {
    const Clock::time_point now = Now();
    if (pending_until_ && now >= *pending_until_) {
      const Clock::time_point at = *pending_until_;
      pending_until_.reset();
      if (state == ServiceState::kStopPending) {
        state = ServiceState::kStopped;
      } else if (state == ServiceState::kStartPending && start_fails_with) {
        state = ServiceState::kStopped;
        exit_code = *start_fails_with;
      } else if (state == ServiceState::kStartPending) {
        state = ServiceState::kRunning;
        if (stops_after) stop_at_ = at + stops_after->first;
      }
    }
    if (state == ServiceState::kRunning && stop_at_ && now >= *stop_at_) {
      state = ServiceState::kStopped;
      exit_code = stops_after->second;
      stop_at_.reset();
    }
  }

  ServiceStatus Status() const { return {state, exit_code}; }

  Result<ServiceStatus> DoStop() {
    if (state != ServiceState::kRunning && state != ServiceState::kStartPending) {
      return Fail(Error::New("The service has not been started."));
    }
    stop_at_.reset();
    state = ServiceState::kStopPending;
    pending_until_.reset();
    if (!stop_hangs) pending_until_ = Now() + stop_takes;
    Advance();
    return Status();
  }

  Error DoStart() {
    if (state != ServiceState::kStopped) {
      return Error::New("An instance of the service is already running.");
    }
    state = ServiceState::kStartPending;
    exit_code = 0;
    pending_until_ = Now() + start_takes;
    return {};
  }

  std::optional<Clock::time_point> pending_until_;
  std::optional<Clock::time_point> stop_at_;
};

}  // namespace vellbrim::platform
