/*
 * Backs one VM up into its local store. BackupVMLocal prepares the run and calls backupVM, which
 * clears old checkpoints, picks the disks, takes a checkpoint, opens the target and the VM's
 * store, writes the disks one by one and records a single restore point. A vmClosing object
 * surrounds that work and does the closing steps in its destructor, so an early return and a
 * caught exception end the same way. Disks, warnings and the error gather in one LocalVMRun, which
 * keeps what was finished before a failure.
 */
#include "agent/local_backup.h"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <exception>

#include <fmt/format.h>

#include "agent/checkpoint_create.h"
#include "agent/checkpoint_removal.h"
#include "agent/disks.h"
#include "agent/names.h"
#include "agent/observer.h"
#include "agent/owned_checkpoints.h"
#include "agent/state.h"
#include "core/encoding.h"
#include "core/text.h"
#include "hyperv/checkpoints.h"
#include "hyperv/inventory.h"
#include "local/volume_target.h"
#include "platform/unicode.h"
#include "vmresult/result.h"

namespace vellbrim::agent {

// RAND_bytes returns 1 on success and 0 or -1 on failure, so anything but 1 counts as a failure.
std::function<bool(unsigned char* buf, int n)> randomBytes = [](unsigned char* buf, int n) {
  return RAND_bytes(buf, n) == 1;
};

std::string storeName(std::string_view s) {
  std::string t(TrimSpace(s));
  if (t.empty()) return "unknown";
  // "." or ".." would name the "vms" folder itself or leave it.
  if (t.find_first_not_of('.') == std::string::npos) return std::string(t.size(), '-');
  // Each character that a Windows file name may not contain becomes one dash, so "SCSI:0:1" gives
  // "SCSI-0-1".
  for (char& c : t) {
    if (std::string_view(":/\\*?\"<>|").find(c) != std::string_view::npos) c = '-';
  }
  return t;
}

std::string randomStoreID() {
  unsigned char b[8];
  if (!randomBytes(b, sizeof b)) {
    return fmt::format("store-{}", std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       Now().time_since_epoch())
                                       .count());
  }
  return HexEncode(std::span<const uint8_t>(b, sizeof b));
}

namespace {

// The closing steps of a VM, run however it ends: the target's release,
// the checkpoint's removal, the duration and the observer's last word.
struct vmClosing {
  const config::Config& cfg;
  const hyperv::VMSummary& vm;
  const Logger& log;
  Observer& obs;
  Clock::time_point start;
  LocalVMRun& run;
  // Set as soon as the opener returns, before its error is looked at, so the release runs for a
  // failed opening too.
  std::function<void()> release;
  // Empty as long as there is no checkpoint to remove.
  std::optional<hyperv::Checkpoint> cp;

  // The order counts. The target is released first, then the removal may still add an error or
  // warnings to the run, and only after that are the duration and the observer's view taken, so
  // both include the removal.
  ~vmClosing() {
    if (release) release();
    if (cp) removeRunCheckpoint(cfg, vm, *cp, run.Err, run.Res.Warnings, log, nullptr);
    run.Res.Duration = Now() - start;
    vmresult::VMResult view;
    view.VM = run.Res.VM;
    view.Consistency = run.Res.Consistency;
    view.Duration = run.Res.Duration;
    view.Err = run.Err;
    obs.VMFinished(vm.Name, std::move(view));
  }
};

Error backupVM(const Context& ctx, const config::Config& cfg, const hyperv::VMSummary& vm,
               const LocalOptions& opts, const Logger& log, Observer& obs, LocalResult& res,
               vmClosing& closing) {
  // A failed listing is only logged, and the run goes on without the check for foreign
  // checkpoints.
  if (auto listed = hyperv::ListRecoveryCheckpoints(ctx, vm.ID); !listed) {
    log.Warn("could not list existing recovery checkpoints", {{"err", listed.error()}});
  } else {
    OwnedLeftovers left = ClearOwnedLeftovers(ctx, cfg, vm, *listed, log);
    if (left.err) return left.err;
    // Whatever could not be cleared blocks the run, and the message gives the greatest age among
    // them.
    if (!left.kept.empty()) {
      double oldest = 0;
      for (const auto& k : left.kept) oldest = std::max(oldest, k.AgeHours);
      return Errorf(
          "this VM already has {} recovery checkpoint(s), oldest {:.1f} h, that this agent did "
          "not create or could not take over: refusing to take another",
          left.kept.size(), oldest);
    }
  }

  auto info = hyperv::GetVM(ctx, vm.ID);
  if (!info) return info.error().Wrap("read VM config");
  std::vector<hyperv::DiskDrive*> candidates = assignArchives(*info);
  if (candidates.empty()) return Error::New("VM has no virtual hard disks to back up");
  DiskExclusion ex = excludeDisks(&cfg, *info, candidates, log, false);
  // The warnings are moved over before the error is checked, so they reach the result even when
  // the exclusion ends the run.
  for (std::string& w : ex.Warnings) res.Warnings.push_back(std::move(w));
  if (ex.Err) return ex.Err;

  // Stays empty without RCT, and each disk is then handed a null pointer for its audit state.
  std::optional<localProvenance> prov;
  if (opts.RCT) {
    prov.emplace();
    prov->Config.Always = cfg.HyperV.RCTCompare || opts.Compare;
    prov->Config.Every = cfg.HyperV.RCTCompareEvery;
    prov->Records = provenanceRecords(ctx, vm.ID, ex.Keep, log);
  }

  consistencyPlan plan = plannedConsistency(ctx, vm, log);
  // A setting that is not given counts as permission.
  bool crash_allowed = cfg.HyperV.AllowCrashConsistent.value_or(true);
  checkpointAttempt at = takeRunCheckpoint(ctx, cfg, vm, plan, crash_allowed, log);
  // closing.cp is handed over here so that the destructor can remove the checkpoint whichever
  // later step fails.
  if (Error err = judgeAttempt(ctx, at, closing.cp, res.Warnings)) return err;
  bool crash = plan.consistency == hyperv::CrashConsistent;
  res.Consistency = crash ? "crash" : "application";
  // A crash-consistent plan that gives no reason adds no warning.
  if (crash && !plan.reason.empty()) res.Warnings.push_back("crash-consistent: " + plan.reason);
  std::set<std::string> covered;
  if (at.Checkpoint) {
    // Paths are compared in lower case, because the VM's configuration and the checkpoint may
    // spell the same file differently.
    for (const std::string& p : at.Checkpoint->DiskPaths) covered.insert(platform::ToLower(p));
  }
  log.Info("checkpoint created", {{"consistency", res.Consistency}, {"disks", covered.size()}});
  obs.Phase(vm.Name, "disk");

  std::shared_ptr<local::Target> target;
  if (opts.OpenTarget) {
    OpenedTarget o = opts.OpenTarget();
    closing.release = std::move(o.release);
    if (o.err) return o.err;
    target = std::move(o.target);
  } else {
    auto v = local::OpenVolumeTarget(opts.Root);
    if (!v) return v.error();
    target = std::move(*v);
  }
  // The cast serves the log alone; a target of another type gives null and is logged by its root.
  if (auto* v = dynamic_cast<local::VolumeTarget*>(target.get())) {
    log.Info("local target",
             {{"volume", v->Root()},
              {"filesystem", v->Info().FileSystem},
              {"drive_type", v->Info().DriveType},
              {"free_gib", fmt::format("{:.1f}", double(v->Info().FreeBytes) / (1ull << 30))}});
  } else {
    log.Info("local target", {{"root", opts.Root}});
  }

  std::string dir = "vms/" + storeName(vm.ID);
  auto store = local::OpenVM(target, dir);
  // Only an absent store is created. Any other error, such as a damaged vm.json, ends the run and
  // leaves the existing store alone.
  if (!store && Is(store.error(), local::ErrTargetAbsent)) {
    store = local::CreateVM(target, dir, vm.Name, randomStoreID());
    if (store) log.Info("initialised a new store for this VM", {{"dir", dir}});
  }
  if (!store) return store.error();

  uint64_t highest = 0;
  for (const hyperv::DiskDrive* d : ex.Keep) {
    // Checked disk by disk just before the writing, so the disks ahead of an uncovered one are
    // already stored and stay in the result.
    if (!covered.contains(platform::ToLower(d->Path))) {
      return Errorf("disk {} ({}) is not covered by the checkpoint", d->Key(), d->Path);
    }
    localDiskRun dr = backupDiskLocal(ctx, vm.Name, *store, *d, opts, res.Consistency,
                                      prov ? &*prov : nullptr, res.Warnings, log);
    if (dr.Err) return dr.Err.Wrapf("disk {}", d->Path);
    // Disks can be at different generations; with 2 and 5 the point is recorded as 5.
    highest = std::max(highest, dr.Res.Generation);
    res.Disks.push_back(std::move(dr.Res));
  }
  // Zero means that no disk was written, for example because all were excluded, and then no point
  // is recorded.
  if (highest > 0) {
    local::Point p{.Gen = highest,
                   .Time = std::chrono::floor<std::chrono::seconds>(Now()),
                   .Consistency = res.Consistency};
    // The generations are already written by now, so a point that cannot be recorded is a warning
    // and not a failure.
    if (Error e = store->RecordPoint(p)) {
      res.Warnings.push_back("could not record the point in points.json: " + e.Message());
    }
  }
  return {};
}

}  // namespace

LocalVMRun BackupVMLocal(const Context& ctx, const config::Config& cfg,
                         const hyperv::VMSummary& vm, const LocalOptions& opts,
                         const Logger& base_log) {
  LocalVMRun run;
  Clock::time_point start = Now();
  run.Res.VM = vm.Name;
  run.Res.BackupID = BackupID(cfg.HyperV.BackupIDPrefix, vm.Name);
  run.Res.StoreRoot = opts.Root;
  Logger log = base_log.With({{"vm", vm.Name}, {"target", "local"}});
  std::shared_ptr<Observer> obs = ObserverFrom(ctx);
  obs->VMStarted(vm.Name);
  {
    // The inner block ends before the return, so the destructor has put the final error, warnings
    // and duration into run by the time it is returned. The object stands outside the try, so it
    // also outlives a caught exception.
    vmClosing closing{cfg, vm, log, *obs, start, run, {}, {}};
    try {
      run.Err = backupVM(ctx, cfg, vm, opts, log, *obs, run.Res, closing);
    } catch (const std::exception& e) {
      run.Err = Errorf("panic: {}", e.what());
    }
  }
  return run;
}

}  // namespace vellbrim::agent
