/*
 * Drives Create with small callbacks that succeed, fail, outlast the deadline or outlive the call,
 * and checks both the returned Creation and the exact log records. Fixture supplies short limits
 * and a capturing log, and Lines turns the captured records into text for comparison. Most cases
 * wait for the task to end, so their log is complete when Create returns. The last test lets
 * Create return first and uses two latches to order the task's remaining steps.
 */
#include "checkpoint/supervisor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace vellbrim::checkpoint {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Ctx = vellbrim::Context;

// A one-way latch shared with callbacks that may outlive the test's scope.
struct Latch {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  // Returns whether the latch is open by the limit. A limit of zero makes it a plain poll, and a
  // latch opened before the call is seen at once because the predicate is checked first.
  bool Wait(Duration limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return open; });
  }
};

// The captured records as "LEVEL message k=v k=v".
std::vector<std::string> Lines(const CaptureHandler& h) {
  std::vector<std::string> out;
  for (const vellbrim::Record& r : h.Records()) {
    std::string line = std::string(LevelText(r.level)) + " " + r.message;
    // An error's text is copied as it is, so a joined error puts a line break inside the entry:
    // err=job failed, a newline, then checkpoint may exist.
    for (const Attr& a : r.attrs) line += " " + a.key + "=" + a.value.Text();
    out.push_back(line);
  }
  return out;
}

Identity Id(std::string id) { return {.InstanceID = std::move(id), .Name = "vellbrim"}; }

struct Fixture {
  std::shared_ptr<CaptureHandler> log = std::make_shared<CaptureHandler>();
  // Stop stays unset, so Create waits for the task however long it takes and StopGrace has no
  // effect until a test sets Stop. The 30ms deadline keeps the cases that wait it out short.
  CreateOptions Options(std::function<Result<Identity>(const Ctx&)> create) {
    return {.Timeout = 30ms,
            .StopGrace = 2s,
            .VM = "web",
            .Create = std::move(create),
            .Log = Logger(log)};
  }
};

// Waits out the task's deadline, then answers.
template <class T>
std::function<Result<T>(const Ctx&)> AfterDeadline(Result<T> answer) {
  return [answer](const Ctx& ctx) {
    // Returns when the deadline passes, because the task cancels this context only after the
    // callback has returned. The answer therefore always arrives late, whether it is an error or
    // an identity.
    ctx.Wait();
    return answer;
  };
}

TEST(CreateTest, Outcomes) {
  {
    // The missing callback is reported before anything else is looked at, so the other options can
    // stay at their defaults.
    Creation c = Create(Ctx::Background(), CreateOptions{});
    EXPECT_EQ(c.Err.Message(), "no creation function");
  }
  {
    Fixture f;
    auto [ctx, cancel] = WithCancel(Ctx::Background());
    cancel({});
    // Capturing a local by reference is fine here because a context that has already ended makes
    // Create return without starting a task.
    bool called = false;
    Creation c = Create(ctx, f.Options([&](const Ctx&) -> Result<Identity> {
      called = true;
      return Id("x");
    }));
    EXPECT_TRUE(c.Cancelled);
    EXPECT_TRUE(Is(c.Err, ErrCanceled));
    EXPECT_FALSE(called);
  }
  {
    Fixture f;
    // The blank identity comes back without waiting for the deadline, so the doubt stems from the
    // blank check alone. With no List callback nothing can clear it, and the one record is the
    // final error.
    Creation c = Create(Ctx::Background(),
                        f.Options([](const Ctx&) -> Result<Identity> { return Id(" \t"); }));
    EXPECT_TRUE(c.Unknown);
    EXPECT_FALSE(c.Created);
    EXPECT_THAT(c.Err.Message(), HasSubstr("checkpoint identity was empty"));
    EXPECT_TRUE(Is(c.Err, ErrMayExist));
    EXPECT_THAT(
        Lines(*f.log),
        ElementsAre("ERROR a checkpoint may have been left; verify ownership before any "
                    "removal vm=web err=checkpoint identity was empty\ncheckpoint may exist"));
  }
  {
    Fixture f;
    // The error arrives after the deadline and is joined with ErrMayExist and the context's error
    // in that order, which gives the three lines of the message.
    Creation c = Create(Ctx::Background(),
                        f.Options(AfterDeadline<Identity>(Fail(Error::New("job 7 failed")))));
    EXPECT_TRUE(c.Unknown);
    EXPECT_EQ(c.Err.Message(), "job 7 failed\ncheckpoint may exist\ncontext deadline exceeded");
    EXPECT_TRUE(Is(c.Err, ErrMayExist));
    EXPECT_TRUE(Is(c.Err, ErrDeadlineExceeded));
  }
  {
    Fixture f;
    auto recorded = std::make_shared<std::vector<std::string>>();
    // A success after the deadline stays a success: the identity is not blank and there is no
    // error, so no doubt is added. The failing Record ends up in RecordErr and in the log, leaving
    // Err empty, and an empty Err is enough to refuse the fallback.
    CreateOptions opts = f.Options(AfterDeadline<Identity>(Id("Microsoft:1")));
    opts.Record = [recorded](const Identity& id) {
      recorded->push_back(id.InstanceID);
      return Error::New("disk full");
    };
    Creation c = Create(Ctx::Background(), opts);
    EXPECT_TRUE(c.Created);
    ASSERT_TRUE(c.Identity.has_value());
    EXPECT_EQ(c.Identity->InstanceID, "Microsoft:1");
    EXPECT_FALSE(c.Err);
    EXPECT_EQ(c.RecordErr.Message(), "disk full");
    EXPECT_THAT(*recorded, ElementsAre("Microsoft:1"));
    EXPECT_THAT(Lines(*f.log), ElementsAre("ERROR could not record created checkpoint vm=web "
                                           "checkpoint=Microsoft:1 err=disk full"));
    EXPECT_FALSE(ShouldFallback(Ctx::Background(), c, true, true));
  }
}

TEST(CreateTest, ListingAfterFailure) {
  // Here the callback itself reports the doubt, so Unknown is set without any deadline having
  // passed.
  auto may_exist = [](const Ctx&) -> Result<Identity> {
    return Fail(Join({Error::New("job failed"), ErrMayExist}));
  };
  {
    Fixture f;
    CreateOptions opts = f.Options(may_exist);
    opts.List = [](const Ctx&) -> Result<std::vector<Identity>> { return std::vector<Identity>{}; };
    Creation c = Create(Ctx::Background(), opts);
    // The empty listing clears Unknown, which also drops the final error record, but the sentinel
    // remains in Err.
    EXPECT_FALSE(c.Unknown);
    EXPECT_THAT(c.Candidates, IsEmpty());
    EXPECT_TRUE(Is(c.Err, ErrMayExist));
    EXPECT_THAT(Lines(*f.log),
                ElementsAre("WARN creation failed and the VM has no recovery checkpoint, so "
                            "nothing was left behind vm=web err=job failed\ncheckpoint may exist"));
  }
  {
    Fixture f;
    CreateOptions opts = f.Options(may_exist);
    opts.List = [](const Ctx& ctx) -> Result<std::vector<Identity>> {
      EXPECT_TRUE(ctx.Deadline().has_value());
      return Fail(Error::New("wmi down"));
    };
    Creation c = Create(Ctx::Background(), opts);
    // A failed listing proves nothing, so the doubt stays, and the listing error is logged before
    // the warning to verify ownership.
    EXPECT_TRUE(c.Unknown);
    EXPECT_THAT(Lines(*f.log),
                ElementsAre("ERROR could not list recovery checkpoints after creation failure "
                            "vm=web err=wmi down",
                            "ERROR a checkpoint may have been left; verify ownership before any "
                            "removal vm=web err=job failed\ncheckpoint may exist"));
    EXPECT_FALSE(ShouldFallback(Ctx::Background(), c, true, true));
  }
  {
    // A clean failure with a checkpoint listed: reported, and a fallback is
    // allowed.
    Fixture f;
    // Without ErrMayExist in the error Unknown is false from the start, and a listed candidate
    // doesn't set it.
    CreateOptions opts = f.Options(
        [](const Ctx&) -> Result<Identity> { return Fail(Error::New("VSS writer failed")); });
    Identity other = Id("Microsoft:9");
    other.Created = Clock::time_point{} + 1714536428s;
    opts.List = [other](const Ctx&) -> Result<std::vector<Identity>> {
      return std::vector<Identity>{other};
    };
    Creation c = Create(Ctx::Background(), opts);
    EXPECT_FALSE(c.Unknown);
    ASSERT_EQ(c.Candidates.size(), 1u);
    std::vector<std::string> lines = Lines(*f.log);
    ASSERT_EQ(lines.size(), 1u);
    // The check stops at "created=" and resumes at the checkpoint attribute, so the text form of
    // the time is not fixed by this test.
    EXPECT_THAT(lines[0], HasSubstr("WARN recovery checkpoint present after failed creation; it "
                                    "may be this run's and needs checking, do not remove without "
                                    "proving ownership vm=web name=vellbrim created="));
    EXPECT_THAT(lines[0], HasSubstr(" checkpoint=Microsoft:9"));
    // The first call meets every condition; each of the next three breaks just one of them: the
    // consistency flag, the permission and the context.
    EXPECT_TRUE(ShouldFallback(Ctx::Background(), c, true, true));
    EXPECT_FALSE(ShouldFallback(Ctx::Background(), c, false, true));
    EXPECT_FALSE(ShouldFallback(Ctx::Background(), c, true, false));
    auto [ended, cancel] = WithCancel(Ctx::Background());
    cancel({});
    EXPECT_FALSE(ShouldFallback(ended, c, true, true));
  }
}

TEST(CreateTest, StopWithinGraceReturnsTheSuccess) {
  Fixture f;
  auto [stop, cancel] = WithCancel(Ctx::Background());
  // Stop has ended before Create is called, so the result has to come from the wait within the
  // grace period: the callback needs about 20ms and the grace is 2s.
  cancel({});
  CreateOptions opts = f.Options([](const Ctx&) -> Result<Identity> {
    std::this_thread::sleep_for(20ms);
    return Id("Microsoft:1");
  });
  opts.Timeout = 10s;
  opts.Stop = stop;
  Creation c = Create(Ctx::Background(), opts);
  EXPECT_TRUE(c.Created);
  EXPECT_FALSE(c.Unknown);
}

TEST(CreateTest, LateSuccessIsRecordedAfterCreateReturned) {
  // Both latches are shared with the callbacks, which still run after the options and the stop
  // context below have gone out of scope.
  auto release = std::make_shared<Latch>();
  auto recorded = std::make_shared<Latch>();
  auto log = std::make_shared<CaptureHandler>();
  Creation c;
  {
    auto [stop, cancel] = WithCancel(Ctx::Background());
    CreateOptions opts{.Timeout = 10s,
                       .StopGrace = 20ms,
                       .Stop = stop,
                       .VM = "web",
                       .Create = [release](const Ctx&) -> Result<Identity> {
                         // The callback ignores its context and blocks until the test opens the
                         // latch, so Create uses up its 20ms grace and returns without a result.
                         // The 10s bound keeps a failing test from hanging.
                         release->Wait(10s);
                         return Id("Microsoft:late");
                       },
                       .Record =
                           [recorded](const Identity& id) {
                             EXPECT_EQ(id.InstanceID, "Microsoft:late");
                             recorded->Open();
                             return Error{};
                           },
                       .Log = Logger(log)};
    cancel({});
    c = Create(Ctx::Background(), opts);
  }
  EXPECT_TRUE(c.Unknown);
  EXPECT_FALSE(c.Created);
  EXPECT_EQ(c.Err.Message(), "context canceled\ncheckpoint may exist");
  EXPECT_TRUE(Is(c.Err, ErrMayExist));
  EXPECT_THAT(Lines(*log), ElementsAre("ERROR creation was still running at stop; a checkpoint "
                                       "may be left vm=web"));
  // Nothing can be recorded yet, as the callback is still held by release.
  EXPECT_FALSE(recorded->Wait(0ms));
  release->Open();
  EXPECT_TRUE(recorded->Wait(10s));
  // The record latch opens before the task marks itself done, so this wait is what makes sure the
  // thread has been joined before the test ends.
  EXPECT_TRUE(WaitCreations(10s));
}

}  // namespace
}  // namespace vellbrim::checkpoint
