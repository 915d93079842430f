/*
 * Routes Now() through a replaceable function that a ScopedClock swaps in on construction and puts
 * back on destruction, so nested ones must end in reverse order.
 */
#include "core/clock.h"

#include <utility>

namespace vellbrim {

NowFunc now_source = [] { return Clock::now(); };

Clock::time_point Now() { return now_source(); }

// The installed function captures this and reads ticks_, which is declared before previous_ and so
// already holds start when the swap happens.
ScopedClock::ScopedClock(Clock::time_point start)
    : ticks_(start.time_since_epoch().count()),
      previous_(std::exchange(now_source, [this] { return Clock::time_point(Clock::duration(ticks_.load())); })) {}

ScopedClock::ScopedClock(NowFunc fn) : previous_(std::exchange(now_source, std::move(fn))) {}

ScopedClock::~ScopedClock() { now_source = std::move(previous_); }

void ScopedClock::Set(Clock::time_point t) { ticks_.store(t.time_since_epoch().count()); }

void ScopedClock::Advance(Duration d) {
  ticks_.fetch_add(std::chrono::duration_cast<Clock::duration>(d).count());
}

}  // namespace vellbrim
