#include "cancelwatch/cancelwatch.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/thread_start.h"

namespace vellbrim::cancelwatch {
namespace {

// The values Watch and reportContext leave in a context; private types, so
// that no other code can set or read them.
struct serviceStopKey {
  Context service;
};
struct reportContextKey {
  bool value = false;
};

// The outcome of a cut-short run. Its chain offers exactly causes; the run's
// own error is in the text only, so that its sentinels are not mistaken for
// the reason the run stopped.
Error stoppedError(std::string_view lead, const Error& inner, std::vector<Error> causes) {
  return Error::WithCause(std::string(lead) + "; the run stopped at: " + inner.Message(),
                          Join(std::move(causes)));
}

// What the poller and the run context's end share: the poller waits on cv
// until its stop is requested, the run context ends or the interval passes.
struct pollSignal {
  std::mutex mu;
  std::condition_variable_any cv;
  bool run_done = false;
};

struct watchState {
  std::atomic<bool> stopped{false};
  std::jthread poller;
  DoneRegistration run_end;
};

void poll(std::stop_token st, const std::shared_ptr<pollSignal>& sig, Reporter& rep, Duration every,
          const CancelFunc& cancel, const Logger& log) {
  std::unique_lock lock(sig->mu);
  for (;;) {
    if (sig->cv.wait_for(lock, st, every, [&] { return sig->run_done; })) return;
    if (st.stop_requested()) return;
    lock.unlock();
    bool cancelled = rep.Cancelled();
    if (cancelled) {
      log.Warn("cancelling this run at the manager's request");
      cancel(ErrManagerCancel);
      return;
    }
    lock.lock();
  }
}

}  // namespace

std::pair<Context, StopFunc> Watch(const Context& c, std::shared_ptr<Reporter> rep,
                                   Duration interval, Logger log) {
  Context c1 = WithValue(c, std::make_shared<serviceStopKey>(serviceStopKey{c}));
  if (!rep) return {c1, [] {}};
  rep->ClearCancel();
  auto [run, cancel] = WithCancel(c1);
  Duration every = interval > Duration::zero() ? interval : DefaultInterval;

  auto sig = std::make_shared<pollSignal>();
  auto state = std::make_shared<watchState>();
  state->run_end = run.OnDone([sig] {
    std::lock_guard lock(sig->mu);
    sig->run_done = true;
    sig->cv.notify_all();
  });
  auto poller = StartThread("start the manager-cancel poller",
                            [sig, rep, every, cancel, log](std::stop_token st) {
                              poll(st, sig, *rep, every, cancel, log);
                            });
  if (poller) {
    state->poller = std::move(*poller);
  } else {
    // Without its poller the run goes on; only the manager's cancel is lost.
    log.Warn("cannot watch for the manager's cancel", {{"err", poller.error()}});
  }

  StopFunc stop = [state, rep, cancel] {
    if (state->stopped.exchange(true)) return;
    state->poller.request_stop();
    // The poller never calls stop, so this join never waits on itself.
    if (state->poller.joinable()) state->poller.join();
    state->run_end.Stop();
    cancel(Error{});
    rep->ClearCancel();
  };
  return {run, stop};
}

Context ServiceStop(const Context& ctx) {
  if (auto key = ctx.Value<serviceStopKey>()) return key->service;
  return ctx;
}

Error Outcome(const Context& ctx, const Error& err) {
  if (!err || !ctx.Done()) return err;
  if (Is(ctx.Cause(), ErrManagerCancel)) {
    return stoppedError(ErrManagerCancel.Message(), err, {ErrManagerCancel, ErrCanceled});
  }
  return stoppedError("stopped because the service is shutting down", err, {ErrCanceled});
}

bool LateCancel(const Context& ctx, const Error& err) {
  return !err && ctx.Done() && Is(ctx.Cause(), ErrManagerCancel);
}

std::pair<Context, StopFunc> ReportBudget(const Context& c, Duration d) {
  Context base = IsReportContext(c) ? c : WithoutCancel(c);
  Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(d);
  if (auto deadline = c.Deadline(); deadline && *deadline <= end) end = *deadline;
  auto [ctx, cancel] = WithDeadline(base, end);
  return {ctx, [cancel] { cancel(Error{}); }};
}

std::pair<Context, StopFunc> ReportContext(const Context& service, Duration timeout) {
  return reportContext(service, timeout, DefaultStopGrace);
}

namespace {

// Watches a report context's service without a thread: an OnDone on the
// service starts a grace timer context whose end cancels the report
// context. Dropping a registration waits for its running callback, and a
// callback may be waiting for mu, so registrations are made and dropped
// outside mu.
struct graceWatch {
  std::mutex mu;
  bool released = false;
  Duration grace{};
  CancelFunc cancel_report;
  DoneRegistration service_end;
  DoneRegistration report_end;
  std::optional<Context> timer;  // kept alive until released, or it never fires
  CancelFunc cancel_timer;
  DoneRegistration timer_end;

  // Ends the watch: every registration dropped, then the timer stopped, so
  // that stopping it never cancels the report.
  void Release() {
    DoneRegistration service, report, timer_reg;
    std::optional<Context> t;
    CancelFunc stop_timer;
    {
      std::lock_guard lock(mu);
      if (released) return;
      released = true;
      service = std::move(service_end);
      report = std::move(report_end);
      timer_reg = std::move(timer_end);
      t = std::move(timer);
      stop_timer = std::move(cancel_timer);
    }
    service.Stop();
    report.Stop();
    timer_reg.Stop();
    if (stop_timer) stop_timer(Error{});
  }

  void ServiceEnded(const std::shared_ptr<graceWatch>& self) {
    {
      std::lock_guard lock(mu);
      if (released) return;
    }
    auto [t, stop] = WithTimeout(Context::Background(), grace);
    std::weak_ptr<graceWatch> weak = self;
    DoneRegistration reg = t.OnDone([weak] {
      if (auto w = weak.lock()) w->cancel_report(Error{});
    });
    std::unique_lock lock(mu);
    if (released) {
      lock.unlock();
      reg.Stop();
      stop(Error{});
      return;
    }
    timer = t;
    cancel_timer = stop;
    timer_end = std::move(reg);
  }
};

}  // namespace

std::pair<Context, StopFunc> reportContext(const Context& service, Duration timeout,
                                           Duration grace) {
  if (timeout <= Duration::zero()) timeout = DefaultReportTimeout;
  if (grace <= Duration::zero()) grace = DefaultStopGrace;
  Context marked = WithValue(WithoutCancel(service),
                             std::make_shared<reportContextKey>(reportContextKey{true}));
  auto [report, cancel] = WithTimeout(marked, timeout);

  auto watch = std::make_shared<graceWatch>();
  watch->grace = grace;
  watch->cancel_report = cancel;
  std::weak_ptr<graceWatch> weak = watch;
  {
    DoneRegistration report_end = report.OnDone([weak] {
      if (auto w = weak.lock()) w->Release();
    });
    std::lock_guard lock(watch->mu);
    watch->report_end = std::move(report_end);
  }
  {
    DoneRegistration service_end = service.OnDone([weak] {
      if (auto w = weak.lock()) w->ServiceEnded(w);
    });
    std::unique_lock lock(watch->mu);
    if (!watch->released) watch->service_end = std::move(service_end);
  }
  return {report, [watch, cancel] {
            watch->Release();
            cancel(Error{});
          }};
}

bool IsReportContext(const Context& ctx) {
  auto key = ctx.Value<reportContextKey>();
  return key && key->value;
}

}  // namespace vellbrim::cancelwatch
