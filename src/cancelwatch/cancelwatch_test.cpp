/*
 * Exercises a watched run and its report contexts with real threads and short real timers. The
 * tests build small context trees, cancel a parent or set the reporter's flag, and check which
 * contexts ended and with what cause. Waits for an end allow five seconds but return as soon as it
 * comes. With a reporter, stopping a watch also cancels its run, so what a live run shows is
 * checked before stop is called.
 */
#include "cancelwatch/cancelwatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace vellbrim::cancelwatch {
namespace {

using namespace std::chrono_literals;

// The poller thread reads flag while a test thread writes it, hence the atomics. clears counts the
// resets: one from Watch before polling begins and one from the first stop, so a stopped run shows
// 2.
class FlagReporter : public Reporter {
 public:
  bool Cancelled() override { return flag.load(); }
  void ClearCancel() override {
    flag.store(false);
    clears.fetch_add(1);
  }
  std::atomic<bool> flag{false};
  std::atomic<int> clears{0};
};

const Error kRunFailed = Error::Sentinel("write chunk: broken pipe");

// Waits up to a generous bound so that a loaded machine does not fail the
// test; the bounds the code promises are checked with Elapsed.
bool EndsWithin(const Context& ctx, Duration d) { return ctx.WaitUntil(Clock::now() + d); }

TEST(Watch, WithoutReporterKeepsTheCallersContext) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [run, stop] = Watch(parent, nullptr, 1ms);
  stop();
  EXPECT_FALSE(run.Done());
  cancel_parent(Error{});
  EXPECT_TRUE(run.Done());
  // No Watch stored a service here, so ServiceStop hands back the background context itself.
  EXPECT_FALSE(ServiceStop(Context::Background()).Done());
}

TEST(Watch, FlagSetBeforeTheRunIsClearedAndCancelsNothing) {
  auto rep = std::make_shared<FlagReporter>();
  rep->flag = true;
  auto [run, stop] = Watch(Context::Background(), rep, 2ms);
  // Thirty milliseconds cover many 2 ms polls, so a flag that survived the start would have
  // cancelled run by now.
  EXPECT_FALSE(EndsWithin(run, 30ms));
  stop();
  EXPECT_EQ(rep->clears.load(), 2);
}

TEST(Watch, FlagSetMidRunCancelsWithTheManagersCause) {
  auto rep = std::make_shared<FlagReporter>();
  auto capture = std::make_shared<CaptureHandler>();
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [run, stop] = Watch(parent, rep, 5ms, Logger(capture));
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(run.Done());
  rep->flag = true;
  ASSERT_TRUE(EndsWithin(run, 5s));
  EXPECT_TRUE(Is(run.Cause(), ErrManagerCancel));
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(ServiceStop(run).Done());
  // The poller logs before it cancels, so the line is already captured once run is seen to end.
  EXPECT_NE(capture->Text().find("level=WARN msg=\"cancelling this run at the manager's request\""),
            std::string::npos)
      << capture->Text();

  Error out = Outcome(run, kRunFailed.Wrap("upload"));
  EXPECT_EQ(out.Message(),
            "cancelled at the manager's request; the run stopped at: upload: write chunk: broken "
            "pipe");
  EXPECT_TRUE(Is(out, ErrManagerCancel));
  EXPECT_TRUE(Is(out, ErrCanceled));
  EXPECT_FALSE(Is(out, kRunFailed));
  // LateCancel needs an empty error: the same cancelled run counts as late only if its work
  // succeeded, and Outcome leaves that success alone.
  EXPECT_FALSE(LateCancel(run, out));
  EXPECT_TRUE(LateCancel(run, Error{}));
  EXPECT_FALSE(Outcome(run, Error{}));

  stop();
  // A stop after the poller's cancel keeps its cause and clears the flag.
  EXPECT_TRUE(Is(run.Cause(), ErrManagerCancel));
  EXPECT_FALSE(rep->flag.load());
}

TEST(Watch, ServiceStopIsWordedApartFromTheManagersCancel) {
  auto rep = std::make_shared<FlagReporter>();
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [run, stop] = Watch(parent, rep, 5ms);
  Context service = ServiceStop(run);
  EXPECT_FALSE(service.Done());
  cancel_parent(Error{});
  EXPECT_TRUE(run.Done());
  EXPECT_TRUE(service.Done());
  Error out = Outcome(run, kRunFailed);
  EXPECT_EQ(out.Message(),
            "stopped because the service is shutting down; the run stopped at: write chunk: broken "
            "pipe");
  EXPECT_TRUE(Is(out, ErrCanceled));
  EXPECT_FALSE(Is(out, ErrManagerCancel));
  EXPECT_FALSE(LateCancel(run, Error{}));
  stop();
}

TEST(Watch, RunningRunIsNotReworded) {
  auto [run, stop] = Watch(Context::Background(), std::make_shared<FlagReporter>(), 5ms);
  Error out = Outcome(run, kRunFailed);
  EXPECT_TRUE(Is(out, kRunFailed));
  EXPECT_EQ(out.Message(), kRunFailed.Message());
  stop();
  // The stop cancels without a cause: a later Outcome would read a service stop.
  EXPECT_TRUE(run.Done());
  // An empty error passed to cancel leaves ErrCanceled as the cause.
  EXPECT_TRUE(Is(run.Cause(), ErrCanceled));
  EXPECT_FALSE(Is(run.Cause(), ErrManagerCancel));
}

TEST(Watch, StopsFromManyThreadsActOnce) {
  auto rep = std::make_shared<FlagReporter>();
  auto [run, stop] = Watch(Context::Background(), rep, 1ms);
  {
    std::jthread a([&] { stop(); });
    std::jthread b([&] { stop(); });
    // The flag may or may not be polled before a stop wins, so the cause is not fixed and goes
    // unchecked. The losing stop returns without waiting for the winner; the end of this block
    // joins both threads before the clears are counted.
    rep->flag = true;
  }
  stop();
  EXPECT_TRUE(run.Done());
  EXPECT_EQ(rep->clears.load(), 2);
}

TEST(ReportBudget, CancelledRunStillGetsItsBudget) {
  auto [run, cancel_run] = WithCancel(Context::Background());
  cancel_run(ErrManagerCancel);
  // run has ended already, but it is no report context, so its cancellation is stripped before the
  // deadline is set.
  auto [budget, stop] = ReportBudget(run, 60s);
  EXPECT_FALSE(budget.Done());
  auto deadline = budget.Deadline();
  ASSERT_TRUE(deadline);
  EXPECT_GT(*deadline, Clock::now() + 59s);
  EXPECT_LE(*deadline, Clock::now() + 60s);
  stop();
  EXPECT_TRUE(budget.Done());
}

TEST(ReportBudget, NeverOutlivesTheRunsDeadline) {
  auto [run, cancel_run] = WithTimeout(Context::Background(), 5s);
  auto [budget, stop] = ReportBudget(run, 60s);
  ASSERT_TRUE(budget.Deadline());
  EXPECT_EQ(*budget.Deadline(), *run.Deadline());
  stop();
  cancel_run(Error{});

  auto [short_run, cancel_short] = WithTimeout(Context::Background(), 20ms);
  auto [b2, stop2] = ReportBudget(short_run, 60s);
  cancel_short(Error{});  // the run's own cancel does not end the budget
  EXPECT_FALSE(b2.Done());
  // The 20 ms deadline was copied into the budget, so it still ends b2 after short_run is
  // cancelled, and with the deadline's error.
  EXPECT_TRUE(EndsWithin(b2, 5s));
  EXPECT_TRUE(Is(b2.Err(), ErrDeadlineExceeded));
  stop2();
}

TEST(ReportBudget, EndsWithAReportContextWhoseServiceStopped) {
  auto [service, stop_service] = WithCancel(Context::Background());
  auto [report, cancel_report] = reportContext(service, 60s, 20ms);
  // A report context is used as the parent itself, with its cancellation kept, so the 20 ms grace
  // also ends the budget.
  auto [budget, stop] = ReportBudget(report, 60s);
  stop_service(Error{});
  EXPECT_FALSE(budget.Done());
  EXPECT_TRUE(EndsWithin(budget, 5s));
  EXPECT_TRUE(report.Done());
  stop();
  cancel_report();
}

TEST(ReportContext, EndsAGraceAfterItsServiceStops) {
  auto [service, stop_service] = WithCancel(Context::Background());
  auto [report, cancel] = reportContext(service, 60s, 50ms);
  EXPECT_TRUE(IsReportContext(report));
  EXPECT_FALSE(IsReportContext(service));
  // Taken before the stop, so the time measured cannot come out shorter than the grace itself.
  auto stopped_at = Clock::now();
  stop_service(Error{});
  EXPECT_FALSE(report.Done());
  ASSERT_TRUE(EndsWithin(report, 5s));
  EXPECT_GE(Clock::now() - stopped_at, 50ms);
  EXPECT_FALSE(Is(report.Err(), ErrDeadlineExceeded));
  cancel();
}

TEST(ReportContext, CancelOrTimeoutComesFirst) {
  {
    auto [service, stop_service] = WithCancel(Context::Background());
    auto [report, cancel] = reportContext(service, 60s, 50ms);
    stop_service(Error{});
    cancel();
    cancel();
    EXPECT_TRUE(report.Done());
    EXPECT_FALSE(Is(report.Err(), ErrDeadlineExceeded));
  }
  {
    auto [service, stop_service] = WithCancel(Context::Background());
    auto [report, cancel] = reportContext(service, 20ms, 10s);
    ASSERT_TRUE(EndsWithin(report, 5s));
    EXPECT_TRUE(Is(report.Err(), ErrDeadlineExceeded));
    EXPECT_FALSE(service.Done());
    stop_service(Error{});
    cancel();
  }
  {
    // A service that stopped already starts the grace at once.
    auto [service, stop_service] = WithCancel(Context::Background());
    stop_service(Error{});
    // A timeout of 0 becomes 120 s. The 10 s grace runs in a timer context of its own, so the
    // report's deadline still lies more than 110 s ahead.
    auto [report, cancel] = ReportContext(service, 0s);
    EXPECT_FALSE(report.Done());
    ASSERT_TRUE(report.Deadline());
    EXPECT_GT(*report.Deadline(), Clock::now() + 110s);
    cancel();
    EXPECT_TRUE(report.Done());
  }
}

TEST(ReportContext, KeepsTheServicesValues) {
  auto [service, stop_service] = WithCancel(Context::Background());
  auto [run, stop_watch] = Watch(service, std::make_shared<FlagReporter>(), 5ms);
  // run takes the place of the service here, so stop_watch only starts the 10 s grace and the
  // report is still open right after it. The stored values lead past run to the real service,
  // which is why ServiceStop stays open until stop_service.
  auto [report, cancel] = ReportContext(run, 1s);
  stop_watch();
  EXPECT_FALSE(report.Done());
  EXPECT_FALSE(ServiceStop(report).Done());
  stop_service(Error{});
  EXPECT_TRUE(ServiceStop(report).Done());
  cancel();
}

}  // namespace
}  // namespace vellbrim::cancelwatch
