/*
 * Tests target labels and run contexts with and without a live reporter. The plain test clears
 * liveReporter itself, while the ManagerCancelTest cases use the fixture's reporter and fake
 * manager to carry a cancel request to the run's context.
 */
#include "cmd/vellbrim/service_runctx.h"

#include <chrono>

#include <gtest/gtest.h>

#include "agent/observer.h"
#include "cmd/vellbrim/live_reporter.h"
#include "cmd/vellbrim/service_runctx_test.h"

namespace vellbrim::cli {
namespace {

using namespace std::chrono_literals;

TEST(DescribeTargets, BlankIsPBSAndNamesStayAsWritten) {
  EXPECT_EQ(describeTargets({"", "Offsite", "  ", " nas "}),
            (std::vector<std::string>{"PBS", "Offsite", "PBS", " nas "}));
  EXPECT_TRUE(describeTargets({}).empty());
}

TEST(RunContext, WithoutReporterTheContextIsUnchanged) {
  liveReporter.store(nullptr);
  auto [parent, cancel] = WithCancel(Context::Background());
  // Comparing this pointer later shows that the values of ctx stay reachable through the returned
  // contexts.
  auto marker = std::make_shared<int>(7);
  Context ctx = WithValue(parent, marker);

  Context observed = withObserver(ctx);
  EXPECT_EQ(observed.Value<int>(), marker);
  EXPECT_EQ(observed.Value<agent::Observer>(), nullptr);

  auto [run, stop] = observeRun(ctx, Logger());
  stop();  // does nothing: the run context is ctx itself
  EXPECT_FALSE(run.Done());
  // Cancelling the parent after stop must still end the run, with the parent's own cause.
  cancel(Error::New("parent gone"));
  EXPECT_TRUE(run.Done());
  EXPECT_EQ(run.Cause().Message(), "parent gone");
  EXPECT_EQ(run.Value<int>(), marker);
}

TEST_F(ManagerCancelTest, ReporterObservesAndManagerCancelEndsTheRun) {
  auto [run, stop] = observeRun(Context::Background(), Logger());
  EXPECT_EQ(agent::ObserverFrom(run).get(), static_cast<agent::Observer*>(reporter_.get()));
  EXPECT_FALSE(run.Done());

  RequestCancel();
  // The fixture polls every 10 ms, so the 10 s are only an upper bound.
  ASSERT_TRUE(run.WaitUntil(Clock::now() + 10s));
  EXPECT_TRUE(Is(run.Cause(), cancelwatch::ErrManagerCancel));
  // Classified before stop is called, as cancellableRun requires.
  EXPECT_EQ(cancelwatch::Outcome(run, Error::New("upload cut")).Message(),
            "cancelled at the manager's request; the run stopped at: upload cut");
  stop();
  // The stop clears the request, so the next run starts unaffected.
  EXPECT_FALSE(reporter_->Cancelled());
}

TEST_F(ManagerCancelTest, StopEndsTheWatchWithoutACause) {
  auto [run, stop] = cancellableRun(Context::Background(), Logger());
  stop();
  // No cancel was requested, so neither the cause nor LateCancel may mistake a plain stop for one.
  EXPECT_FALSE(Is(run.Cause(), cancelwatch::ErrManagerCancel));
  EXPECT_FALSE(cancelwatch::LateCancel(run, Error{}));
}

}  // namespace
}  // namespace vellbrim::cli
