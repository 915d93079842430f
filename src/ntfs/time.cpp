/*
 * Converts system clock points to Time and prints a Time as UTC text, both with a fraction that
 * counts forward from the second.
 */
#include "ntfs/time.h"

#include <chrono>

#include <fmt/format.h>

namespace vellbrim::ntfs {

Time timeOf(Clock::time_point t) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Floored, so that the fraction stays positive before 1970.
  int64_t sec = ns / 1'000'000'000, rem = ns % 1'000'000'000;
  // One nanosecond before 1970 divides into sec 0 and rem -1, and becomes sec -1 with 999999999.
  if (rem < 0) {
    rem += 1'000'000'000;
    sec -= 1;
  }
  return Time{sec, static_cast<int32_t>(rem)};
}

std::string formatTime(Time t) {
  using namespace std::chrono;
  sys_seconds s{seconds(t.sec)};
  // Floored to the earlier midnight, so the time of day is not negative before 1970.
  sys_days day = floor<days>(s);
  year_month_day ymd(day);
  hh_mm_ss hms(s - day);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (t.nsec != 0) {
    // Padded to nine digits first: 100 ns is 000000100 and is cut to 0000001. As nsec is not 0, a
    // digit remains when the loop stops.
    std::string frac = fmt::format("{:09}", t.nsec);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

}  // namespace vellbrim::ntfs
