/*
 * Takes a run's recovery checkpoint from the choice of consistency to its removal.
 * plannedConsistency makes the plan, takeRunCheckpoint follows it and rewrites it on a fallback,
 * and judgeAttempt sorts the attempt into a checkpoint, warnings and an error. removeRunCheckpoint
 * then deletes or converts the checkpoint, updates the ownership registry and has mergeOutcome
 * judge the result. A checkpoint that judgeAttempt hands out needs removing even when it also
 * returns an error.
 */
#include "agent/checkpoint_removal.h"

#include <chrono>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/owned_checkpoints.h"
#include "hyperv/checkpoints.h"
#include "hyperv/inventory.h"
#include "hyperv/removal.h"
#include "platform/unicode.h"

namespace vellbrim::agent {
namespace {

// Accepts fractions: 0.5 gives 30 seconds.
Duration Minutes(double m) {
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::ratio<60>>(m));
}

bool KeepMode(std::string_view mode) {
  return platform::EqualFold(mode, hyperv::kModeReferencePointKeep);
}

}  // namespace

// Asks the guest last, after the checks that need no query to it. The reason is filled only when a
// running VM is held to crash consistency.
consistencyPlan plannedConsistency(const Context& ctx, const hyperv::VMSummary& vm,
                                   const Logger& log) {
  if (!platform::EqualFold(vm.State, "Running")) return {hyperv::CrashConsistent, ""};
  if (hyperv::IsClientOS()) {
    return {hyperv::CrashConsistent, "Hyper-V on a client OS does not run guest VSS"};
  }
  auto vss = hyperv::GuestVSSStatus(ctx, vm.ID);
  if (!vss) {
    // An unreadable status is not taken as a no: the attempt itself will show it, and
    // takeRunCheckpoint can still fall back.
    log.Warn("could not read the guest backup integration service; trying application-consistent",
             {{"err", vss.error()}});
    return {hyperv::AppConsistent, ""};
  }
  if (!vss->Usable()) return {hyperv::CrashConsistent, "guest VSS unavailable: " + vss->String()};
  return {hyperv::AppConsistent, ""};
}

// Makes at most two attempts. The plan is changed in place, so afterwards it describes the attempt
// that was returned; the first failure lives on only in plan.reason and the log.
checkpointAttempt takeRunCheckpoint(const Context& ctx, const config::Config& cfg,
                                    const hyperv::VMSummary& vm, consistencyPlan& plan,
                                    bool crash_allowed, const Logger& log) {
  checkpointAttempt at = createCheckpointForRun(ctx, cfg, vm, plan.consistency, log);
  if (!at.shouldFallback(ctx, plan.consistency == hyperv::AppConsistent, crash_allowed)) return at;
  log.Warn("application-consistent checkpoint failed, falling back to crash-consistent",
           {{"err", at.Err}});
  plan.reason = fmt::format("application-consistent checkpoint failed: {}", at.Err.Message());
  plan.consistency = hyperv::CrashConsistent;
  return createCheckpointForRun(ctx, cfg, vm, hyperv::CrashConsistent, log);
}

Error judgeAttempt(const Context& ctx, const checkpointAttempt& at,
                   std::optional<hyperv::Checkpoint>& cp, std::vector<std::string>& warnings) {
  // Nothing was asked of Hyper-V, so there is nothing to remove.
  if (at.Cancelled) return at.Err;
  // Handed out before the error checks below, so the caller can remove a checkpoint that came with
  // an error or whose run was cancelled meanwhile.
  if (at.Checkpoint) cp = at.Checkpoint;
  if (at.Unknown) {
    warnings.push_back(
        "a recovery checkpoint may have been left behind: the creation attempt did not return "
        "its identity and check the VM's recovery checkpoints with Get-VMSnapshot and establish "
        "ownership before taking any action");
  }
  if (at.Err) return at.Err.Wrap("create checkpoint");
  // Creation succeeded but the run has ended, so the caller must stop and clean up.
  if (ctx.Done()) return ctx.Err();
  return {};
}

void removeRunCheckpoint(const config::Config& cfg, const hyperv::VMSummary& vm,
                         const hyperv::Checkpoint& cp, vellbrim::Error& err,
                         std::vector<std::string>& warnings, const Logger& log,
                         Observer* observer) {
  const double wait_minutes = cfg.HyperV.MergeWaitMinutes;
  // Starts from a fresh context, so a cancelled run still removes its checkpoint. A merge wait of
  // 60 minutes gives a limit of 90 in all.
  auto [ctx, cancel] =
      WithTimeout(Context::Background(), Minutes(wait_minutes) + std::chrono::minutes(30));
  // Cancels the context on each way out of the function, including the early return.
  struct Release {
    CancelFunc cancel;
    ~Release() { cancel(Error{}); }
  } release{cancel};
  const std::string& mode = cfg.HyperV.CheckpointRemoval;
  if (observer != nullptr) observer->Phase(vm.Name, "merge");
  log.Info("removing recovery checkpoint", {{"mode", mode}});
  const Duration wait = KeepMode(mode) ? Duration{} : Minutes(wait_minutes);
  auto removed = hyperv::DeleteCheckpoint(ctx, vm.Name, cp, mode, wait);
  if (!removed) {
    log.Error("FAILED to remove recovery checkpoint; the VM is running on a delta until it is",
              {{"err", removed.error()}});
    // The entry is marked as failed instead of forgotten, because the checkpoint may still exist.
    // The failure is joined to err so that an earlier error of the run is kept.
    markOwnedFailed(cfg, cp.InstanceID, removed.error(), log);
    err = Join({err, removed.error().Wrap("remove checkpoint")});
    warnings.push_back("left on a delta: " + removed.error().Message());
    return;
  }
  // Comes only after the removal succeeded; forgetting sooner would drop the ownership record of a
  // checkpoint that is still there. A failure here is only logged.
  if (Error e = forgetOwned(cfg, cp.InstanceID)) {
    log.Warn("checkpoint removed but its ownership entry was not cleared", {{"err", e}});
  }
  if (std::string w = mergeOutcome(ctx, cfg, vm.ID, *removed, log); !w.empty()) {
    warnings.push_back(std::move(w));
  }
}

// Returns the text of a warning, or an empty string for none. Keep mode only logs its findings and
// so yields none.
std::string mergeOutcome(const Context& ctx, const config::Config& cfg, const std::string& vm_id,
                         const hyperv::MergeResult& r, const Logger& log) {
  if (!KeepMode(cfg.HyperV.CheckpointRemoval)) return checkMerge(r, log);
  log.Info("recovery checkpoint converted to a reference point",
           {{"merged", r.Merged}, {"secs", r.Seconds}});
  // Pruning needs a new reference point to spare. Without one it is skipped, so the older points
  // stay.
  if (!r.ReferencePoint) {
    log.Warn("no reference point was returned, so the next backup has no baseline and will read "
             "every block",
             {{"note", r.Note}});
  } else if (cfg.HyperV.PruneReferencePoints) {
    pruneReferencePoints(ctx, vm_id, r.ReferencePoint->InstanceID, log);
  }
  return "";
}

// Works as best it can: failures are logged and not returned, so they do not affect the run's
// outcome.
void pruneReferencePoints(const Context& ctx, const std::string& vm_id,
                          std::string_view keep_instance_id, const Logger& log) {
  auto refs = hyperv::ListReferencePoints(ctx, vm_id);
  if (!refs) {
    log.Warn("could not list reference points to prune them", {{"err", refs.error()}});
    return;
  }
  for (const hyperv::ReferencePoint& rp : *refs) {
    // Ignores case, so the same id spelled in other letter case is still recognized and the new
    // baseline is not destroyed.
    if (platform::EqualFold(rp.InstanceID, keep_instance_id)) continue;
    if (Error e = hyperv::DestroyReferencePoint(ctx, rp.WMIPath)) {
      log.Warn("could not destroy a stale reference point", {{"ref", rp.InstanceID}, {"err", e}});
      // One point that cannot be destroyed does not keep the others from being tried.
      continue;
    }
    log.Info("destroyed stale reference point",
             {{"ref", rp.InstanceID}, {"rct_id", fmt::format("{}", fmt::join(rp.RCTIDs, ","))}});
  }
}

}  // namespace vellbrim::agent
