/*
 * Settles the runs recorded in rs.slots one at a time. resumeSlotRuns matches a record to a
 * configured job, raises the handled slot, and then either submits the run again or hands it to
 * reportLostRun. A resubmitted record stays in the list, while a reported one is removed.
 * reportLostRun branches on the run key, because flat, file-job and VM-job runs leave different
 * traces; reportLostChain covers the VM jobs.
 */
#include "cmd/vellbrim/service_resume.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include <fmt/format.h>

#include "agent/jobid.h"
#include "agent/summary.h"
#include "cancelwatch/cancelwatch.h"
#include "cmd/vellbrim/run_summary.h"
#include "cmd/vellbrim/service_dates.h"
#include "cmd/vellbrim/service_filejob.h"
#include "cmd/vellbrim/service_jobs.h"
#include "core/text.h"
#include "platform/eventlog.h"
#include "runsummary/summary.h"
#include "runsummary/values.h"

namespace vellbrim::cli {

namespace {

// A default time point, which marks a Started or Queued moment that was never recorded.
constexpr Clock::time_point kNotStarted{};

// The summaries of a VM job's run, one per stage of its chain under one
// chain id, as the chain would have posted them.
void reportLostChain(const Context& ctx, const std::string& cfgPath, config::Config& cfg,
                     const config::Job& j, Clock::time_point started, const Error& err,
                     const Logger& log) {
  const std::vector<std::string> targets = agent::Targets(j);
  const int n = static_cast<int>(targets.size());
  // Computed once before the loop so that the stages share it: three targets give stages 0, 1 and
  // 2 of 3 under one id.
  const std::string id = runsummary::ChainID(started, "schedule:" + j.Name, targets);
  for (int i = 0; i < n; ++i) {
    runsummary::Stage stage;
    stage.Chain = runsummary::StageRef(id, i, n);
    stage.Err = err.Message();
    runsummary::Summary s;
    const std::string name(TrimSpace(targets[i]));
    // A blank target, even one of spaces only, means the PBS datastore; any other name is a local
    // target.
    if (name.empty()) {
      stage.Command = "backup";
      stage.Destination = runsummary::PBSDestination(TrimSpace(cfg.PBS.Datastore));
      s = agent::BuildStageSummary(stage, &cfg, started, Now(), {});
    } else {
      stage.Command = "local-backup";
      // The target may no longer be configured; its type is then passed as empty and the stage is
      // still reported.
      const std::optional<config::Target> t = cfg.Target(targets[i]);
      stage.Destination = runsummary::LocalDestination(targets[i], t ? t->Type : "");
      s = agent::BuildLocalSummary(stage, &cfg, started, Now(), {});
    }
    writeSummaryFile(summaryDir(&cfg, cfgPath), log, s);
    postSummary(ctx, &cfg, log, cfgPath, false, s);
  }
}

// The cast to unsigned char is needed because toupper is undefined for negative char values other
// than EOF.
std::string capitalised(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace

void reportLostRun(const Context& ctx, const std::string& cfgPath, config::Config cfg,
                   const config::Job* job, const slotRun& r, const Error& err, serviceState& st,
                   const Logger& log, const serviceHandler& ev) {
  config::Job j;
  if (job != nullptr) {
    j = *job;
  } else {
    // With the job gone, only the recorded name is known; the other fields keep their defaults.
    j.Name = r.Job;
  }
  // Takes the best start time known: Started, else Queued, else the slot. A run for 10:00 that was
  // queued at 10:05 and never started is reported as started at 10:05.
  Clock::time_point started = r.Started;
  if (started == kNotStarted) started = r.Queued == kNotStarted ? r.Slot : r.Queued;

  // The posts in the branches below run under rctx, so release must come after the last of them.
  auto [rctx, release] = cancelwatch::ReportContext(ctx, cancelwatch::DefaultReportTimeout);
  if (r.Key == flatRunKey) {
    recordFinished({.Key = r.Key, .Name = r.Name, .Started = started, .At = Now(), .Err = err}, st,
                   log, ev);
    runsummary::Stage stage;
    stage.Command = "backup";
    stage.Err = err.Message();
    const runsummary::Summary s = agent::BuildStageSummary(stage, &cfg, started, Now(), {});
    writeSummaryFile(summaryDir(&cfg, cfgPath), log, s);
    postSummary(rctx, &cfg, log, cfgPath, false, s);
  } else if (r.Key.starts_with("filejob:")) {
    // Derived again from the name, so the file-run record and the report carry the same id.
    const std::string id = agent::FileJobID(j.Name);
    recordFileRun(cfgPath, fileRunRecord(j.Name, id, j.PackFormat, {}, err), log);
    reportFileRun(rctx, cfgPath, log, &cfg, j.Name, id, j.PackFormat, agent::Targets(j), started,
                  Now(), {}, err);
  } else {
    reportLostChain(rctx, cfgPath, cfg, j, started, err, log);
  }
  release();

  log.Warn("reporting a scheduled run as failed",
           {{"run", r.Name}, {"scheduled", shortDate(r.Slot)}, {"err", err}});
  ev.event(platform::kEventWarning, fmt::format("{} for {} failed: {}", capitalised(r.Name),
                                                shortDate(r.Slot), err.Message()));
}

void resumeSlotRuns(const Context& ctx, const std::string& cfgPath, const config::Config& cfg,
                    const std::vector<agent::JobSchedule>& jobs, const config::Schedule& flat,
                    serviceState& st, Clock::time_point now, const Logger& log,
                    const serviceHandler& ev, runState& rs) {
  // A local copy, so removing records or submitting runs inside the loop does not disturb the
  // iteration.
  const std::vector<slotRun> runs = rs.slots.list();
  if (runs.empty()) return;
  for (const slotRun& r : runs) {
    const agent::JobSchedule* job = nullptr;
    for (const agent::JobSchedule& j : jobs) {
      if (jobRunKey(j) == r.Key) {
        job = &j;
        break;
      }
    }
    // Its slot is handled: the schedule never submits it again.
    const config::Schedule* schedule = nullptr;
    if (job != nullptr) {
      schedule = job->Schedule.get();
      if (st.JobSlots) {
        // Only an existing entry is raised, and never lowered: with 11:00 already handled, a
        // record for 10:00 leaves it at 11:00.
        if (auto slot = st.JobSlots->find(job->Name); slot != st.JobSlots->end()) {
          slot->second = std::max(slot->second, r.Slot);
        }
      }
    } else if (r.Key == flatRunKey) {
      st.LastSlot = std::max(st.LastSlot, r.Slot);
      // While jobs exist, schedule stays null for a flat record, so its slot is marked but the run
      // is reported instead of queued.
      if (jobs.empty()) schedule = &flat;
    }

    // The window's end is inclusive: with a window of two hours, a 10:00 slot still runs at 12:00
    // but is reported at 12:01. A null schedule or a recorded start also leads to the report.
    if (r.Started == kNotStarted && schedule != nullptr && now - r.Slot <= schedule->Window()) {
      log.Info("running a scheduled run that the service stopped before it started",
               {{"run", r.Name}, {"scheduled", shortDate(r.Slot)}});
      if (job != nullptr) {
        submitJobRun(cfgPath, *job, r, log, ev, rs);
      } else {
        // Clears the previous finish and error, so the state does not show an older outcome beside
        // the new start.
        st.LastRunStarted = now;
        st.LastRunFinished = config::kZeroTime;
        st.LastRunError.clear();
        submitFlatRun(cfgPath, r, log, rs);
      }
      continue;
    }
    reportLostRun(ctx, cfgPath, cfg, job, r,
                  Error::New(r.Started == kNotStarted ? lostBeforeStart : lostBeforeEnd), st, log,
                  ev);
    // Removed only after the report, so the record is not dropped before its failure has been
    // passed on.
    rs.slots.remove(r.Key, r.Slot);
  }
  st.save(log);
}

}  // namespace vellbrim::cli
