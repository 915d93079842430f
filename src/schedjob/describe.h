// The schedule section in words, for `service status`, and the next time
// anything is scheduled. Display only: nothing here arms or runs a job.
#pragma once

#include <string>
#include <vector>

#include "core/clock.h"
#include "schedjob/job.h"

namespace vellbrim::schedjob {

// The schedule section as read for display.
struct Schedule {
  std::string Source{};  // empty reads "config"
  std::vector<std::string> Times{};
  std::vector<std::string> Weekdays{};
  std::vector<Job> Jobs{};  // when not empty they replace the flat schedule
};

// At least one line; a schedule that does not parse is one "invalid (...)".
std::vector<std::string> DescribeSchedule(const Schedule& s);
// The next scheduled time, or the zero time when there is none or any part
// of the schedule does not parse.
Clock::time_point NextScheduled(const Schedule& s, Clock::time_point now);

}  // namespace vellbrim::schedjob
