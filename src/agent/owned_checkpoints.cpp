/*
 * Settles which recovery checkpoints on a VM are this agent's leftovers, destroys those and keeps
 * the registry in step with the host. The sweep starts from registry entries and the per-VM step
 * from a listing, but both load the registry, build an ownership context and ask
 * checkpoint::Decide. On RemoveOwned both go through DestroyLeftover and checkMerge before the
 * entry is forgotten. A failed removal leaves the entry in the registry with the failure marked on
 * it, so a later run meets it again.
 */
#include "agent/owned_checkpoints.h"

#include <unistd.h>

#include <chrono>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/gotext.h"
#include "hyperv/checkpoints.h"
#include "hyperv/inventory.h"
#include "hyperv/removal.h"
#include "platform/process_alive.h"
#include "platform/winpath.h"
#include "update/marker.h"

namespace vellbrim::agent {

std::function<std::optional<Clock::time_point>()> processStartTime = [] {
  return platform::ProcessStartTime(static_cast<int>(::getpid()));
};

namespace {

int64_t SelfPID() { return static_cast<int64_t>(::getpid()); }

// Leftovers are always destroyed, whatever checkpoint_removal says: they
// are no baseline of any run.
Result<hyperv::MergeResult> DestroyLeftover(const Context& ctx, const config::Config& cfg,
                                            const std::string& vm_name, const std::string& vm_id,
                                            const hyperv::StaleCheckpoint& s) {
  hyperv::Checkpoint cp{.WMIPath = s.WMIPath, .InstanceID = s.InstanceID, .VMID = vm_id};
  // The ratio of 60 makes the setting a count of minutes: 10 becomes 600 seconds before the cast
  // to Duration.
  const auto wait = std::chrono::duration_cast<Duration>(
      std::chrono::duration<double, std::ratio<60>>(cfg.HyperV.MergeWaitMinutes));
  return hyperv::DeleteCheckpoint(ctx, vm_name, cp, hyperv::kModeDestroy, wait);
}

}  // namespace

std::string dataDir(const config::Config* cfg) {
  if (cfg != nullptr && !cfg->DataDir.empty()) return cfg->DataDir;
  return platform::Dir(config::DefaultConfigPath());
}

std::string checkpointsPath(const config::Config* cfg) { return checkpoint::Path(dataDir(cfg)); }

// Verified is tested first, so Merged has no say when the outcome is unknown: that case is logged
// but adds nothing to the run's warnings. Only a verified result that is not merged yields a text.
std::string checkMerge(const hyperv::MergeResult& r, const Logger& log) {
  if (!r.Verified) {
    log.Warn("recovery checkpoint removed; merge could not be verified", {{"note", r.Note}});
    return "";
  }
  if (r.Merged) {
    log.Info("recovery checkpoint merged", {{"secs", r.Seconds}});
    return "";
  }
  const std::string leaked = fmt::format("{}", fmt::join(r.Leaked, ", "));
  log.Error(
      "recovery checkpoint removed but its AVHDX was NOT merged - the disk chain grows on every "
      "backup until VMMS merges it (restart vmms, or shut down and Merge-VHD)",
      {{"leaked", leaked}, {"waited_secs", r.Seconds}, {"note", r.Note}});
  // Seconds are rounded to whole ones: 12.4 with one file and the note "note" gives "checkpoint
  // AVHDX not merged after 12s: a.avhdx (note)". An empty note leaves out the parentheses too.
  std::string text = fmt::format("checkpoint AVHDX not merged after {:.0f}s: {}", r.Seconds, leaked);
  if (!r.Note.empty()) text += " (" + r.Note + ")";
  return text;
}

bool otherRunInProgress(const config::Config* cfg) {
  update::MarkerState st = update::BackupRunning(dataDir(cfg));
  // A marker with pid 0 names no process and does not count. The own pid is excluded, or a marker
  // of this process would make it look like another run to itself.
  return st.running && st.marker.PID != 0 && st.marker.PID != SelfPID();
}

checkpoint::Context ownershipContext(const config::Config* cfg) {
  checkpoint::Context c{.CurrentPID = SelfPID(), .RunInProgress = otherRunInProgress(cfg)};
  // The start time tells a row of this process from one that a former process with the same pid
  // wrote. When it is unknown the field keeps its default.
  if (std::optional<Clock::time_point> started = processStartTime()) c.ProcessStarted = *started;
  return c;
}

Error recordOwnedIn(const std::string& registry, const hyperv::VMSummary& vm,
                    const hyperv::Checkpoint& cp) {
  checkpoint::Checkpoint made{.VMID = vm.ID,
                              .InstanceID = cp.InstanceID,
                              .WMIPath = cp.WMIPath,
                              .Kind = checkpoint::KindRecovery,
                              .DiskPaths = cp.DiskPaths};
  // The pid stored here is the same value ownershipContext later passes as CurrentPID, which is
  // how a row is recognised as this process's own.
  return checkpoint::Record(registry, checkpoint::OwnerFor(vm.ID, vm.Name, made, SelfPID(), Now()));
}

Error recordOwned(const config::Config& cfg, const hyperv::VMSummary& vm,
                  const hyperv::Checkpoint& cp) {
  return recordOwnedIn(checkpointsPath(&cfg), vm, cp);
}

Error forgetOwned(const config::Config& cfg, std::string_view instance_id) {
  return checkpoint::Forget(checkpointsPath(&cfg), instance_id);
}

void markOwnedFailed(const config::Config& cfg, std::string_view instance_id, const Error& cause,
                     const Logger& log) {
  // The callers already hold the removal error and return it, so a registry failure on top of it
  // is not handed back to them.
  if (Error e = checkpoint::MarkFailed(checkpointsPath(&cfg), instance_id, cause)) {
    log.Warn("could not record the failed checkpoint removal in the registry", {{"err", e}});
  }
}

checkpoint::Checkpoint checkpointFromStale(std::string_view vm_id,
                                           const hyperv::StaleCheckpoint& s) {
  checkpoint::Checkpoint cp{.VMID = std::string(vm_id),
                            .InstanceID = s.InstanceID,
                            .WMIPath = s.WMIPath,
                            .Kind = checkpoint::KindRecovery};
  // A time that does not parse leaves Created at its default instead of rejecting the checkpoint,
  // because the match with the registry rests on the instance id.
  if (auto t = ParseRFC3339(s.CreationTime)) cp.Created = *t;
  return cp;
}

const hyperv::StaleCheckpoint* findStale(const std::vector<hyperv::StaleCheckpoint>& listed,
                                         std::string_view instance_id) {
  for (const hyperv::StaleCheckpoint& s : listed) {
    // The result points into listed, so it is valid only while that vector lives unchanged.
    if (checkpoint::SameInstance(s.InstanceID, instance_id)) return &s;
  }
  return nullptr;
}

Error CleanupOwnedCheckpoints(const Context& ctx, const config::Config* cfg, const Logger& log) {
  if (cfg == nullptr || !log.handler()) return {};
  const std::string path = checkpointsPath(cfg);
  auto owners = checkpoint::Load(path);
  if (!owners) return owners.error();
  // With nothing recorded the sweep ends here, before any call to the host.
  if (owners->empty()) return {};

  // A failed listing must not be taken for a host without VMs, so the step for deleted VMs is
  // skipped as a whole and the sweep goes on with all entries.
  if (auto vms = hyperv::ListVMs(ctx); !vms) {
    log.Warn("could not list VMs, so registry entries for deleted VMs cannot be dropped this run",
             {{"err", vms.error()}});
  } else {
    std::vector<std::string> present;
    for (const hyperv::VMSummary& vm : *vms) present.push_back(vm.ID);
    for (const checkpoint::Owner& o : checkpoint::DeletedVMEntries(*owners, present)) {
      log.Info("forgetting a checkpoint entry for a VM that no longer exists",
               {{"vm", o.VM}, {"checkpoint", o.InstanceID}});
      // A registry that cannot be updated ends the sweep here, before any checkpoint is removed.
      // In the loop further down the same failure is only collected.
      if (Error e = checkpoint::Forget(path, o.InstanceID)) return e;
    }
    // The vector still holds the rows just forgotten; without the reload the loop would ask the
    // host for checkpoints of VMs that are gone.
    owners = checkpoint::Load(path);
    if (!owners) return owners.error();
  }

  const checkpoint::Context own = ownershipContext(cfg);
  std::vector<Error> errs;
  // Forget and markOwnedFailed change the file, not this vector, so the loop stays valid while
  // entries are dropped.
  for (const checkpoint::Owner& o : *owners) {
    Logger elog = log.With({{"vm", o.VM},
                            {"checkpoint", o.InstanceID},
                            {"created", FormatRFC3339(o.Created, true)},
                            {"pid", o.PID}});
    if (o.Attempts > 0 && !o.LastError.empty()) {
      elog.Warn("a checkpoint this agent could not remove earlier is still recorded",
                {{"attempts", o.Attempts}, {"last_error", o.LastError}});
    }
    // Listed anew for each entry, so a second entry of the same VM sees the state after the first
    // one's removal.
    auto listed = hyperv::ListRecoveryCheckpoints(ctx, o.VMID);
    if (!listed) {
      elog.Error("cannot list recovery checkpoints; keeping the entry for the next run",
                 {{"err", listed.error()}});
      errs.push_back(listed.error().Wrap(fmt::format("{}: list recovery checkpoints", o.VM)));
      // Only a listing that succeeded can show that a checkpoint is gone. The entry is therefore
      // kept, and no failed attempt is counted, since no removal was tried.
      continue;
    }
    const hyperv::StaleCheckpoint* s = findStale(*listed, o.InstanceID);
    if (s == nullptr) {
      elog.Info("checkpoint from an earlier run is already gone");
      if (Error e = checkpoint::Forget(path, o.InstanceID)) errs.push_back(e);
      continue;
    }
    // Decide gets the checkpoint as the host lists it and the whole registry, so a row that names
    // another VM for this id is seen as well.
    checkpoint::Verdict v = checkpoint::Decide(checkpointFromStale(o.VMID, *s), *owners, own);
    if (v.decision != checkpoint::RemoveOwned) {
      elog.Info("leaving a recovery checkpoint in place", {{"why", v.reason}});
      continue;
    }
    elog.Warn("removing a recovery checkpoint left by an earlier run that did not finish",
              {{"why", v.reason}});
    auto removed = DestroyLeftover(ctx, *cfg, o.VM, o.VMID, *s);
    if (!removed) {
      elog.Error(
          "FAILED to remove a leftover recovery checkpoint; the VM is running on a delta until it "
          "is",
          {{"err", removed.error()}});
      markOwnedFailed(*cfg, o.InstanceID, removed.error(), elog);
      errs.push_back(removed.error());
      continue;
    }
    // An unmerged file does not keep the entry: the checkpoint itself is gone, so a later sweep
    // would have nothing to remove. It is logged and does not become part of the returned error.
    if (std::string w = checkMerge(*removed, elog); !w.empty()) {
      elog.Warn("leftover checkpoint removed but its AVHDX was not merged", {{"warning", w}});
    }
    if (Error e = checkpoint::Forget(path, o.InstanceID)) errs.push_back(e);
  }
  return Join(std::move(errs));
}

OwnedLeftovers ClearOwnedLeftovers(const Context& ctx, const config::Config& cfg,
                                   const hyperv::VMSummary& vm,
                                   const std::vector<hyperv::StaleCheckpoint>& existing,
                                   const Logger& log) {
  OwnedLeftovers out;
  if (existing.empty()) return out;
  auto owners = checkpoint::Load(checkpointsPath(&cfg));
  if (!owners) {
    // Without the registry nothing can be shown to be ours, so everything listed is kept and
    // nothing is destroyed.
    out.kept = existing;
    out.err = owners.error().Wrap(
        "read this agent's checkpoint registry, so its own leftovers cannot be told apart from "
        "another product's");
    return out;
  }
  const checkpoint::Context own = ownershipContext(&cfg);
  std::vector<Error> errs;
  for (const hyperv::StaleCheckpoint& s : existing) {
    checkpoint::Verdict v = checkpoint::Decide(checkpointFromStale(vm.ID, s), *owners, own);
    if (v.decision != checkpoint::RemoveOwned) {
      log.Debug("leaving an existing recovery checkpoint in place",
                {{"created", s.CreationTime}, {"why", v.reason}});
      out.kept.push_back(s);
      continue;
    }
    log.Warn("removing a recovery checkpoint left by an earlier run of this agent",
             {{"created", s.CreationTime}, {"why", v.reason}});
    auto removed = DestroyLeftover(ctx, cfg, vm.Name, vm.ID, s);
    if (!removed) {
      markOwnedFailed(cfg, s.InstanceID, removed.error(), log);
      errs.push_back(removed.error());
      // The checkpoint is still on the VM, so it counts as kept in addition to the error.
      out.kept.push_back(s);
      continue;
    }
    if (std::string w = checkMerge(*removed, log); !w.empty()) {
      log.Warn("leftover checkpoint removed but its AVHDX was not merged", {{"warning", w}});
    }
    // If this fails the checkpoint is gone all the same and stays out of kept. The row left behind
    // is dropped by a later sweep, which no longer finds it on the host.
    if (Error e = forgetOwned(cfg, s.InstanceID)) errs.push_back(e);
  }
  out.err = Join(std::move(errs));
  return out;
}

std::vector<std::string> warnForeignCheckpoints(const std::vector<hyperv::StaleCheckpoint>& kept,
                                                const Logger& log) {
  std::vector<std::string> out;
  for (const hyperv::StaleCheckpoint& s : kept) {
    log.Warn("existing recovery checkpoint was not removed by this agent and is left in place",
             {{"created", s.CreationTime}, {"age_hours", fmt::format("{:.1f}", s.AgeHours)}});
    out.push_back(fmt::format(
        "a recovery checkpoint created at {} ({:.1f} h old) was not removed and is left in place; "
        "it may belong to another backup product or to a run in progress",
        s.CreationTime, s.AgeHours));
  }
  return out;
}

}  // namespace vellbrim::agent
