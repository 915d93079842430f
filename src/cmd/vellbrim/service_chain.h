// Job chains: one VM backup run over an ordered list of stages, the PBS
// stage (the backup run driver) and local-store stages, each reporting its
// own summary under the chain's id; and the local-store stage itself.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/local_result.h"
#include "config/config.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "live/command.h"
#include "runsummary/summary.h"

namespace vellbrim::cli {

// A local-store stage: the VMs and destination of c, on the run context.
using localStageFunc = std::function<Error(const Context& ctx, const std::string& cfgPath,
                                           const live::Command& c,
                                           std::optional<runsummary::ChainRef> chain,
                                           const Logger& log)>;
// The PBS stage: the backup run driver for vms with the stage's summary
// record; the driver logs through its own command logger.
using pbsStageFunc = std::function<Error(const Context& ctx, const std::string& cfgPath,
                                         const std::vector<std::string>& vms,
                                         const runsummary::Stage& stage)>;

// The stages a chain runs: runLocalBackup and runPBSStage. Tests replace
// them to script stage outcomes.
extern localStageFunc chainLocalStage;
extern pbsStageFunc chainPBSStage;

// Runs c's VMs through c.Chain in order (a blank stage is PBS, any other
// names a destination) under the backup lock, the manager-cancel watch and
// the backup-running marker of cfgPath's folder. A failed stage does not
// stop the chain; a cancelled run skips the stages after it. The error
// joins the stages' failures, led by the cancel's reason when the run was
// cut short; a lock held elsewhere is returned as it is, before any stage.
[[nodiscard]] Error runChain(const Context& ctx, const std::string& cfgPath, const Logger& log,
                             const live::Command& c);

// One local-store stage: c's VMs (or the configuration's selection) backed
// up into the destination c.Destination. Its summary is written, and posted
// when the configuration loaded, after the lock and the marker are released.
[[nodiscard]] Error runLocalBackup(const Context& ctx, const std::string& cfgPath,
                                   const live::Command& c,
                                   std::optional<runsummary::ChainRef> chain, const Logger& log);

// The chain's PBS stage: the backup run driver with "-config" cfgPath and
// one "-vm" per name as given, reporting stage as its summary's stage. A
// flag error is the stage's error.
[[nodiscard]] Error runPBSStage(const Context& ctx, const std::string& cfgPath,
                                const std::vector<std::string>& vms, const runsummary::Stage& stage);

// Builds, writes and posts a local-store stage's summary; cfg may be null,
// and then nothing is posted.
void reportLocalStage(const Context& ctx, const std::string& cfgPath, const Logger& log,
                      runsummary::Stage stage, config::Config* cfg, Clock::time_point started,
                      Clock::time_point finished, const std::vector<agent::LocalVMRun>& runs,
                      const Error& runErr);

}  // namespace vellbrim::cli
