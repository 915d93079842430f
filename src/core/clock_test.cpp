/*
 * Checks that a ScopedClock holds, moves and restores the time that Now() gives, also when two are
 * nested.
 */
#include "core/clock.h"

#include <gtest/gtest.h>

namespace vellbrim {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

TEST(Clock, ScopedClockSetsAndRestores) {
  // Must lie in the past: the last check compares it with the system clock.
  const auto start = Clock::time_point(seconds(1700000000));
  {
    ScopedClock clock(start);
    EXPECT_EQ(Now(), start);
    clock.Advance(hours(25));
    EXPECT_EQ(Now(), start + hours(25));
    {
      ScopedClock inner([start] { return start - hours(1); });
      EXPECT_EQ(Now(), start - hours(1));
    }
    // The outer clock comes back with its 25-hour advance kept.
    EXPECT_EQ(Now(), start + hours(25));
    clock.Set(start);
    EXPECT_EQ(Now(), start);
  }
  // Back on the system clock.
  EXPECT_GT(Now(), start);
}

}  // namespace
}  // namespace vellbrim
