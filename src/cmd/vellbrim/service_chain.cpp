/*
 * Runs a job's stages one after another on one cancellable context and folds their failures into a
 * single error. The lock, the cancel watch and the marker are taken once before the loop and given
 * back after it. The stages are called through two variables, and both kinds get their reference
 * into the chain, made from one id.
 */
#include "cmd/vellbrim/service_chain.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/observer.h"
#include "cancelwatch/cancelwatch.h"
#include "cmd/vellbrim/backup_lock.h"
#include "cmd/vellbrim/service_runctx.h"
#include "core/text.h"
#include "platform/winpath.h"
#include "update/marker.h"

namespace vellbrim::cli {

localStageFunc chainLocalStage = runLocalBackup;
pbsStageFunc chainPBSStage = runPBSStage;

namespace {

std::string stageLabel(std::string_view stage) {
  std::string_view t = TrimSpace(stage);
  return t.empty() ? "PBS" : std::string(t);
}

}  // namespace

Error runChain(const Context& ctx, const std::string& cfgPath, const Logger& log,
               const live::Command& c) {
  const std::string dir = platform::AbsoluteFolder(cfgPath);
  auto unlock = lockBackupAt(dir);
  // Nothing else is held yet, so this way out has nothing to give back.
  if (!unlock) return unlock.error();
  auto [run, stop_watch] = cancellableRun(ctx, log);
  update::ReleaseFunc release_marker = update::Hold(dir);

  const Clock::time_point started = Now();
  const int n = static_cast<int>(c.Chain.size());
  const std::string id = runsummary::ChainID(started, c.By, c.Chain);
  // Names the PBS stage's destination; each stage loads the file again.
  std::optional<runsummary::DestinationInfo> pbs_dest;
  // A file that cannot be loaded is no error here: the destination stays unset and the stages go
  // on to load it themselves.
  if (auto cfg = config::LoadConfig(cfgPath)) {
    pbs_dest = runsummary::PBSDestination(TrimSpace(cfg->PBS.Datastore));
  }

  std::vector<std::string> failures;
  for (int i = 0; i < n; ++i) {
    const std::string& stage = c.Chain[i];
    const std::string label = stageLabel(stage);
    // Looked at before each stage, the first included. One line is added however many stages
    // remain, so a cancel before the second of three reads 1 of 3.
    if (run.Done()) {
      failures.push_back("cancelled before " + label);
      break;
    }
    log.Info("chain stage starting", {{"stage", label}, {"position", i + 1}, {"of", n}});
    const std::optional<runsummary::ChainRef> ref = runsummary::StageRef(id, i, n);
    Error err;
    if (!TrimSpace(stage).empty()) {
      live::Command local;
      local.Action = "backup";
      local.VMs = c.VMs;
      local.Destination = stage;
      local.By = c.By;
      err = chainLocalStage(run, cfgPath, local, ref, log);
    } else {
      runsummary::Stage st;
      st.Command = "backup";
      st.Destination = pbs_dest;
      st.Chain = ref;
      err = chainPBSStage(run, cfgPath, c.VMs, st);
    }
    if (err) {
      failures.push_back(label + ": " + err.Message());
      log.Error("chain stage failed", {{"stage", label}, {"err", err}});
    } else {
      log.Info("chain stage finished", {{"stage", label}});
    }
  }

  Error chain_err;
  if (!failures.empty()) {
    chain_err = Errorf("{} of {} stage(s) failed: {}", failures.size(), n, fmt::join(failures, "; "));
  }
  if (cancelwatch::LateCancel(run, chain_err)) {
    log.Warn("cancel requested after the upload finished; the backup completed", {{"stages", n}});
  }
  Error outcome = cancelwatch::Outcome(run, chain_err);
  // Given back in the reverse order of taking, the lock last, so whoever gets the lock next does
  // not find this run's marker still held.
  release_marker();
  stop_watch();
  (*unlock)();
  return outcome;
}

}  // namespace vellbrim::cli
