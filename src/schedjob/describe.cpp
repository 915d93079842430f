/*
 * Turns a schedule into display lines and finds its next start, in both cases by parsing through
 * the config schedule model. An empty job list selects the flat times and weekdays; otherwise each
 * job is parsed on its own. DescribeSchedule parses the whole list before it writes a line, so one
 * bad job replaces the listing with a single message.
 */
#include "schedjob/describe.h"

#include <optional>

#include <fmt/ranges.h>

#include "config/schedule.h"
#include "core/gotext.h"
#include "core/text.h"

namespace vellbrim::schedjob {
namespace {

// Times and weekdays are read by the scheduler's own schedule model, so the
// rules, messages, time zone and slot arithmetic of the display cannot drift
// from what the scheduler runs.
using parsedSchedule = config::Schedule;

Result<parsedSchedule> parseSchedule(const std::vector<std::string>& times,
                                     const std::vector<std::string>& weekdays) {
  config::ScheduleConfig section;
  section.Times = times;
  section.Weekdays = weekdays;
  return section.Parse();
}

std::string Origin(const Schedule& s) { return s.Source.empty() ? "config" : s.Source; }

std::string describeJob(const Job& job, const parsedSchedule& schedule) {
  std::string line = job.Name + ": " + schedule.String() + "; ";
  // Paths are tested first, so a job that holds both kinds is described by its folders alone.
  if (!job.Paths.empty()) {
    line += "folders: " + fmt::format("{}", fmt::join(job.Paths, ", "));
  } else if (!job.VMs.empty()) {
    line += "VMs: " + fmt::format("{}", fmt::join(job.VMs, ", "));
  } else {
    line += "every selected VM";
  }
  // Destinations drops duplicates, so the empty name occurs at most once before it is shown as
  // PBS: {"", "store1"} reads "PBS then store1".
  std::vector<std::string> targets = Destinations(job.Destinations, job.Destination);
  for (std::string& t : targets) {
    if (t.empty()) t = "PBS";
  }
  return line + "; to " + fmt::format("{}", fmt::join(targets, " then "));
}

}  // namespace

std::vector<std::string> DescribeSchedule(const Schedule& s) {
  if (s.Jobs.empty()) {
    auto flat = parseSchedule(s.Times, s.Weekdays);
    if (!flat) return {"invalid (" + flat.error().Message() + ")"};
    if (!flat->Enabled()) return {"none configured (no scheduled backups)"};
    return {flat->String() + " (from " + Origin(s) + ")"};
  }
  // Stays index-aligned with s.Jobs, because a failing job returns before anything is pushed; the
  // last loop pairs the two by i.
  std::vector<parsedSchedule> parsed;
  parsed.reserve(s.Jobs.size());
  for (const Job& job : s.Jobs) {
    if (TrimSpace(job.Name).empty()) return {"invalid (a scheduled job has no name)"};
    // Has to be caught here: a section without times parses as a disabled schedule, not as an
    // error.
    if (job.Times.empty()) return {"invalid (job " + Quote(job.Name) + " has no times)"};
    auto p = parseSchedule(job.Times, job.Weekdays);
    if (!p) return {"invalid (job " + Quote(job.Name) + ": " + p.error().Message() + ")"};
    parsed.push_back(std::move(*p));
  }
  std::vector<std::string> lines;
  lines.push_back(fmt::format("{} {} (from {})", s.Jobs.size(), s.Jobs.size() == 1 ? "job" : "jobs",
                              Origin(s)));
  for (size_t i = 0; i < s.Jobs.size(); ++i) lines.push_back(describeJob(s.Jobs[i], parsed[i]));
  return lines;
}

Clock::time_point NextScheduled(const Schedule& s, Clock::time_point now) {
  if (s.Jobs.empty()) {
    auto flat = parseSchedule(s.Times, s.Weekdays);
    return flat ? flat->Next(now) : config::kZeroTime;
  }
  std::optional<Clock::time_point> earliest;
  for (const Job& job : s.Jobs) {
    auto p = parseSchedule(job.Times, job.Weekdays);
    if (!p) return config::kZeroTime;
    Clock::time_point next = p->Next(now);
    // The zero time means this job has no next start. Left in, it would compare as earlier than a
    // present-day time and win the minimum.
    if (next != config::kZeroTime && (!earliest || next < *earliest)) earliest = next;
  }
  return earliest.value_or(config::kZeroTime);
}

}  // namespace vellbrim::schedjob
