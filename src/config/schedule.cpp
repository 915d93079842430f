/*
 * Turns the textual schedule settings into sorted times of day and a weekday set, then works out
 * which slot came last, which comes next and whether one is due. Parse does all the checking; Last
 * and Next walk local calendar days away from now and let slot convert each wall-clock time to an
 * instant. They return the first match, so they depend on Parse leaving the times ascending. Due
 * builds on Last and Window. Offsets come from localtime_r, so the process's time zone decides the
 * results.
 */
#include "config/schedule.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

#include "core/gotext.h"
#include "core/text.h"

namespace vellbrim::config {
namespace {

using std::chrono::days;
using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::sys_days;

constexpr std::array<std::string_view, 7> kWeekdayShort = {"sun", "mon", "tue", "wed",
                                                           "thu", "fri", "sat"};
// Weekday numbers in the order the text form lists them: Monday first.
constexpr std::array<int, 7> kWeekdayOrder = {1, 2, 3, 4, 5, 6, 0};

bool AllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A count of a unit given as a fraction, cut toward zero to nanoseconds and
// held within the range of a duration.
Duration FractionalSpan(double count, double ns_per_unit) {
  double ns = std::trunc(count * ns_per_unit);
  constexpr auto kMax = std::numeric_limits<Duration::rep>::max();
  // The largest count rounds up when converted to double, so the test must be >=; casting a double
  // outside the integer's range would be undefined.
  if (ns >= static_cast<double>(kMax)) return Duration(kMax);
  if (ns <= -static_cast<double>(kMax)) return Duration(-kMax);
  return Duration(static_cast<Duration::rep>(ns));
}

time_t ToTimeT(Clock::time_point t) {
  // Floor, not truncation, so that a time before 1970 with a fraction goes to the earlier second.
  return static_cast<time_t>(std::chrono::floor<seconds>(t.time_since_epoch()).count());
}

long LocalOffset(time_t t) {
  struct tm tm {};
  localtime_r(&t, &tm);
  return tm.tm_gmtoff;
}

// The local calendar day of a point in time.
sys_days LocalDay(Clock::time_point t) {
  time_t secs = ToTimeT(t);
  // Adding the offset first lets plain UTC arithmetic give the local date: 23:15 UTC at an offset
  // of 3600 becomes 00:15 on the next day.
  return std::chrono::floor<days>(sys_days() + seconds(secs + LocalOffset(secs)));
}

int WeekdayOf(sys_days day) { return static_cast<int>(std::chrono::weekday(day).c_encoding()); }

}  // namespace

std::optional<minutes> ParseTimeOfDay(std::string_view s) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view h = s.substr(0, colon);
  std::string_view m = s.substr(colon + 1);
  // A second colon ends up in the minutes and fails the length test. The digit checks keep signs
  // and spaces away from stoi, which would accept them.
  if (h.empty() || h.size() > 2 || m.size() != 2 || !AllDigits(h) || !AllDigits(m)) {
    return std::nullopt;
  }
  int hour = std::stoi(std::string(h));
  int minute = std::stoi(std::string(m));
  if (hour > 23 || minute > 59) return std::nullopt;
  return minutes(hour * 60 + minute);
}

std::string ScheduleConfig::Origin() const { return Source.empty() ? "config" : Source; }

Result<Schedule> ScheduleConfig::Parse() const {
  Schedule s;
  // Zero means unset and keeps the 12-hour default; a negative value becomes zero. 3.6e12 is the
  // nanoseconds in an hour, so 1.5 gives 90 minutes.
  if (CatchUpHours != 0) {
    s.CatchUp = std::max(FractionalSpan(CatchUpHours, 3.6e12), Duration(0));
  }
  // Zero and negative values keep the default of 15 minutes; positive ones below a minute are
  // raised to one.
  if (PollMinutes > 0) {
    s.Poll = std::max(FractionalSpan(PollMinutes, 6e10), Duration(minutes(1)));
  }
  for (const std::string& entry : Times.value_or(std::vector<std::string>{})) {
    std::optional<minutes> tod = ParseTimeOfDay(TrimSpace(entry));
    if (!tod) return Fail(Errorf("schedule.times: {} is not HH:MM", Quote(entry)));
    // Compares parsed minutes, not text, so "7:05" and "07:05" are one slot at minute 425.
    if (std::find(s.times_.begin(), s.times_.end(), *tod) == s.times_.end()) {
      s.times_.push_back(*tod);
    }
  }
  std::sort(s.times_.begin(), s.times_.end());
  if (!Weekdays.empty()) {
    s.weekdays_.emplace();
    for (const std::string& entry : Weekdays) {
      std::string key(TrimSpace(entry));
      for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Only the first three letters count, so "Monday" matches "mon", while "mo" stays too short
      // and is refused.
      key = key.substr(0, 3);
      auto it = std::find(kWeekdayShort.begin(), kWeekdayShort.end(), key);
      if (it == kWeekdayShort.end()) {
        return Fail(Errorf("schedule.weekdays: unknown day {}", Quote(entry)));
      }
      s.weekdays_->set(static_cast<size_t>(it - kWeekdayShort.begin()));
    }
  }
  return s;
}

bool Schedule::dayAllowed(sys_days day) const {
  return !weekdays_ || weekdays_->test(static_cast<size_t>(WeekdayOf(day)));
}

// A wall-clock time that occurs twice (clocks turned back) is its first
// occurrence; one that does not occur (clocks turned forward) is read with
// the offset in force before the change, so it lands just after the gap,
// as far past the change as the wall time was past it.
Clock::time_point Schedule::slot(sys_days day, minutes time_of_day) {
  // The wall time in seconds as if the zone were UTC; subtracting the right offset gives the
  // instant.
  const time_t wall = static_cast<time_t>((day.time_since_epoch() + time_of_day) / seconds(1));
  constexpr time_t kDay = 86400;
  const long before = LocalOffset(wall - kDay);
  std::optional<time_t> best;
  for (long offset : {before, LocalOffset(wall), LocalOffset(wall + kDay)}) {
    time_t candidate = wall - offset;
    // An offset is valid only if it is in force at the instant it produces. For 02:30 on the day
    // clocks go from 3600 to 7200, neither is, so the fallback uses the earlier offset. When
    // clocks go back both are valid and the smaller instant wins.
    if (LocalOffset(candidate) == offset && (!best || candidate < *best)) best = candidate;
  }
  return Clock::time_point(seconds(best.value_or(wall - before)));
}

Clock::time_point Schedule::Last(Clock::time_point now) const {
  const sys_days today = LocalDay(now);
  // With a single allowed weekday whose time is still ahead today, the latest slot is seven days
  // back, so a shorter walk would miss it.
  for (int d = 0; d <= 8; ++d) {
    const sys_days day = today - days(d);
    if (!dayAllowed(day)) continue;
    for (auto it = times_.rbegin(); it != times_.rend(); ++it) {
      Clock::time_point s = slot(day, *it);
      if (s <= now) return s;
    }
  }
  return kZeroTime;
}

Clock::time_point Schedule::Next(Clock::time_point now) const {
  const sys_days today = LocalDay(now);
  for (int d = 0; d <= 8; ++d) {
    const sys_days day = today + days(d);
    if (!dayAllowed(day)) continue;
    for (minutes tod : times_) {
      Clock::time_point s = slot(day, tod);
      if (s > now) return s;
    }
  }
  return kZeroTime;
}

Duration Schedule::Window() const { return std::max(CatchUp, Duration(minutes(5))); }

std::pair<Clock::time_point, bool> Schedule::Due(Clock::time_point now,
                                                 Clock::time_point last_ran) const {
  if (times_.empty()) return {kZeroTime, false};
  Clock::time_point s = Last(now);
  // A slot that already ran is reported as no slot, unlike a missed one below, which is returned
  // with false.
  if (s == kZeroTime || s <= last_ran) return {kZeroTime, false};
  if (now - s > Window()) return {s, false};
  return {s, true};
}

std::string Schedule::String() const {
  if (times_.empty()) return "none";
  std::string out;
  for (minutes tod : times_) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{:02d}:{:02d}", tod.count() / 60, tod.count() % 60);
  }
  if (!weekdays_) return out + " daily";
  out += " on ";
  bool first = true;
  for (int wd : kWeekdayOrder) {
    if (!weekdays_->test(static_cast<size_t>(wd))) continue;
    if (!first) out += ", ";
    out += kWeekdayShort[static_cast<size_t>(wd)];
    first = false;
  }
  return out;
}

}  // namespace vellbrim::config
