/*
 * Tests the child-process helper against real shell and sleep programs, and the crash helper
 * against a small scenario with named points. CrashAt yields an empty Error when the scenario died
 * at the wanted point, otherwise one saying what happened instead.
 */
#include <signal.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "core/crash_point.h"
#include "testing/support/child.h"
#include "testing/support/crash.h"

namespace vellbrim::testsupport {
namespace {

TEST(ChildTest, ReportsExitCodeOutputTimeOutAndSignal) {
  auto echo = Child::Start({.program = "/bin/sh", .args = {"-c", "echo one; exit 3"}, .pipe_stdout = true});
  ASSERT_TRUE(echo) << echo.error().Message();
  EXPECT_EQ((*echo)->ReadLine().value_or(""), "one");
  EXPECT_FALSE((*echo)->ReadLine());
  auto st = (*echo)->Wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 3);
  EXPECT_EQ(st->signal, 0);

  auto sleeper = Child::Start({.program = "/bin/sleep", .args = {"60"}});
  ASSERT_TRUE(sleeper);
  // An empty result means the time ran out with the child still running, so it can be signalled
  // and waited for again.
  EXPECT_FALSE((*sleeper)->Wait(std::chrono::milliseconds(20)));
  (*sleeper)->Signal(SIGKILL);
  st = (*sleeper)->Wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, -1);
  EXPECT_EQ(st->signal, SIGKILL);

  EXPECT_FALSE(Child::Start({.program = "/nonexistent/program"}));
}

// A scenario with two named points; the second one is passed twice.
Error TwoPoints() {
  if (int e = CrashPoint("test/a")) return Errorf("a failed: {}", e);
  for (int i = 0; i < 2; i++) {
    if (int e = CrashPoint("test/b")) return Errorf("b failed: {}", e);
  }
  return {};
}

TEST(CrashTest, KillsAtThePointOrSaysWhatHappenedInstead) {
  EXPECT_FALSE(CrashAt("test/a", TwoPoints));
  // The 2 asks for the second pass through the point, made by the loop's second round. Asking for
  // 3 below lets the scenario finish.
  EXPECT_FALSE(CrashAt("test/b", TwoPoints, 2));
  Error err = CrashAt("test/b", TwoPoints, 3);
  EXPECT_EQ(err.Message(), "crash at test/b: the point was never reached");
  err = CrashAt("test/a", [] { return Error::New("broken"); });
  EXPECT_EQ(err.Message(), "crash at test/a: the scenario failed first (exit 1)");
  // Nothing stays installed in this process.
  EXPECT_FALSE(TwoPoints());

  {
    // While fail lives, CrashPoint returns EIO at test/b; test/a still passes, so the message
    // names b.
    FailAt fail("test/b", EIO);
    EXPECT_EQ(TwoPoints().Message(), fmt::format("b failed: {}", EIO));
  }
  EXPECT_FALSE(TwoPoints());
}

}  // namespace
}  // namespace vellbrim::testsupport
