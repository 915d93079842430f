// A point in time over the whole range NTFS times cover (1601 to 30828),
// which a nanosecond system_clock point cannot hold.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

#include "core/clock.h"

namespace vellbrim::ntfs {

struct Time {
  int64_t sec = 0;   // seconds since 1970-01-01 UTC
  int32_t nsec = 0;  // 0 to 999999999
  auto operator<=>(const Time&) const = default;
};

// A system clock point, such as a walked file's modification time.
Time timeOf(Clock::time_point t);

// RFC 3339 in UTC with up to nine fraction digits, trailing zeros and a bare
// point dropped: 2024-05-01T10:00:00.1234567Z, 2024-05-01T10:00:00Z.
std::string formatTime(Time t);

}  // namespace vellbrim::ntfs
