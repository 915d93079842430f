/*
 * Exercises trees of contexts: how an end and its cause travel from parent to child, how deadlines
 * combine, which values a child sees, and when OnDone callbacks run. Passing ErrTestStop as the
 * cause lets a test tell Cause() from Err(), which stays ErrCanceled. Tests that wait for an
 * expiry use 5 ms, and limits that must not be reached are an hour or more.
 */
#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace vellbrim {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

const Error ErrTestStop = Error::Sentinel("test stop");

struct Label {
  std::string text;
};

// The tree is root > child > grandchild > valued, with sibling beside child. Cancelling in the
// middle shows in one call that the end spreads down but neither up nor sideways.
TEST(Context, CancelReachesChildrenAndGrandchildrenNotParent) {
  auto [root, cancel_root] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(root);
  auto [grandchild, cancel_grandchild] = WithTimeout(child, hours(1));
  // Has no cancel function of its own, so it can end only through grandchild.
  Context valued = WithValue(grandchild, std::make_shared<Label>(Label{"x"}));
  auto [sibling, cancel_sibling] = WithCancel(root);

  cancel_child(ErrTestStop);
  EXPECT_FALSE(root.Done());
  EXPECT_FALSE(sibling.Done());
  for (const Context& c : {child, grandchild, valued}) {
    EXPECT_TRUE(c.Done());
    EXPECT_TRUE(Is(c.Err(), ErrCanceled));
    EXPECT_TRUE(Is(c.Cause(), ErrTestStop));
  }

  // This reaches child a second time, now through its parent, and must leave it as it was.
  cancel_root({});
  EXPECT_TRUE(Is(sibling.Err(), ErrCanceled));
  // The child keeps the cause it ended with first.
  EXPECT_TRUE(Is(child.Cause(), ErrTestStop));
}

// cancel_child is never called, so the cause seen here can only have been taken over from root
// when the child was made.
TEST(Context, ChildOfEndedParentStartsEnded) {
  auto [root, cancel] = WithCancel(Context::Background());
  cancel(ErrTestStop);
  auto [child, cancel_child] = WithCancel(root);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(Is(child.Cause(), ErrTestStop));
}

TEST(Context, CausesAndErrors) {
  struct Case {
    const char* name;
    Error cause;
    Error want_cause;
  };
  // Its message is "stop backup: test stop"; Is still finds ErrTestStop underneath.
  const Error custom = ErrTestStop.Wrap("stop backup");
  for (const Case& c : std::vector<Case>{{"no cause", Error(), ErrCanceled}, {"custom cause", custom, custom}}) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = WithCancel(Context::Background());
    EXPECT_FALSE(ctx.Err());
    EXPECT_FALSE(ctx.Cause());
    cancel(c.cause);
    cancel(Error::New("later"));  // only the first call counts
    EXPECT_TRUE(Is(ctx.Err(), ErrCanceled));
    EXPECT_TRUE(Is(ctx.Cause(), c.want_cause));
    // Is alone would also accept a cause wrapped once more, so the text is compared to show it
    // came through unchanged.
    EXPECT_EQ(ctx.Cause().Message(), c.want_cause.Message());
  }
}

// The parent gets a deadline so that its loss shows: detached must drop both the cancellation and
// the time limit while keeping the Label.
TEST(Context, WithoutCancelSurvivesParentAndKeepsValues) {
  auto [parent, cancel] = WithTimeout(Context::Background(), hours(1));
  Context valued = WithValue(parent, std::make_shared<Label>(Label{"run-7"}));
  Context detached = WithoutCancel(valued);
  // A fresh cancellable scope below the detached one. It ends on its own, and its value lookup has
  // to climb past itself to reach the Label.
  auto [budget, cancel_budget] = WithCancel(detached);

  cancel({});
  EXPECT_TRUE(valued.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(detached.Deadline().has_value());
  EXPECT_FALSE(budget.Done());
  ASSERT_NE(detached.Value<Label>(), nullptr);
  EXPECT_EQ(budget.Value<Label>()->text, "run-7");

  cancel_budget({});
  EXPECT_TRUE(budget.Done());
  EXPECT_FALSE(detached.Done());
}

TEST(Context, ValuesNearestWins) {
  Context a = WithValue(Context::Background(), std::make_shared<Label>(Label{"outer"}));
  auto [b, cancel] = WithCancel(a);
  // Two Labels now lie on the path from c, with b between them. The lookup must stop at the nearer
  // one, while b still sees "outer".
  Context c = WithValue(b, std::make_shared<Label>(Label{"inner"}));
  EXPECT_EQ(b.Value<Label>()->text, "outer");
  EXPECT_EQ(c.Value<Label>()->text, "inner");
  EXPECT_EQ(Context::Background().Value<Label>(), nullptr);
  cancel({});
  EXPECT_TRUE(c.Done());
}

// cancel is never called, so only the timer can end the context and release Wait.
TEST(Context, TimeoutFires) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), milliseconds(5));
  ctx.Wait();
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  EXPECT_TRUE(Is(ctx.Cause(), ErrDeadlineExceeded));
}

TEST(Context, DeadlineInThePastEndsAtOnce) {
  auto [ctx, cancel] = WithDeadline(Context::Background(), Clock::now() - hours(1));
  // There is no Wait before this check: the context must have ended by the time WithDeadline
  // returns.
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
}

// Tries both orders. A child asking for more time than its parent gets the parent's deadline, and
// a child asking for less keeps its own and ends alone.
TEST(Context, ChildDeadlineCappedByParent) {
  auto [parent, cancel_parent] = WithTimeout(Context::Background(), milliseconds(5));
  auto [child, cancel_child] = WithTimeout(parent, hours(1));
  ASSERT_TRUE(child.Deadline().has_value());
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  child.Wait();
  EXPECT_TRUE(Is(child.Err(), ErrDeadlineExceeded));

  auto [outer, cancel_outer] = WithTimeout(Context::Background(), hours(1));
  auto [inner, cancel_inner] = WithTimeout(outer, milliseconds(5));
  EXPECT_LT(*inner.Deadline(), *outer.Deadline());
  inner.Wait();
  EXPECT_TRUE(Is(inner.Err(), ErrDeadlineExceeded));
  EXPECT_FALSE(outer.Done());
}

TEST(Context, DeadlinesStillFireAmongManyDroppedTimers) {
  // Timers of dropped contexts are swept while the timer thread waits on
  // one of them; a later deadline must still fire.
  { auto dropped = WithTimeout(Context::Background(), hours(1)); }
  // These deadlines all lie after the one-hour timer above, so the 5 ms one created last is the
  // earliest of the 3002.
  for (int i = 0; i < 3000; ++i) {
    auto dropped = WithTimeout(Context::Background(), hours(2));
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(), milliseconds(5));
  ctx.Wait();
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
}

TEST(Context, OnDoneRunsOnce) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> calls = 0;
  DoneRegistration reg = ctx.OnDone([&] { ++calls; });
  std::vector<std::jthread> cancellers;
  for (int i = 0; i < 4; ++i) cancellers.emplace_back([&] { cancel({}); });
  // Destroying the jthreads joins them, so all four cancel calls have returned before the counter
  // is read.
  cancellers.clear();
  EXPECT_EQ(calls, 1);

  int late = 0;
  DoneRegistration late_reg = ctx.OnDone([&] { ++late; });
  EXPECT_EQ(late, 1);  // already ended: runs at once
}

TEST(Context, OnDoneOnBackgroundNeverRuns) {
  bool ran = false;
  DoneRegistration reg = Context::Background().OnDone([&] { ran = true; });
  EXPECT_FALSE(ran);
}

TEST(Context, StoppedRegistrationDoesNotRun) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int stopped = 0;
  int dropped = 0;
  int kept = 0;
  DoneRegistration a = ctx.OnDone([&] { ++stopped; });
  { DoneRegistration b = ctx.OnDone([&] { ++dropped; }); }
  // The control case: it proves that cancel did run callbacks, so the two zero counts mean
  // something.
  DoneRegistration c = ctx.OnDone([&] { ++kept; });
  a.Stop();
  cancel({});
  EXPECT_EQ(stopped, 0);
  EXPECT_EQ(dropped, 0);
  EXPECT_EQ(kept, 1);
}

// Relies on callbacks running in the order they were registered; in the reverse order second would
// have run before first could stop it.
TEST(Context, CallbackCanStopALaterRegistration) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int second_calls = 0;
  // Declared empty because the first callback captures it by reference; it is filled in before
  // cancel runs.
  DoneRegistration second;
  DoneRegistration first = ctx.OnDone([&] { second.Stop(); });
  second = ctx.OnDone([&] { ++second_calls; });
  cancel({});
  EXPECT_EQ(second_calls, 0);
}

TEST(Context, SleepReturnsEarlyOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto slept = std::async(std::launch::async, [ctx = ctx] { return Sleep(ctx, hours(1)); });
  // The cancel may land before Sleep has begun or while it waits; either way the result must be
  // ErrCanceled.
  cancel(ErrTestStop);
  Error err = slept.get();
  EXPECT_TRUE(Is(err, ErrCanceled));

  EXPECT_FALSE(Sleep(Context::Background(), milliseconds(1)));
  auto [short_ctx, cancel_short] = WithTimeout(Context::Background(), milliseconds(5));
  EXPECT_TRUE(Is(Sleep(short_ctx, hours(1)), ErrDeadlineExceeded));
}

}  // namespace
}  // namespace vellbrim
