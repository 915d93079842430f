/*
 * Exercises channels, task groups, wakers and mailboxes with real threads, mostly by blocking a
 * call and then ending the wait from outside. The hour-long sleeps are not meant to elapse: they
 * return early only if cancellation reaches them, so a lost wake-up shows as a hanging test. Where
 * a thread is started and then woken, the wake may come before the thread has blocked, and the
 * expected result is the same either way.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/channel.h"
#include "core/context.h"
#include "core/mailbox.h"
#include "core/task_group.h"
#include "core/thread_start_test.h"

namespace vellbrim {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

const Error ErrTestFail = Error::Sentinel("task failed");

TEST(Channel, DeliversInOrderAndDrainsAfterClose) {
  // The capacity matches the three items sent before the close; the background context never ends,
  // so a fourth send on the open channel would block for good. The move-only item type shows that
  // values are moved through, not copied.
  Channel<std::unique_ptr<int>> ch(3);
  const Context bg = Context::Background();
  for (int i = 1; i <= 3; ++i) ASSERT_FALSE(ch.Send(bg, std::make_unique<int>(i)));
  ch.Close();
  ch.Close();
  EXPECT_TRUE(Is(ch.Send(bg, std::make_unique<int>(4)), ErrChannelClosed));
  for (int i = 1; i <= 3; ++i) {
    auto v = ch.Recv(bg);
    ASSERT_TRUE(v.has_value() && v->has_value());
    EXPECT_EQ(**v.value(), i);
  }
  // Reading past the end is repeatable: each further Recv gives an empty optional and no error.
  for (int i = 0; i < 2; ++i) {
    auto end = ch.Recv(bg);
    ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(end->has_value());
  }
}

// Send and Recv check the context before they look at the queue, so neither free room nor a
// waiting item lets them succeed. The last Recv finds item 1 still there, not consumed by the
// refused call.
TEST(Channel, EndedContextRefusesEvenWhenReady) {
  Channel<int> ch(2);
  ASSERT_FALSE(ch.Send(Context::Background(), 1));
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel({});
  EXPECT_TRUE(Is(ch.Send(ctx, 2), ErrCanceled));
  EXPECT_TRUE(Is(ch.Recv(ctx).error(), ErrCanceled));
  EXPECT_EQ(ch.Recv(Context::Background()).value(), 1);
}

// A sender blocked on a full channel, or a receiver on an empty one, is
// woken by each way the wait can end.
TEST(Channel, BlockedCallsWake) {
  enum class Op { kSend, kRecv };
  enum class Wake { kCancel, kDeadline, kClose };
  struct Case {
    const char* name;
    Op op;
    Wake wake;
    Error want;  // empty: a closed, drained channel (receive only)
  };
  const std::vector<Case> cases = {
      {"send/cancel", Op::kSend, Wake::kCancel, ErrCanceled},
      {"send/deadline", Op::kSend, Wake::kDeadline, ErrDeadlineExceeded},
      {"send/close", Op::kSend, Wake::kClose, ErrChannelClosed},
      {"recv/cancel", Op::kRecv, Wake::kCancel, ErrCanceled},
      {"recv/deadline", Op::kRecv, Wake::kDeadline, ErrDeadlineExceeded},
      {"recv/close", Op::kRecv, Wake::kClose, Error()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Channel<int> ch(1);
    // The filled single slot is what makes the send under test block; a receive blocks on the
    // channel as created.
    if (c.op == Op::kSend) {
      ASSERT_FALSE(ch.Send(Context::Background(), 0));
    }
    auto [ctx, cancel] = c.wake == Wake::kDeadline ? WithTimeout(Context::Background(), milliseconds(5))
                                                   : WithCancel(Context::Background());
    auto blocked = std::async(std::launch::async, [&, ctx = ctx]() -> Error {
      if (c.op == Op::kSend) return ch.Send(ctx, 1);
      auto r = ch.Recv(ctx);
      if (!r) return r.error();
      return r->has_value() ? Error::New("unexpected item") : Error();
    });
    // The deadline case needs no action here, as the 5 ms timeout ends the wait by itself.
    if (c.wake == Wake::kCancel) cancel({});
    if (c.wake == Wake::kClose) ch.Close();
    Error got = blocked.get();
    if (c.want) {
      EXPECT_TRUE(Is(got, c.want)) << got.Message();
    } else {
      EXPECT_FALSE(got) << got.Message();
    }
    if (c.op == Op::kSend) {
      // The refused item was not queued.
      ch.Close();
      EXPECT_EQ(ch.Recv(Context::Background()).value(), 0);
      EXPECT_FALSE(ch.Recv(Context::Background()).value().has_value());
    }
  }
}

TEST(Channel, PipelineDeliversEveryItemOnce) {
  constexpr int kWorkers = 4;
  constexpr int kItems = 20000;
  Channel<int> in(2 * kWorkers);
  Channel<int> out(2 * kWorkers);
  const Context bg = Context::Background();
  // Declared after the channels, so that the threads are joined before the channels they use are
  // destroyed.
  std::vector<std::jthread> threads;
  threads.emplace_back([&] {
    for (int i = 1; i <= kItems; ++i) ASSERT_FALSE(in.Send(bg, i));
    in.Close();
  });
  std::atomic<int> workers_left = kWorkers;
  for (int w = 0; w < kWorkers; ++w) {
    threads.emplace_back([&] {
      for (;;) {
        auto v = in.Recv(bg);
        ASSERT_TRUE(v.has_value());
        if (!v->has_value()) break;
        ASSERT_FALSE(out.Send(bg, **v * 2));
      }
      // Only the last worker to finish may close out. An earlier close would make the sends of the
      // workers still running fail with ErrChannelClosed.
      if (--workers_left == 0) out.Close();
    });
  }
  long long sum = 0;
  int count = 0;
  for (;;) {
    auto v = out.Recv(bg);
    ASSERT_TRUE(v.has_value());
    if (!v->has_value()) break;
    sum += **v;
    ++count;
  }
  // The count finds lost or repeated items; the sum also finds one item lost while another came
  // twice. Doubling 1 to 20000 adds up to 20000 * 20001 = 400020000.
  EXPECT_EQ(count, kItems);
  EXPECT_EQ(sum, 2LL * kItems * (kItems + 1) / 2);
}

// A thread that cannot be started has to count as a failed task: its error cancels the group's
// context, which wakes the first task from its sleep, and then comes out of Wait. The second
// task's own message must not appear.
TEST(TaskGroup, FailedStartIsTheGroupsError) {
  testing::FailThreadStart fail("start task", 2);
  TaskGroup g(Context::Background());
  std::atomic<bool> first_cancelled = false;
  g.Go([&](Context ctx) {
    first_cancelled = Is(Sleep(ctx, hours(1)), ErrCanceled);
    return Error();
  });
  g.Go([](Context) { return Error::New("never runs"); });
  EXPECT_EQ(g.Wait().Message(), "start task: Resource temporarily unavailable");
  EXPECT_TRUE(first_cancelled);
}

TEST(TaskGroup, FirstErrorStopsBlockedTasks) {
  Channel<int> empty(1);
  Channel<int> full(1);
  ASSERT_FALSE(full.Send(Context::Background(), 0));
  std::atomic<int> saw_cancel = 0;
  // Counts the tasks that ended through cancellation: the sleeper, the receiver on the empty
  // channel and the sender on the full one.
  auto counted = [&](Error e) {
    if (Is(e, ErrCanceled)) ++saw_cancel;
    return e;
  };
  Error first;
  Context group_ctx = Context::Background();
  {
    TaskGroup g(Context::Background());
    // A copy of the context, so that its error and cause can still be read after the group is
    // destroyed.
    group_ctx = g.ctx();
    g.Go([&](Context ctx) { return counted(Sleep(ctx, hours(1))); });
    g.Go([&](Context ctx) {
      auto r = empty.Recv(ctx);
      return counted(r ? Error::New("received") : r.error());
    });
    g.Go([&](Context ctx) { return counted(full.Send(ctx, 1)); });
    // Fails only once the context has ended, so its error is certain to come after the first one
    // and must not replace it.
    g.Go([&](Context ctx) {
      ctx.Wait();
      return Error::New("second failure");
    });
    g.Go([](Context) { return ErrTestFail.Wrap("upload chunk"); });
    first = g.Wait();
    // Wait has joined every task.
    EXPECT_EQ(saw_cancel, 3);
  }
  EXPECT_EQ(first.Message(), "upload chunk: task failed");
  // Cause keeps the error of the failing task, found by Is through the added "upload chunk" text,
  // while Err says only that the context was cancelled.
  EXPECT_TRUE(Is(group_ctx.Cause(), ErrTestFail));
  EXPECT_TRUE(Is(group_ctx.Err(), ErrCanceled));
}

TEST(TaskGroup, SuccessWaitsForAllAndEndsContext) {
  std::atomic<int> done = 0;
  TaskGroup g(Context::Background());
  for (int i = 0; i < 8; ++i) {
    g.Go([&](Context ctx) {
      if (ctx.Done()) return ctx.Err();
      ++done;
      return Error();
    });
  }
  EXPECT_FALSE(g.Wait());
  EXPECT_EQ(done, 8);
  // Wait ends the context after success too, so whatever still hangs on it is released.
  EXPECT_TRUE(g.ctx().Done());
}

// The inner task is added while the outer one is still running, so the group is not yet empty;
// Wait must cover both before it returns.
TEST(TaskGroup, TasksMayStartTasks) {
  std::atomic<int> done = 0;
  TaskGroup g(Context::Background());
  g.Go([&](Context) {
    g.Go([&](Context) {
      ++done;
      return Error();
    });
    ++done;
    return Error();
  });
  EXPECT_FALSE(g.Wait());
  EXPECT_EQ(done, 2);
}

TEST(TaskGroup, ParentCancelReachesTasks) {
  auto [parent, cancel] = WithCancel(Context::Background());
  TaskGroup g(parent);
  g.Go([](Context ctx) { return Sleep(ctx, hours(1)); });
  cancel({});
  EXPECT_TRUE(Is(g.Wait(), ErrCanceled));
}

// Wait is not called here. Without the cancel the block would last an hour, and without the join
// ended could still be false when it is checked.
TEST(TaskGroup, DestructorCancelsAndJoins) {
  std::atomic<bool> ended = false;
  {
    TaskGroup g(Context::Background());
    g.Go([&](Context ctx) {
      Error e = Sleep(ctx, hours(1));
      ended = true;
      return e;
    });
  }
  EXPECT_TRUE(ended);
}

// An exception leaving a thread's function would end the process through std::terminate, so the
// group has to catch it and turn it into an error.
TEST(TaskGroup, ExceptionBecomesError) {
  TaskGroup g(Context::Background());
  g.Go([](Context) -> Error { throw std::runtime_error("boom"); });
  EXPECT_EQ(g.Wait().Message(), "task: boom");
}

// The calls that never wait: a full or closed channel refuses a send, an
// empty one gives nothing, and a closed one drains before it reads as done.
TEST(Channel, NonBlockingCalls) {
  Channel<int> ch(1);
  EXPECT_FALSE(ch.TryRecv());
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_FALSE(ch.TrySend(2));
  EXPECT_TRUE(ch.HasItem());
  ch.Close();
  EXPECT_FALSE(ch.TrySend(3));
  // Closed but still holding item 1, so not drained until TryRecv takes it.
  EXPECT_FALSE(ch.Drained());
  EXPECT_EQ(ch.TryRecv(), 1);
  EXPECT_TRUE(ch.Drained());
}

// One task waiting over two channels wakes for a send or a close on either,
// for the end of its context, and at its deadline; a wake given while it was
// not waiting is kept for its next wait.
TEST(Waker, WakesForEverySource) {
  auto w = std::make_shared<Waker>();
  Channel<int> a(1), b(1);
  a.Watch(w);
  b.Watch(w);
  // The pause makes it likely that Wait has begun before wake runs. If it has not, the wake is
  // kept and Wait returns all the same.
  auto wait_for = [&](const Context& ctx, const std::function<void()>& wake) {
    std::thread t([&] {
      std::this_thread::sleep_for(milliseconds(20));
      wake();
    });
    w->Wait(ctx);
    t.join();
  };
  Context bg = Context::Background();
  wait_for(bg, [&] { EXPECT_TRUE(b.TrySend(7)); });
  EXPECT_EQ(b.TryRecv(), 7);
  wait_for(bg, [&] { a.Close(); });
  EXPECT_TRUE(a.Drained());
  auto [ctx, cancel] = WithCancel(bg);
  wait_for(ctx, [&cancel] { cancel(ErrCanceled); });
  EXPECT_TRUE(ctx.Done());

  EXPECT_TRUE(b.TrySend(8));  // nobody waits: the wake is kept
  w->Wait(bg);
  // The wait before this used up the kept wake, so this one has to last until its deadline;
  // returning sooner would mean that the same wake counted twice.
  auto start = std::chrono::steady_clock::now();
  w->Wait(bg, start + milliseconds(30));
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(30));
}

TEST(Mailbox, KeepsNewestValue) {
  Mailbox<std::string> box;
  box.Put("old");
  box.Put("new");
  EXPECT_EQ(box.Take(Context::Background()).value(), "new");
  auto [ctx, cancel] = WithTimeout(Context::Background(), milliseconds(5));
  // The earlier Take emptied the box, so this one finds nothing, not even the overwritten "old",
  // and runs into the timeout.
  EXPECT_TRUE(Is(box.Take(ctx).error(), ErrDeadlineExceeded));
}

TEST(Mailbox, BlockedTakeWakes) {
  Mailbox<int> box;
  auto taken = std::async(std::launch::async, [&] { return box.Take(Context::Background()); });
  box.Put(7);
  EXPECT_EQ(taken.get().value(), 7);

  auto [ctx, cancel] = WithCancel(Context::Background());
  auto cancelled = std::async(std::launch::async, [&, ctx = ctx] { return box.Take(ctx); });
  cancel({});
  EXPECT_TRUE(Is(cancelled.get().error(), ErrCanceled));
}

}  // namespace
}  // namespace vellbrim
