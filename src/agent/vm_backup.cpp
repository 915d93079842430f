/*
 * BackupVM takes one VM through runVM, which clears leftover checkpoints, picks the disks, copies
 * the configuration, takes a recovery checkpoint and then hands the upload to a BackupRun that may
 * call vmSession::attempt more than once. Previous state, provenance, frozen paths and the bundle
 * are settled before the first attempt, while disk results and the backup time are set again by
 * each one. Errors and warnings gather in one VMResult passed by reference. The checkpoint goes to
 * a checkpointRemoval that outlives runVM, so its destructor can still add to that result before
 * BackupVM returns it.
 */
#include "agent/vm_backup.h"

#include <chrono>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "agent/checkpoint_create.h"
#include "agent/checkpoint_removal.h"
#include "agent/config_bundle.h"
#include "agent/disks.h"
#include "agent/identity.h"
#include "agent/names.h"
#include "agent/observer.h"
#include "agent/owned_checkpoints.h"
#include "agent/pve_config.h"
#include "agent/state.h"
#include "core/json_writer.h"
#include "core/text.h"
#include "hyperv/checkpoints.h"
#include "hyperv/inventory.h"
#include "pbs/retry.h"
#include "platform/machine.h"
#include "platform/unicode.h"
#include "rct/rct.h"
#include "rctprov/rctprov.h"

namespace vellbrim::agent {

namespace {

constexpr char kDescriptionBlob[] = "hyperv-vm.json.blob";

// Removes the run's checkpoint when the VM's run ends, however it ends.
struct checkpointRemoval {
  const config::Config& cfg;
  const hyperv::VMSummary& vm;
  const Logger& log;
  Observer& obs;
  vmresult::VMResult& res;
  // Stays empty until runVM hands it to judgeAttempt, so a run that ends earlier has nothing to
  // remove.
  std::optional<hyperv::Checkpoint> cp;

  // After a normal return res.Err already holds runVM's error here. When an exception unwinds,
  // that assignment did not happen and res.Err is still empty.
  ~checkpointRemoval() {
    if (cp) removeRunCheckpoint(cfg, vm, *cp, res.Err, res.Warnings, log, &obs);
  }
};

// What the sessions of one VM share: settled before the first attempt and
// kept for every later one.
struct vmSession {
  const Context& ctx;
  const config::Config& cfg;
  const hyperv::VMSummary& vm;
  const Logger& log;
  Observer& obs;
  vmresult::VMResult& res;
  // Not const, because attempt rewrites BackupTime and then serialises the description from it.
  hyperv::VMInfo& info;
  const std::vector<hyperv::DiskDrive*>& keep;
  const std::set<std::string>& frozen;  // the checkpoint's disk paths, lower-cased
  const std::optional<State>& prev;
  int64_t runs;
  const std::map<std::string, rctprov::Record>& provenance;  // by archive; rct only
  const std::optional<ConfigCopy>& bundle;
  pbs::RunWarnings& warnings;

  Error attempt(pbs::BackupWriter& w);
  rctPlan planFor(const hyperv::DiskDrive& d);
  void storeState(pbs::BackupWriter& w);
};

// Without an entry from the previous run the plan goes back with an empty SinceID, which means no
// baseline. Otherwise the recorded id is looked up under the disk's present key, and the
// provenance records decide whether the run is also an audit.
rctPlan vmSession::planFor(const hyperv::DiskDrive& d) {
  rctPlan plan;
  plan.Enabled = cfg.HyperV.RCT;
  const DiskState* entry = Disk(prev, d.Archive);
  if (!entry) return plan;
  std::string key = d.Key();
  plan.SinceID = RCTID(prev, d.Archive, key);
  if (!rct::KeyMatches(entry->DiskKey, key)) {
    log.Warn("change-tracking baseline was recorded at a different location, reading every block",
             {{"archive", d.Archive}, {"recorded", entry->DiskKey}, {"now", key}});
  }
  auto rec = provenance.find(d.Archive);
  // A disk without a provenance record keeps Compare false, whatever the audit settings say.
  if (rec == provenance.end()) return plan;
  rctprov::Config settings{.Always = cfg.HyperV.RCTCompare,
                           .Every = cfg.HyperV.RCTCompareEvery,
                           .Runs = runs};
  rctprov::Audit a = rctprov::NeedsAudit(entry->Provenance, rec->second, settings);
  plan.Compare = a.audit;
  // Asking again with default settings singles out an audit that the records themselves call for.
  // One that comes from the host's compare settings has been logged by runVM already, once for the
  // VM.
  if (a.audit && rctprov::NeedsAudit(entry->Provenance, rec->second, {}).audit) {
    log.Warn("audit run: reading every block to check the change set",
             {{"archive", d.Archive}, {"reason", a.reason}});
    warnings.Keep("audit run: reading every block because " + a.reason);
  }
  return plan;
}

// Built from res.Disks, so it has to run after the disk loop. An upload error is logged and not
// returned, so it does not fail the backup here.
void vmSession::storeState(pbs::BackupWriter& w) {
  State st;
  st.Source = "vm";
  st.Runs = nextRuns(prev);
  int without_id = 0;
  for (const vmresult::DiskResult& d : res.Disks) {
    DiskState& ds = st.Disks[d.Archive];
    ds.DiskKey = d.Key;
    ds.RCTID = d.RCTID;
    if (auto it = provenance.find(d.Archive); it != provenance.end()) ds.Provenance = it->second;
    if (d.Stats && d.Stats->RCTMissed != 0) {
      // A change set that missed blocks is no baseline to build on. The cleared id leaves the next
      // run without a SinceID for this disk, and the disk is counted in without_id below.
      ds.RCTID.clear();
      warnings.Add(fmt::format(
          "{}: change tracking under-reported {} block(s) that the audit read; the next backup "
          "reads this disk in full",
          d.Archive, d.Stats->RCTMissed));
    }
    without_id += ds.RCTID.empty();
  }
  if (Error e = st.Upload(ctx, w)) {
    log.Warn("could not store the change-tracking state; the next backup will read every block",
             {{"err", e}});
  } else if (without_id > 0) {
    log.Warn("some disks had no change-tracking id, so the next backup will read them in full",
             {{"disks", without_id}});
  }
}

// One session from the first disk to Finish. It may follow an attempt that was lost halfway, so it
// must not rely on anything that attempt left in res or warnings.
Error vmSession::attempt(pbs::BackupWriter& w) {
  // Drops what a lost session added, so that its chunk retries are not reported for the one that
  // succeeds.
  warnings.Reset();
  // Without this, two disks and one restart could leave up to four results.
  res.Disks.clear();
  // A new session may have taken a later backup time than the run chose.
  info.BackupTime = Clock::time_point(std::chrono::seconds(w.Ref.Time));
  res.BackupTime = info.BackupTime;
  for (hyperv::DiskDrive* d : keep) {
    // Both sides are lower-cased because the checkpoint may spell a path in another case. The
    // check comes just before the disk's own upload, so earlier disks have been sent by the time
    // it fails.
    if (!frozen.contains(platform::ToLower(d->Path))) {
      return Errorf("disk {} ({}) is not covered by the checkpoint", d->Key(), d->Path);
    }
    obs.Phase(vm.Name, "disk");
    rctPlan plan = planFor(*d);
    const std::string archive = d->Archive;
    diskRun dr = backupDisk(
        ctx, w, *d, cfg.Workers, plan, log,
        [&, archive](uint64_t done, uint64_t total, uint64_t sent) {
          obs.DiskProgress(vm.Name, archive, done, total, sent);
        },
        [&](const std::string& msg) { warnings.Add(msg); });
    // Returning before the push_back keeps a failed disk's partial result out of res.Disks.
    if (dr.Err) return dr.Err.Wrapf("disk {}", d->Path);
    if (dr.Res.Stats && dr.Res.Stats->UploadRetries != 0) {
      warnings.Add(fmt::format("{}: {} chunk upload(s) retried after a connection error",
                               d->Archive, dr.Res.Stats->UploadRetries));
    }
    res.Disks.push_back(std::move(dr.Res));
  }
  obs.Phase(vm.Name, "finishing");
  if (cfg.HyperV.RCT) storeState(w);
  if (bundle) {
    if (Error e = w.UploadBlob(ctx, kConfigBundleBlob, bundle->zip)) return e;
  }
  // Serialised here and not in runVM, since BackupTime may have changed with this session and
  // backupDisk has set the disks' VirtualSize.
  if (Error e = w.UploadBlob(ctx, kDescriptionBlob, vmDescription(info))) return e;
  if (cfg.HyperV.WritePVEConfig) {
    if (Error e = w.UploadBlob(ctx, kPVEConfigBlob, PVEConfig(info, keep))) return e;
  }
  return w.Finish(ctx);
}

// Used on both sides of the checkpoint: before it when VSS is known to be unavailable, after it
// when the event log shows that VSS was skipped.
Error crashNotAllowed(std::string_view reason) {
  return Errorf(
      "application-consistent backup not possible ({}) and allow_crash_consistent is false",
      reason);
}

// The VM's run up to and with its sessions; the caller removes the
// checkpoint that removal holds.
Error runVM(const Context& ctx, const config::Config& cfg, const pbs::Client& client,
            const hyperv::VMSummary& vm, const Logger& log, Observer& obs,
            vmresult::VMResult& res, checkpointRemoval& removal) {
  // Runs before this run's own checkpoint exists, so that one cannot turn up in the list. A failed
  // listing is only logged, but a leftover that cannot be cleared ends the run.
  if (auto listed = hyperv::ListRecoveryCheckpoints(ctx, vm.ID); !listed) {
    log.Warn("could not list existing recovery checkpoints", {{"err", listed.error()}});
  } else {
    OwnedLeftovers left = ClearOwnedLeftovers(ctx, cfg, vm, *listed, log);
    if (left.err) return left.err.Wrap("clear a leftover recovery checkpoint before backing up");
    for (std::string& w : warnForeignCheckpoints(left.kept, log)) {
      res.Warnings.push_back(std::move(w));
    }
  }

  auto info = hyperv::GetVM(ctx, vm.ID);
  if (!info) return info.error().Wrap("read VM config");
  // The candidates are pointers obtained from *info, so info has to stay in place until the
  // sessions are over.
  std::vector<hyperv::DiskDrive*> candidates = assignArchives(*info);
  if (candidates.empty()) return Error::New("VM has no virtual hard disks to back up");
  DiskExclusion ex = excludeDisks(&cfg, *info, candidates, log, true);
  // Copied before the error check, so a refused exclusion still reports its warnings.
  for (std::string& w : ex.Warnings) res.Warnings.push_back(std::move(w));
  if (ex.Err) return ex.Err;

  std::optional<State> prev;
  int64_t runs = 0;
  std::map<std::string, rctprov::Record> provenance;
  if (cfg.HyperV.RCT) {
    prev = ReadState(ctx, client, "vm", res.BackupID, log);
    if (!prev) {
      log.Info("no usable state blob in this backup group; this run reads every block",
               {{"backup_id", res.BackupID}});
    } else {
      runs = prev->Runs;
    }
    if (cfg.HyperV.RCTCompare) {
      log.Info("audit run: rct_compare is set for this host, reading every block to check the "
               "change set");
    } else if (cfg.HyperV.RCTCompareEvery > 0 && runs % cfg.HyperV.RCTCompareEvery == 0) {
      // With an interval of 5 this is logged at 0, 5 and 10 runs. The test for a positive interval
      // also keeps the modulo from dividing by zero.
      log.Info("audit run: reading every block to check the change set",
               {{"every", cfg.HyperV.RCTCompareEvery}, {"runs", runs}});
    }
    provenance = provenanceRecords(ctx, vm.ID, ex.Keep, log);
  }

  obs.Phase(vm.Name, "export");
  std::optional<ConfigCopy> bundle;
  // A failed copy does not end the run: bundle stays empty and attempt leaves that blob out.
  if (auto copied = copyConfig(ctx, vm.ID); !copied) {
    log.Warn("VM configuration copy failed; restore will rebuild the VM from settings and UEFI "
             "boot entries/vTPM will be lost",
             {{"err", copied.error()}});
  } else {
    bundle = std::move(*copied);
    info->HasVmgs = bundle->has_vmgs;
    if (!bundle->has_vmgs) {
      log.Info("VM has no guest-state file (.vmgs); configuration bundle holds the .vmcx only");
    }
  }

  consistencyPlan plan = plannedConsistency(ctx, vm, log);
  // An unset allow_crash_consistent counts as true.
  const bool crash_allowed = cfg.HyperV.AllowCrashConsistent.value_or(true);
  // A stopped VM is crash-consistent without a reason, so it passes here even when crash
  // consistency is refused.
  if (!plan.reason.empty()) {
    if (!crash_allowed) return crashNotAllowed(plan.reason);
    log.Warn("backing up crash-consistent", {{"reason", plan.reason}});
  }

  obs.Phase(vm.Name, "checkpoint");
  log.Info("creating recovery checkpoint",
           {{"consistency", std::string(hyperv::String(plan.consistency))}});
  // Taken before the checkpoint, so an event logged while it is being made falls inside the
  // searched period.
  const Clock::time_point t0 = Now();
  checkpointAttempt at = takeRunCheckpoint(ctx, cfg, vm, plan, crash_allowed, log);
  // removal.cp is handed over before the error is looked at, so the early returns below leave the
  // checkpoint to the caller's removal.
  if (Error err = judgeAttempt(ctx, at, removal.cp, res.Warnings)) return err;

  if (plan.consistency == hyperv::AppConsistent) {
    auto skipped = hyperv::VSSUnsupportedSince(ctx, t0);
    if (!skipped) {
      log.Warn("could not check the VMMS event log for skipped VSS", {{"err", skipped.error()}});
    } else if (*skipped) {
      const std::string reason = "Hyper-V logged event 10130 (VSS not supported on this host)";
      if (!crash_allowed) return crashNotAllowed(reason);
      log.Warn("guest VSS did not run; recording the backup as crash-consistent",
               {{"reason", reason}});
      plan.consistency = hyperv::CrashConsistent;
      plan.reason = reason;
    }
  }

  res.Consistency = std::string(hyperv::String(plan.consistency));
  if (plan.consistency == hyperv::CrashConsistent && !plan.reason.empty()) {
    res.Warnings.push_back("crash-consistent: " + plan.reason);
    if (platform::EqualFold(cfg.HyperV.GuestBackupType, "full")) {
      res.Warnings.push_back(
          "guest_backup_type is full but VSS did not run, so guest application logs were not "
          "truncated");
    }
  }

  // Stays empty without a checkpoint, and attempt then refuses the first disk.
  std::set<std::string> frozen;
  if (at.Checkpoint) {
    for (const std::string& p : at.Checkpoint->DiskPaths) frozen.insert(platform::ToLower(p));
  }
  auto host = platform::HostName();
  info->Host = host ? *host : "";
  info->Consistency = res.Consistency;
  info->AgentVersion = std::string(Version);
  // Session times are whole seconds, so 12:00:07.9 is recorded as 12:00:07.
  info->BackupTime = std::chrono::floor<std::chrono::seconds>(Now());
  res.BackupTime = info->BackupTime;

  // Until All() is written back below, new warnings belong in this object. One pushed straight to
  // res.Warnings could be overwritten.
  pbs::RunWarnings warnings = pbs::NewRunWarnings(res.Warnings);
  vmSession session{ctx,    cfg,  vm,   log,        obs,        res,    *info,   ex.Keep,
                    frozen, prev, runs, provenance, bundle, warnings};
  pbs::BackupRun::Outcome out =
      pbs::NewBackupRun(client, "vm", res.BackupID, res.BackupTime, &log)
          .Run(ctx, [&session](pbs::BackupWriter& w) { return session.attempt(w); });
  if (out.restarts > 0) warnings.Keep(pbs::RestartWarning(out.restarts));
  res.Warnings = warnings.All();
  return out.err;
}

}  // namespace

std::string vmDescription(const hyperv::VMInfo& info) {
  JsonWriter w(true);
  hyperv::WriteVMInfo(w, info);
  return w.str();
}

vmresult::VMResult BackupVM(const Context& ctx, const config::Config& cfg,
                            const pbs::Client& client, const hyperv::VMSummary& vm,
                            const Logger& base_log) {
  vmresult::VMResult res;
  const Clock::time_point start = Now();
  res.VM = vm.Name;
  res.BackupID = BackupID(cfg.HyperV.BackupIDPrefix, vm.Name);
  Logger log = base_log.With({{"vm", vm.Name}});
  std::shared_ptr<Observer> obs = ObserverFrom(ctx);
  try {
    // Declared inside the try block, so the checkpoint is removed before the catch body runs and
    // before Duration is taken, which therefore includes the removal.
    checkpointRemoval removal{cfg, vm, log, *obs, res, {}};
    res.Err = runVM(ctx, cfg, client, vm, log, *obs, res, removal);
  } catch (const std::exception& e) {
    // The removal has run by now; its error stays beside the fault's.
    res.Err = Join({Errorf("panic: {}", e.what()), res.Err});
  }
  res.Duration = Now() - start;
  return res;
}

}  // namespace vellbrim::agent
