#include "ntfs/time.h"

#include <chrono>

#include <fmt/format.h>

namespace vellbrim::ntfs {

Time timeOfTimespec(const struct timespec& ts) {
  return Time{static_cast<int64_t>(ts.tv_sec), static_cast<int32_t>(ts.tv_nsec)};
}

std::string formatTime(Time t) {
  using namespace std::chrono;
  sys_seconds s{seconds(t.sec)};
  sys_days day = floor<days>(s);
  year_month_day ymd(day);
  hh_mm_ss hms(s - day);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (t.nsec != 0) {
    std::string frac = fmt::format("{:09}", t.nsec);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

}  // namespace vellbrim::ntfs
