/*
 * Turns the configured schedule into queued runs. runDueJobs asks each job's schedule for its
 * latest slot, and a due one passes as a slotRun record through rs.slots, the save callback and
 * submitJobRun into the queue. The flat pair builds and queues the schedule's run without a job in
 * the same way. All runs take their bodies from scheduledRuns, and what the loop has handled is
 * kept in the caller's slot map.
 */
#include "cmd/vellbrim/service_jobs.h"

#include "cmd/vellbrim/service_bodies.h"
#include "cmd/vellbrim/service_dates.h"
#include "config/schedule.h"
#include "platform/eventlog.h"
#include "platform/unicode.h"

namespace vellbrim::cli {

scheduledBodies scheduledRuns{scheduledVMRun, scheduledFileRun, flatScheduleRun};

// The prefix keeps a file job and a VM job apart, and lower-casing gives names that differ only in
// letter case one key: a file job "Docs" becomes "filejob:docs".
std::string jobRunKey(const config::Job& j) {
  return (agent::IsFile(j) ? "filejob:" : "job:") + platform::ToLower(j.Name);
}

slotRun jobSlotRun(const agent::JobSchedule& j, Clock::time_point slot, Clock::time_point now) {
  return {.Key = jobRunKey(j),
          .Name = (agent::IsFile(j) ? "file job " : "job ") + j.Name,
          .Job = j.Name,
          .Slot = slot,
          .Queued = now,
          .Started = {}};
}

slotRun flatSlotRun(Clock::time_point slot, Clock::time_point now) {
  return {.Key = flatRunKey, .Name = "scheduled backup", .Job = "", .Slot = slot, .Queued = now,
          .Started = {}};
}

void submitJobRun(const std::string& cfgPath, const agent::JobSchedule& j, const slotRun& r,
                  const Logger& log, const serviceHandler& ev, runState& rs) {
  // The body is copied out of scheduledRuns here, so replacing it later does not change a queued
  // run. The closure below also holds copies, because the run can outlast this pass and its
  // references.
  scheduledBodies::JobBody body = agent::IsFile(j) ? scheduledRuns.file : scheduledRuns.vm;
  rs.submitSlot(r,
                [body, cfgPath, j, slot = r.Slot, log, ev](Context ctx) {
                  return body(ctx, cfgPath, j, slot, log, ev);
                },
                log);
}

void submitFlatRun(const std::string& cfgPath, const slotRun& r, const Logger& log, runState& rs) {
  rs.submitSlot(r,
                [body = scheduledRuns.flat, cfgPath, log](Context c) {
                  return body(c, cfgPath, log);
                },
                log);
}

agent::SlotMap runDueJobs(const std::string& cfgPath, const std::vector<agent::JobSchedule>& jobs,
                          agent::SlotMap* slots, agent::FingerprintMap* prints,
                          const std::function<void()>& save, Clock::time_point now,
                          const Logger& log, const serviceHandler& ev, runState& rs) {
  agent::SlotMap own_slots;
  agent::FingerprintMap own_prints;
  if (slots == nullptr) slots = &own_slots;
  if (prints == nullptr) prints = &own_prints;

  // Arming comes before the due check. A new job seen at 03:00 with a 02:00 time gets today's
  // 02:00 stored as handled, so the loop below finds nothing due for it.
  const std::vector<agent::ArmedJob> armed = agent::ArmJobs(jobs, slots, prints, now);
  for (const agent::ArmedJob& a : armed) {
    const std::string first = a.Next == config::kZeroTime ? "no later slot" : longDate(a.Next);
    log.Info("job schedule set; its first run is at " + first +
                 ", and earlier slots are not caught up",
             {{"job", a.Name}, {"change", a.New ? "new" : "retimed"}});
  }
  // Arming is saved at once, since a pass in which no job is due makes no other save.
  if (!armed.empty() && save) save();

  for (const agent::JobSchedule& j : jobs) {
    auto stored = slots->find(j.Name);
    const Clock::time_point last = stored == slots->end() ? config::kZeroTime : stored->second;
    auto [slot, due] = j.Schedule->Due(now, last);
    // A zero slot means there is nothing new since the last one. Any other slot is stored whether
    // it is due or missed, so the next pass starts after it.
    if (slot == config::kZeroTime) continue;
    (*slots)[j.Name] = slot;
    if (due) {
      // The run is recorded first and the slot stored before the run is
      // queued: a crash in between neither runs the slot twice nor loses
      // the run without a trace, since the next start finds the record.
      const slotRun rec = jobSlotRun(j, slot, now);
      rs.slots.add(rec);
      if (save) save();
      submitJobRun(cfgPath, j, rec, log, ev, rs);
      continue;
    }
    log.Warn("missed scheduled job (host off or service stopped); outside the catch-up window, "
             "skipping",
             {{"job", j.Name}, {"scheduled", shortDate(slot)}});
    ev.event(platform::kEventWarning, "Missed the job " + j.Name + " scheduled for " + shortDate(slot));
  }
  return *slots;
}

}  // namespace vellbrim::cli
