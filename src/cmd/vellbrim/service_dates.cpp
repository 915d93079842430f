/*
 * Formats a time for people in the host's local zone; both forms read it through localFields, and
 * longDate puts the weekday before what shortDate returns.
 */
#include "cmd/vellbrim/service_dates.h"

#include <array>
#include <ctime>

#include <fmt/format.h>

namespace vellbrim::cli {

namespace {

std::tm localFields(Clock::time_point t) {
  std::time_t tt = Clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

}  // namespace

std::string longDate(Clock::time_point t) {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
  std::tm tm = localFields(t);
  return fmt::format("{} {}", kDays[static_cast<size_t>(tm.tm_wday)], shortDate(t));
}

std::string shortDate(Clock::time_point t) {
  std::tm tm = localFields(t);
  // tm counts years from 1900 and months from 0, so March 2025 is held as 125 and 2.
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min);
}

}  // namespace vellbrim::cli
