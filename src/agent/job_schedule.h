// Per-job schedules: the job list validated with each job's own schedule,
// what a job is and where it goes, and the arming that keeps the service's
// stored per-job slots in step with the list, so that a new or retimed job
// waits for its next slot instead of catching up slots from before.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "config/schedule.h"
#include "core/clock.h"
#include "core/error.h"

namespace vellbrim::agent {

// A job of the configuration with its parsed schedule.
struct JobSchedule : config::Job {
  std::shared_ptr<const config::Schedule> Schedule;
};

struct ArmedJob {
  std::string Name;
  Clock::time_point Next{};  // the zero time when there is none within nine days
  bool New = false;          // the job had no stored slot; false: its schedule changed
};

// The service's stored maps, keyed by the job names exactly as written.
using SlotMap = std::map<std::string, Clock::time_point>;
using FingerprintMap = std::map<std::string, std::string>;

// A file job lists at least one path; any other is a VM job.
bool IsFile(const config::Job& job);
// The job's destination chain: Destinations as written when there are any,
// else Destination (the empty text, meaning PBS, when it is blank).
std::vector<std::string> Targets(const config::Job& job);

// The jobs in configuration order with their schedules, or the first job's
// failure; two file jobs with one id fail the whole list.
Result<std::vector<JobSchedule>> JobSchedules(const config::ScheduleConfig& sc);

// A time trimmed, and written as "HH:MM" when it reads as a clock time.
std::string normalTime(std::string_view t);
// "times=<normal times>;weekdays=<lower-case days>", each sorted and
// without repeats: only a change of these re-arms a job.
std::string ScheduleFingerprint(const config::Job& job);

// Brings both maps in step with the jobs and gives the jobs it armed, in
// job order. A null map is replaced by an empty one that is not handed back,
// so the call then only reports.
std::vector<ArmedJob> ArmJobs(const std::vector<JobSchedule>& jobs, SlotMap* slots,
                              FingerprintMap* fingerprints, Clock::time_point now);

}  // namespace vellbrim::agent
