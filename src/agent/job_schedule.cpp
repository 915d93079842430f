/*
 * Validates the configured jobs, gives each its own parsed schedule, and keeps the stored slots in
 * step with them. JobSchedules comes first, since ArmJobs uses the parsed schedules it returns.
 * ArmJobs compares each job's ScheduleFingerprint with the stored one, and a difference moves the
 * job's slot up to the latest one already past. The job name links a job to its slot and
 * fingerprint, so a renamed job counts as new.
 */
#include "agent/job_schedule.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "agent/jobid.h"
#include "core/gotext.h"
#include "core/text.h"
#include "platform/unicode.h"

namespace vellbrim::agent {
namespace {

// The checks of one job before its schedule is read.
Error CheckJob(const config::Job& job) {
  const std::string name = Quote(job.Name);
  const bool files = IsFile(job);
  if (files && !job.VMs.empty()) {
    return Errorf("job {} names both VMs and paths; it has to be one or the other", name);
  }
  if (!files && !job.ExcludePaths.empty()) {
    return Errorf("job {} leaves directories out but names none to back up", name);
  }
  if (!files && job.PackFormat != 0) {
    return Errorf("job {} asks for pack format {} but backs up no directories", name, job.PackFormat);
  }
  if (job.PackFormat != 0 && job.PackFormat != 1 && job.PackFormat != 2) {
    return Errorf("job {} asks for pack format {}; this agent writes format 1 or 2", name,
                  job.PackFormat);
  }
  // Zero passes both seal checks; a negative size is refused for either kind of job.
  if (!files && job.SealGiB != 0) {
    return Errorf("job {} asks for a {} GiB seal size but backs up no directories", name, job.SealGiB);
  }
  if (job.SealGiB < 0) {
    return Errorf("job {} asks for a {} GiB seal size; the smallest is 1 GiB", name, job.SealGiB);
  }
  if (TrimSpace(job.Name).empty()) return Error::New("a scheduled job has no name");
  if (!job.Times || job.Times->empty()) return Errorf("job {} has no times", name);
  return {};
}

// The sorted texts without repeats, joined with ",".
std::string SortedSet(const std::set<std::string>& s) { return fmt::format("{}", fmt::join(s, ",")); }

}  // namespace

bool IsFile(const config::Job& job) { return !job.Paths.empty(); }

std::vector<std::string> Targets(const config::Job& job) {
  if (!job.Destinations.empty()) return job.Destinations;
  if (TrimSpace(job.Destination).empty()) return {""};
  return {job.Destination};
}

Result<std::vector<JobSchedule>> JobSchedules(const config::ScheduleConfig& sc) {
  std::vector<JobSchedule> out;
  for (const config::Job& job : sc.Jobs) {
    if (Error err = CheckJob(job)) return Fail(err);
    // The job brings its times and weekdays, but catch-up and polling come from the shared
    // configuration, so they are the same for all jobs.
    config::ScheduleConfig own;
    own.Times = job.Times;
    own.Weekdays = job.Weekdays;
    own.CatchUpHours = sc.CatchUpHours;
    own.PollMinutes = sc.PollMinutes;
    Result<config::Schedule> parsed = own.Parse();
    if (!parsed) return Fail(parsed.error().Wrap(fmt::format("job {}", Quote(job.Name))));
    JobSchedule js;
    static_cast<config::Job&>(js) = job;
    js.Schedule = std::make_shared<const config::Schedule>(std::move(*parsed));
    out.push_back(std::move(js));
  }
  // Runs after the loop, so a job's own failure is reported before a clash of ids.
  if (Error err = CheckFileJobIDs(sc.Jobs)) return Fail(err);
  return out;
}

std::string normalTime(std::string_view t) {
  const std::string_view trimmed = TrimSpace(t);
  std::optional<std::chrono::minutes> tod = config::ParseTimeOfDay(trimmed);
  if (!tod) return std::string(trimmed);
  // A time of 545 minutes gives "09:05", so different spellings of one time compare equal.
  return fmt::format("{:02d}:{:02d}", tod->count() / 60, tod->count() % 60);
}

// Times "09:00" and " 09:00" with the days "Mon" and "mon" give "times=09:00;weekdays=mon", so
// reordering or repeating entries changes nothing.
std::string ScheduleFingerprint(const config::Job& job) {
  std::set<std::string> times;
  for (const std::string& t : job.Times.value_or(std::vector<std::string>{})) times.insert(normalTime(t));
  std::set<std::string> days;
  for (const std::string& d : job.Weekdays) days.insert(platform::ToLower(TrimSpace(d)));
  return "times=" + SortedSet(times) + ";weekdays=" + SortedSet(days);
}

std::vector<ArmedJob> ArmJobs(const std::vector<JobSchedule>& jobs, SlotMap* slots,
                              FingerprintMap* fingerprints, Clock::time_point now) {
  SlotMap own_slots;
  FingerprintMap own_fingerprints;
  if (slots == nullptr) slots = &own_slots;
  if (fingerprints == nullptr) fingerprints = &own_fingerprints;

  std::vector<ArmedJob> armed;
  std::set<std::string> names;
  for (const JobSchedule& job : jobs) {
    const std::string& key = job.Name;
    names.insert(key);
    const std::string fp = ScheduleFingerprint(job);
    auto known = fingerprints->find(key);
    if (known != fingerprints->end() && known->second == fp) continue;
    const bool had_slot = slots->contains(key);
    // Arms a job whose fingerprint changed, or one with neither fingerprint nor slot.
    if (known != fingerprints->end() || !had_slot) {
      const Clock::time_point last = job.Schedule->Last(now);
      auto stored = slots->find(key);
      const Clock::time_point before = stored == slots->end() ? config::kZeroTime : stored->second;
      // The slot only moves forward. A new job for 09:00 daily, armed at 10:00, gets today's 09:00
      // as its slot, so that time counts as done and the next is tomorrow's.
      if (last != config::kZeroTime && last > before) (*slots)[key] = last;
      armed.push_back({key, job.Schedule->Next(now), !had_slot});
    }
    // A slot stored before fingerprints were kept only gains its fingerprint.
    (*fingerprints)[key] = fp;
  }
  // Jobs gone from the list lose both entries, so a name that returns later is armed as new.
  std::erase_if(*slots, [&](const auto& e) { return !names.contains(e.first); });
  std::erase_if(*fingerprints, [&](const auto& e) { return !names.contains(e.first); });
  return armed;
}

}  // namespace vellbrim::agent
