#include "platform/process_alive.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace vellbrim::platform {
namespace {

TEST(ProcessAlive, States) {
  EXPECT_FALSE(ProcessAlive(0).alive);
  EXPECT_FALSE(ProcessAlive(0).sure);
  EXPECT_FALSE(ProcessAlive(-3).sure);

  ProcessLiveness self = ProcessAlive(::getpid());
  EXPECT_TRUE(self.alive);
  EXPECT_TRUE(self.sure);

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  // Exited but not reaped: a zombie, which is gone.
  for (int i = 0; i < 200; ++i) {
    if (!ProcessAlive(child).alive) break;
    ::usleep(5000);
  }
  ProcessLiveness zombie = ProcessAlive(child);
  EXPECT_FALSE(zombie.alive);
  EXPECT_TRUE(zombie.sure);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ProcessLiveness reaped = ProcessAlive(child);
  EXPECT_FALSE(reaped.alive);
  EXPECT_TRUE(reaped.sure);

  // Init belongs to another user unless the tests run as root; either way
  // it is alive and sure.
  ProcessLiveness init = ProcessAlive(1);
  EXPECT_TRUE(init.alive);
  EXPECT_TRUE(init.sure);
}

TEST(ProcessStartTime, SelfChildAndGone) {
  const Clock::time_point now = Clock::now();
  std::optional<Clock::time_point> self = ProcessStartTime(::getpid());
  ASSERT_TRUE(self.has_value());
  EXPECT_LE(*self, now);
  EXPECT_GT(*self, now - std::chrono::hours(1));

  // Boot time is kept in whole seconds, so a start reads up to a second early.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  std::optional<Clock::time_point> started = ProcessStartTime(child);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(started.has_value());
  EXPECT_GE(*started, now - std::chrono::seconds(2));
  EXPECT_LE(*started, Clock::now());
  EXPECT_GE(*started, *self);

  EXPECT_FALSE(ProcessStartTime(child).has_value());
  EXPECT_FALSE(ProcessStartTime(0).has_value());
}

}  // namespace
}  // namespace vellbrim::platform
