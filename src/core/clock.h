// The process clock. Code whose behaviour depends on the current time reads
// it through Now() so that tests can set the time instead of sleeping.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>

namespace vellbrim {

using Clock = std::chrono::system_clock;
using Duration = std::chrono::nanoseconds;

using NowFunc = std::function<Clock::time_point()>;

// The function Now() calls. Replace it only while no other thread reads the
// clock (ScopedClock does this for tests).
extern NowFunc now_source;

Clock::time_point Now();

// Replaces Now() for its lifetime and restores the previous source after.
// Without a function, the clock stands still at the given time until Set or
// Advance moves it; both are safe from any thread.
class ScopedClock {
 public:
  explicit ScopedClock(Clock::time_point start);
  explicit ScopedClock(NowFunc fn);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

  void Set(Clock::time_point t);
  void Advance(Duration d);

 private:
  std::atomic<Clock::duration::rep> ticks_{0};
  NowFunc previous_;
};

}  // namespace vellbrim
