/*
 * Exercises the run queue as its submitters and its single worker use it. Submit answers Started,
 * Queued or AlreadyQueued, Next hands the worker a run, and Finish must follow before Next gives
 * out another. Busy covers the whole span from the first accepted Submit to the last Finish. The
 * early tests walk these steps on one thread; the last one puts a worker against four submitters
 * and compares counts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runqueue/queue.h"

namespace vellbrim::runqueue {
namespace {

// Builds a run that succeeds at once, since an empty Error means success. In these tests the key
// alone decides what Submit answers.
Run run(std::string key) {
  return Run{key, "run " + key, [](Context) { return Error{}; }};
}

TEST(RunQueueTest, OutcomesAndKeys) {
  auto q = New();
  EXPECT_FALSE(q->Busy());
  EXPECT_EQ(q->Submit(run("job:a")), Outcome::Started);
  EXPECT_TRUE(q->Busy());
  EXPECT_EQ(q->Submit(run("job:b")), Outcome::Queued);
  EXPECT_EQ(q->Submit(run("job:b")), Outcome::AlreadyQueued);

  auto [a, ok] = q->Next(Context::Background());
  ASSERT_TRUE(ok);
  EXPECT_EQ(a.Key, "job:a");
  // The running run's key may wait once more behind it; a third is dropped.
  EXPECT_EQ(q->Submit(run("job:a")), Outcome::Queued);
  EXPECT_EQ(q->Submit(run("job:a")), Outcome::AlreadyQueued);

  // Nothing is handed out before Finish.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(50));
  // Two runs are waiting here, yet Next gives up after the 50 ms because job:a has been handed out
  // and not finished.
  EXPECT_FALSE(q->Next(ctx).second);
  cancel(Error{});

  std::vector<std::string> order;
  for (int i = 0; i < 2; i++) {
    q->Finish();
    // Finish with runs still waiting leaves the queue busy, so there is no idle gap between one
    // run and the next.
    EXPECT_TRUE(q->Busy());
    auto [r, got] = q->Next(Context::Background());
    ASSERT_TRUE(got);
    order.push_back(r.Key);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"job:b", "job:a"}));
  EXPECT_TRUE(q->Busy());
  q->Finish();
  EXPECT_FALSE(q->Busy());
}

TEST(RunQueueTest, NextStopsAtOnceOnAnEndedContext) {
  auto q = New();
  ASSERT_EQ(q->Submit(run("schedule:flat")), Outcome::Started);
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel(Error{});
  // A run is ready to be taken, but the ended context wins. Busy stays true below because the
  // refused Next did not use up that run.
  EXPECT_FALSE(q->Next(ctx).second);
  EXPECT_TRUE(q->Busy());
}

// At a stop the waiting runs are taken out in order; the running one stays,
// and a key drained may wait again.
TEST(RunQueueTest, DrainTakesTheWaitingRuns) {
  auto q = New();
  ASSERT_EQ(q->Submit(run("job:a")), Outcome::Started);
  ASSERT_TRUE(q->Next(Context::Background()).second);
  ASSERT_EQ(q->Submit(run("job:b")), Outcome::Queued);
  ASSERT_EQ(q->Submit(run("filejob:c")), Outcome::Queued);
  std::vector<std::string> keys;
  for (const runqueue::Run& r : q->Drain()) keys.push_back(r.Key);
  EXPECT_EQ(keys, (std::vector<std::string>{"job:b", "filejob:c"}));
  EXPECT_TRUE(q->Busy());
  EXPECT_TRUE(q->Drain().empty());
  EXPECT_EQ(q->Submit(run("job:b")), Outcome::Queued);
  q->Finish();
}

TEST(RunQueueTest, UpdateHeldByRunOrMarker) {
  EXPECT_FALSE(UpdateHeld(false, false));
  EXPECT_TRUE(UpdateHeld(true, false));
  EXPECT_TRUE(UpdateHeld(false, true));
}

// One worker and several submitters: every accepted run is carried out once
// and the worker never sleeps through a wake.
TEST(RunQueueTest, WorkerLosesNoRunUnderConcurrentSubmitters) {
  auto q = New();
  constexpr int kSubmitters = 4, kEach = 200;
  std::atomic<int> accepted{0}, done{0};
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread worker([&] {
    for (;;) {
      auto [r, ok] = q->Next(ctx);
      if (!ok) return;
      EXPECT_FALSE(r.Do(ctx));
      q->Finish();
    }
  });
  {
    // The submitters' jthreads join at the end of this scope, so accepted has its final value
    // before the polling below starts.
    std::vector<std::jthread> submitters;
    for (int s = 0; s < kSubmitters; s++) {
      submitters.emplace_back([&, s] {
        for (int i = 0; i < kEach; i++) {
          // With i % 3 each submitter cycles through three keys over 200 submissions, so repeats
          // can meet a waiting run of the same key and be dropped.
          runqueue::Run r{"k" + std::to_string(s) + ":" + std::to_string(i % 3), "", [&](Context) {
                            done++;
                            return Error{};
                          }};
          if (q->Submit(std::move(r)) != Outcome::AlreadyQueued) accepted++;
        }
      });
    }
  }
  // Waits for the worker to catch up, with about 10 s (2000 times 5 ms) as the limit, so a lost
  // run fails the comparison instead of hanging the test.
  for (int i = 0; i < 2000 && done.load() != accepted.load(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(done.load(), accepted.load());
  // The worker leaves its loop only when Next returns false. Without this cancel, the jthread's
  // destructor would wait forever on a worker blocked in Next.
  cancel(Error{});
}

}  // namespace
}  // namespace vellbrim::runqueue
