// A parsed schedule: times of day, optionally limited to weekdays, with a
// catch-up window for missed slots. Slots are wall-clock times in the
// process's local time zone.
#pragma once

#include <bitset>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "core/clock.h"

namespace vellbrim::config {

// "No slot": the value Last, Next and Due give when there is none, and the
// value callers pass to Due when no slot has run yet.
inline constexpr Clock::time_point kZeroTime{};

// A clock time "H:MM" or "HH:MM" (hour 0-23, minute 00-59, ASCII digits)
// with nothing around it, as minutes after midnight.
std::optional<std::chrono::minutes> ParseTimeOfDay(std::string_view s);

class Schedule {
 public:
  Duration CatchUp = std::chrono::hours(12);  // how long after a slot it may still run
  Duration Poll = std::chrono::minutes(15);   // manager poll interval

  bool Enabled() const { return !times_.empty(); }
  // How long after its time a slot may still run: CatchUp, never less than
  // five minutes.
  Duration Window() const;
  // The latest slot at or before now, or kZeroTime.
  Clock::time_point Last(Clock::time_point now) const;
  // The earliest slot strictly after now, or kZeroTime.
  Clock::time_point Next(Clock::time_point now) const;
  // The latest slot and whether it should run now, given the slot that last
  // ran. A slot past the catch-up window comes back as not due: missed.
  std::pair<Clock::time_point, bool> Due(Clock::time_point now, Clock::time_point last_ran) const;
  // "02:00, 14:30 on mon, fri", "02:00 daily" or "none".
  std::string String() const;

 private:
  friend struct ScheduleConfig;

  bool dayAllowed(std::chrono::sys_days day) const;
  static Clock::time_point slot(std::chrono::sys_days day, std::chrono::minutes time_of_day);

  std::vector<std::chrono::minutes> times_;  // ascending, unique
  std::optional<std::bitset<7>> weekdays_;   // Sunday = 0; absent: every day
};

}  // namespace vellbrim::config
