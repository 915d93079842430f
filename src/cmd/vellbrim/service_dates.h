// The two forms in which the agent writes a time for people, both in
// local time: the long one with the weekday ("Tue 2025-03-04 22:00") and
// the short one ("2025-03-04 22:00").
#pragma once

#include <string>

#include "core/clock.h"

namespace vellbrim::cli {

std::string longDate(Clock::time_point t);
std::string shortDate(Clock::time_point t);

}  // namespace vellbrim::cli
