/*
 * Runs one backup of Hyper-V VMs to a local volume or an SMB share and reports its result.
 * runLocalBackup creates a localStage, which lockedStage passes to backUpToStore under the backup
 * lock and the marker; the work fills it as it goes, so a failure at any step still leaves what
 * was known for the report. reportLocalStage then builds the summary, writes it to a file and
 * posts it, after the lock has been released.
 */
#include <algorithm>
#include <memory>

#include "agent/local_backup.h"
#include "agent/observer.h"
#include "agent/owned_checkpoints.h"
#include "agent/select.h"
#include "agent/summary.h"
#include "cancelwatch/cancelwatch.h"
#include "cmd/vellbrim/backup_lock.h"
#include "cmd/vellbrim/run_summary.h"
#include "cmd/vellbrim/service_chain.h"
#include "core/gotext.h"
#include "core/text.h"
#include "hyperv/inventory.h"
#include "local/secret.h"
#include "local/share_checks.h"
#include "local/share_connect.h"
#include "local/volume.h"
#include "local/volume_target.h"
#include "platform/unicode.h"
#include "platform/winpath.h"
#include "update/marker.h"

namespace vellbrim::cli {
namespace {

// What a local-store stage gathers for its summary.
struct localStage {
  runsummary::Stage stage;
  // Stays empty when the configuration could not be loaded; the report then gets a null config.
  std::optional<config::Config> cfg;
  std::vector<agent::LocalVMRun> runs;
};

// The options of the store on target name: for a share, checked, logged
// on and connected first; for a volume, described and checked.
Result<agent::LocalOptions> storeOptions(const config::Config& cfg, const std::string& name,
                                         const config::Target& t) {
  agent::LocalOptions opts{.Root = t.Root, .Keep = t.Keep, .RCT = cfg.HyperV.RCT, .Compare = false};
  if (platform::ToLower(TrimSpace(t.Type)) == "smb") {
    // The logon fields are checked before the secret is opened and before the network is touched,
    // so an account without a password never causes a connection attempt.
    if (Error err = local::ShareLogonProblem(name, t.Root, t.Username, !t.Secret.empty())) {
      return Fail(err);
    }
    auto password = local::UnprotectSecret(t.Secret);
    if (!password) return Fail(password.error());
    const local::Credential cred{.Username = t.Username, .Password = *password};
    // Connecting here makes an unreachable share fail the stage once, before any VM is listed or
    // backed up.
    if (auto info = local::ConnectAndDescribe(t.Root, cred); !info) {
      return Fail(info.error().Wrapf("destination {} is not reachable", name));
    }
    // A share's file system is not checked: the server decides what it takes.
    opts.OpenTarget = [root = t.Root, cred] {
      auto target = local::OpenPathTarget(root, cred);
      if (!target) return agent::OpenedTarget{.target = nullptr, .release = {}, .err = target.error()};
      return agent::OpenedTarget{.target = *target, .release = {}, .err = {}};
    };
    return opts;
  }
  auto info = local::DescribeVolume(t.Root);
  if (!info) return Fail(info.error().Wrapf("destination {} is not reachable", name));
  if (!info->Supported) {
    return Fail(Errorf("destination {} is on {}, which the store refuses", name, info->FileSystem));
  }
  return opts;
}

// The VMs to back up: those requested, matched exactly and in the order
// asked, else the configuration's selection.
Result<std::vector<hyperv::VMSummary>> selectStageVMs(const config::Config& cfg,
                                                      const std::vector<std::string>& requested,
                                                      const std::vector<hyperv::VMSummary>& all) {
  // One unknown name fails the whole request before the first backup starts. Matching is by exact
  // letter case, so "a" does not find the VM "A".
  std::vector<hyperv::VMSummary> out;
  if (!requested.empty()) {
    for (const std::string& name : requested) {
      auto it = std::find_if(all.begin(), all.end(),
                             [&](const hyperv::VMSummary& vm) { return vm.Name == name; });
      if (it == all.end()) return Fail(Errorf("no VM called {} on this host", Quote(name)));
      out.push_back(*it);
    }
    return out;
  }
  out = agent::SelectVMs(all, cfg.HyperV.Include.value_or(std::vector<std::string>{}),
                         cfg.HyperV.Exclude.value_or(std::vector<std::string>{}));
  if (out.empty()) return Fail(Error::New("no VMs are selected in this host's config"));
  return out;
}

// The stage's work once the lock and the marker are held.
Error backUpToStore(const Context& ctx, const std::string& cfgPath, const live::Command& c,
                    const Logger& log, localStage& st) {
  auto loaded = config::LoadConfig(cfgPath);
  if (!loaded) return loaded.error().Wrap("cannot read the config");
  // The configuration moves into st before anything else can fail, because the report needs it to
  // find the log folder and the manager. cfg refers to that copy, so st.cfg must not be replaced
  // while this function runs.
  st.cfg = std::move(*loaded);
  const config::Config& cfg = *st.cfg;

  // A failed cleanup does not stop the backups. Its error is logged here and joined to the result
  // at the end, so a stage whose VMs all succeeded still returns it.
  Error cleanup_err = agent::CleanupOwnedCheckpoints(ctx, &cfg, log);
  if (cleanup_err) log.Error("leftover recovery checkpoint cleanup incomplete", {{"err", cleanup_err}});

  const std::optional<config::Target> target = cfg.Target(c.Destination);
  if (!target) return Errorf("this host has no destination called {}", Quote(c.Destination));
  // Set as soon as the destination is known, so that later failures name it in the summary; an
  // unknown destination leaves the field unset.
  st.stage.Destination = runsummary::LocalDestination(c.Destination, target->Type);

  auto opts = storeOptions(cfg, c.Destination, *target);
  if (!opts) return opts.error();
  auto all = hyperv::ListVMs(ctx);
  if (!all) return all.error();
  auto selected = selectStageVMs(cfg, c.VMs, *all);
  if (!selected) return selected.error();

  int failed = 0;
  for (const hyperv::VMSummary& vm : *selected) {
    // Cancellation is checked between VMs. The VM it stops at counts as failed but gets no entry
    // in st.runs, and the ones after it are not counted: with A, B and C and a cancel after A, the
    // result is "1 of 3 VM backups failed" with one run recorded.
    if (ctx.Done()) {
      log.Warn("run cancelled before this VM", {{"vm", vm.Name}});
      ++failed;
      break;
    }
    agent::LocalVMRun run = agent::BackupVMLocal(ctx, cfg, vm, *opts, log);
    if (run.Err) {
      log.Error("local backup failed", {{"vm", vm.Name}, {"destination", c.Destination}, {"err", run.Err}});
      ++failed;
    } else {
      log.Info("local backup finished",
               {{"vm", vm.Name},
                {"destination", c.Destination},
                {"consistency", run.Res.Consistency},
                {"secs", std::chrono::duration_cast<std::chrono::seconds>(run.Res.Duration).count()}});
    }
    st.runs.push_back(std::move(run));
  }
  if (failed == 0) return cleanup_err;
  return Join({Errorf("{} of {} VM backups failed", failed, selected->size()), cleanup_err});
}

// Holds the lock and the marker of cfgPath's folder around the stage's
// work, and tells the run observer; releases in the reverse order.
Error lockedStage(const Context& ctx, const std::string& cfgPath, const live::Command& c,
                  const Logger& log, localStage& st) {
  const std::string dir = platform::AbsoluteFolder(cfgPath);
  auto unlock = lockBackupAt(dir);
  // When the lock is not obtained, the stage ends here without a marker and without a word to the
  // observer; only the summary tells of it.
  if (!unlock) return unlock.error();
  update::ReleaseFunc release_marker = update::Hold(dir);
  std::shared_ptr<agent::Observer> obs = agent::ObserverFrom(ctx);
  obs->RunStarted("backup", c.VMs);
  Error err = backUpToStore(ctx, cfgPath, c, log, st);
  // The observer gets the outcome with the cancellation taken into account, while the caller gets
  // the plain error back.
  obs->RunFinished(cancelwatch::Outcome(ctx, err));
  release_marker();
  (*unlock)();
  return err;
}

}  // namespace

Error runLocalBackup(const Context& ctx, const std::string& cfgPath, const live::Command& c,
                     std::optional<runsummary::ChainRef> chain, const Logger& log) {
  // Taken before the lock is asked for, so the reported duration includes that step.
  const Clock::time_point started = Now();
  localStage st;
  st.stage.Command = "local-backup";
  st.stage.Chain = std::move(chain);
  Error err = lockedStage(ctx, cfgPath, c, log, st);
  // After the store is free: the manager may start the next run on it.
  reportLocalStage(ctx, cfgPath, log, st.stage, st.cfg ? &*st.cfg : nullptr, started, Now(),
                   st.runs, err);
  return err;
}

void reportLocalStage(const Context& ctx, const std::string& cfgPath, const Logger& log,
                      runsummary::Stage stage, config::Config* cfg, Clock::time_point started,
                      Clock::time_point finished, const std::vector<agent::LocalVMRun>& runs,
                      const Error& runErr) {
  // stage is a copy, so setting its error leaves the caller's untouched. For a run ended by a
  // service stop the text gives the reason first, then the error it stopped at.
  if (runErr) stage.Err = cancelwatch::Outcome(ctx, runErr).Message();
  const runsummary::Summary s = agent::BuildLocalSummary(stage, cfg, started, finished, runs);
  // The file is written before the post, so a slow or failed post cannot keep the summary off the
  // disk.
  writeSummaryFile(summaryDir(cfg, cfgPath), log, s);
  postSummary(ctx, cfg, log, cfgPath, false, s);
  log.Info("local stage reported", {{"command", s.command},
                                    {"destination", stage.DestinationName()},
                                    {"ok", s.ok},
                                    {"vms", s.vm_count},
                                    {"failed", s.failed_count},
                                    {"warnings", s.warning_count}});
}

}  // namespace vellbrim::cli
