// backup: the VM backup run to PBS and its driver.
#include <chrono>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "agent/observer.h"
#include "agent/owned_checkpoints.h"
#include "agent/select.h"
#include "agent/summary.h"
#include "agent/vm_backup.h"
#include "cancelwatch/cancelwatch.h"
#include "cmd/vellbrim/backup_lock.h"
#include "cmd/vellbrim/backup_run.h"
#include "cmd/vellbrim/commands.h"
#include "cmd/vellbrim/live_reporter.h"
#include "cmd/vellbrim/run_summary.h"
#include "config/config.h"
#include "core/text.h"
#include "core/thread_start.h"
#include "hyperv/inventory.h"
#include "live/reporter.h"
#include "platform/winpath.h"
#include "update/marker.h"

namespace vellbrim::cli {

namespace {

// Runs fn when the scope ends.
struct deferred {
  std::function<void()> fn;
  ~deferred() {
    if (fn) fn();
  }
};

// The console run's own live reporter: its poster runs on a task of its
// own whose context the run's cancellation does not reach, and stopping it
// waits for the final posts before liveReporter is cleared.
class ownReporter {
 public:
  // Publishes the reporter before its thread starts. If the thread cannot be started, the global
  // pointer is cleared again, and the destructor then finds nothing to join.
  [[nodiscard]] Error Start(const Context& ctx) {
    rep_ = live::New("cli");
    liveReporter.store(rep_);
    auto [poster_ctx, cancel] = WithCancel(WithoutCancel(ctx));
    cancel_ = cancel;
    // The lambda holds its own shared_ptr, so the reporter lives as long as the poster does.
    auto t = StartThread("start the live reporter", [rep = rep_, poster_ctx] {
      rep->Run(poster_ctx);
    });
    if (!t) {
      liveReporter.store(nullptr);
      return t.error();
    }
    poster_ = std::move(*t);
    return {};
  }
  // The order matters: the cancel tells the poster to end, and the join waits for it. A join
  // without the cancel would wait on a context that the run's own cancellation does not end.
  ~ownReporter() {
    if (!rep_) return;
    cancel_(Error{});
    if (poster_.joinable()) poster_.join();
    liveReporter.store(nullptr);
  }

 private:
  std::shared_ptr<live::Reporter> rep_;
  CancelFunc cancel_;
  std::jthread poster_;
};

}  // namespace

Result<backupFlags> parseBackupFlags(const Args& args) {
  backupFlags f{newCommon("backup"), std::make_unique<multi>(), false};
  f.c->fs.Var(f.vms.get(), "vm", "VM name to back up (repeatable; overrides config selection)");
  f.c->fs.BoolVar(&f.noReport, "no-report", false,
                  "do not post the run summary to the backup manager");
  // Kept on the common object as well as used here; it becomes the bracketed part of the message
  // for a stray argument.
  f.c->argumentHint = "use -vm <name>";
  if (Error err = parseFlagsOnly(f.c->fs, args, f.c->argumentHint)) return Fail(err);
  return f;
}

// The guards below are locals, so they unwind in reverse on every return: marker, log, own
// reporter, lock. The backup lock therefore goes last, after the reporter's final posts. Keep that
// in mind when moving a declaration.
Error backupOnce(const Context& parent, common& c, const Args& args,
                 const std::vector<std::string>& vms, bool noReport) {
  // Empty args mean the caller has already parsed the flags into c, as cmdBackup does.
  if (!args.empty()) {
    if (Error err = parseFlags(c.fs, args)) return err;
  }
  if (Error err = c.checkConfigPath()) return err;
  // The lock belongs to the folder of the config in use. A failure here returns before any
  // reporter is started.
  auto unlock = lockBackupAt(platform::AbsoluteFolder(c.configPath));
  if (!unlock) return unlock.error();
  deferred release_lock{*unlock};

  std::optional<ownReporter> own;
  // A reporter that is already published is reused and left running. Only a run that finds none,
  // and may report, starts and later stops its own.
  if (!liveReporter.load() && !noReport) {
    own.emplace();
    if (Error err = own->Start(parent)) return err;
  }
  Context ctx = parent;
  std::shared_ptr<live::Reporter> rep = liveReporter.load();
  if (rep) ctx = agent::WithObserver(ctx, rep);

  auto client = c.loadEnrolled(ctx, {}, true);
  if (!client) {
    if (rep) {
      // No VM list exists yet, so the run is announced with no names; that way the failure still
      // reaches the reporter as a started and finished run.
      rep->RunStarted("backup", {});
      rep->RunFinished(client.error());
    }
    return client.error();
  }
  deferred close_log{[&c] { c.close(); }};
  const config::Config& cfg = *c.cfg;
  if (rep) {
    // Only possible now, because the address and token come from the config that loadEnrolled has
    // just read, while the reporter has been running since before.
    rep->Configure(TrimSpace(cfg.Report.URL), cfg.AgentToken, cfg.Report.InsecureSkipVerify);
  }
  if (Error err = cfg.CheckWriteNamespace()) {
    if (rep) {
      rep->RunStarted("backup", {});
      rep->RunFinished(err);
    }
    return err;
  }
  if (cfg.HyperV.RemoveStaleCheckpointsHours > 0) {
    c.log.Warn("hyperv.remove_stale_checkpoints_hours is ignored: only recovery checkpoints this "
               "agent recorded are removed, because an age threshold cannot tell another "
               "product's checkpoint from ours",
               {{"hours", cfg.HyperV.RemoveStaleCheckpointsHours}});
  }
  // Taken before the checkpoint cleanup, so the summary's time span includes it.
  const Clock::time_point start = Now();
  // Uses the default config folder even when -config names another, unlike the lock above.
  deferred release_marker{update::Hold(platform::AbsoluteFolder(config::DefaultConfigPath()))};

  // A failed cleanup does not stop the backups, but it is joined into the result below, so the run
  // fails even if each VM succeeds.
  Error cleanup = agent::CleanupOwnedCheckpoints(ctx, &cfg, c.log);
  if (cleanup) c.log.Error("leftover recovery checkpoint cleanup incomplete", {{"err", cleanup}});
  vmRunResults run = runBackup(ctx, c, *client, vms);
  Error err = Join({run.err, cleanup});
  // Goes through the context and not through rep, so an observer supplied by the caller is told
  // even when there is no live reporter.
  agent::ObserverFrom(ctx)->RunFinished(err);

  runsummary::Stage stage;
  if (c.stage) {
    stage = *c.stage;
  } else {
    stage.Command = "backup";
  }
  runsummary::Summary summary =
      agent::BuildStageSummary(stage, &cfg, start, Now(), run.results);
  if (err) {
    // The stage summary is built from VM results alone. Failures outside them, such as an empty
    // selection, an incomplete cleanup or a cancel between VMs, must be put in by hand.
    summary.ok = false;
    summary.error = cancelwatch::Outcome(ctx, err).Message();
  }
  reportRun(ctx, c, summary, noReport);
  return err;
}

vmRunResults runBackup(const Context& ctx, common& c, const pbs::Client& client,
                       const std::vector<std::string>& vms) {
  vmRunResults out;
  const config::Config& cfg = *c.cfg;
  auto all = hyperv::ListVMs(ctx);
  if (!all) {
    out.err = all.error();
    return out;
  }
  // Names given with -vm replace the configured selection entirely: the exclude list is passed
  // empty, so a VM excluded in the config can still be backed up by name.
  std::vector<hyperv::VMSummary> selected =
      vms.empty() ? agent::SelectVMs(*all, cfg.HyperV.Include.value_or(std::vector<std::string>{}),
                                     cfg.HyperV.Exclude.value_or(std::vector<std::string>{}))
                  : agent::SelectVMs(*all, vms, {});
  if (selected.empty()) {
    out.err = Error::New("no VMs selected");
    return out;
  }
  c.log.Info("backup started", {{"vms", selected.size()},
                                {"server", cfg.PBS.Server},
                                {"datastore", cfg.PBS.Datastore},
                                {"ns", cfg.PBS.Namespace}});
  std::shared_ptr<agent::Observer> obs = agent::ObserverFrom(ctx);
  std::vector<std::string> names;
  for (const hyperv::VMSummary& vm : selected) names.push_back(vm.Name);
  obs->RunStarted("backup", names);

  size_t failed = 0;
  for (const hyperv::VMSummary& vm : selected) {
    // Cancellation is looked at between VMs here; during a VM it is up to BackupVM, which gets the
    // same context. The VM met here counts as failed, those after it are not counted.
    if (ctx.Done()) {
      c.log.Error("run cancelled before this VM", {{"vm", vm.Name}, {"err", ctx.Err()}});
      failed++;
      break;
    }
    obs->VMStarted(vm.Name);
    vmresult::VMResult r = agent::BackupVM(ctx, cfg, client, vm, c.log);
    // One VM's failure is logged and counted, and the loop goes on to the next.
    if (r.Err) {
      c.log.Error("VM backup FAILED", {{"vm", vm.Name}, {"err", r.Err}});
      failed++;
    } else {
      c.log.Info("VM backup OK",
                 {{"vm", vm.Name},
                  {"backup_id", r.BackupID},
                  {"consistency", r.Consistency},
                  {"secs", std::chrono::duration_cast<std::chrono::seconds>(r.Duration).count()}});
    }
    // Must come before the move below, which empties r.
    obs->VMFinished(vm.Name, r);
    out.results.push_back(std::move(r));
  }
  if (failed > 0) out.err = Errorf("{} of {} VM backups failed", failed, selected.size());
  return out;
}

Error cmdBackup(const Context& ctx, const Args& args) {
  auto f = parseBackupFlags(args);
  if (!f) return f.error();
  Error err = backupOnce(ctx, *f->c, {}, f->vms->values, f->noReport);
  // Both conditions are needed: a run that ended without an error stays a success even if the
  // cancel came late. The original error is kept as the cause.
  if (err && ctx.Err()) {
    return Error::WithCause(
        fmt::format("interrupted: {}; run vellbrim backup again to back up what did not finish",
                    err),
        err);
  }
  return err;
}

}  // namespace vellbrim::cli
