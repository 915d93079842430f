// The recovery checkpoints this agent owns: the registry's bookkeeping for
// the checkpoint a VM run creates and removes, the start-of-run sweep of
// leftovers that earlier runs could not remove, the per-VM step that clears
// them before a new checkpoint, and the warnings for checkpoints left in
// place. Only a checkpoint the registry names and Decide hands over is ever
// removed, and each such removal destroys it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checkpoint/registry.h"
#include "config/config.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "hyperv/records.h"

namespace vellbrim::agent {

// When this process started; tests replace it.
extern std::function<std::optional<Clock::time_point>()> processStartTime;

// The configuration's folder, else the default configuration's folder.
std::string dataDir(const config::Config* cfg);
// "checkpoints.json" in dataDir.
std::string checkpointsPath(const config::Config* cfg);

// Logs how the merge after a removal went; a text for the run's warnings
// when the differencing files are still attached, else empty.
std::string checkMerge(const hyperv::MergeResult& r, const Logger& log);

// Another process holds a live backup-running marker in dataDir.
bool otherRunInProgress(const config::Config* cfg);
// This process as Decide sees it.
checkpoint::Context ownershipContext(const config::Config* cfg);

// Enters a checkpoint just created for vm into the registry.
[[nodiscard]] Error recordOwned(const config::Config& cfg, const hyperv::VMSummary& vm,
                                const hyperv::Checkpoint& cp);
// The same, for a registry named by its path (the creation task, which
// must not hold on to the configuration).
[[nodiscard]] Error recordOwnedIn(const std::string& registry, const hyperv::VMSummary& vm,
                                  const hyperv::Checkpoint& cp);
// Drops the entry; an absent one is no error.
[[nodiscard]] Error forgetOwned(const config::Config& cfg, std::string_view instance_id);
// Counts a failed removal on the entry; a registry that cannot be written
// is only logged.
void markOwnedFailed(const config::Config& cfg, std::string_view instance_id, const Error& cause,
                     const Logger& log);

// A listed recovery checkpoint of the VM vm_id, as Decide judges it.
checkpoint::Checkpoint checkpointFromStale(std::string_view vm_id,
                                           const hyperv::StaleCheckpoint& s);
// The first of listed with instance_id (ignoring case), or null.
const hyperv::StaleCheckpoint* findStale(const std::vector<hyperv::StaleCheckpoint>& listed,
                                         std::string_view instance_id);

// Once per run, before the first VM: forgets the entries of deleted VMs and
// of checkpoints already gone, and destroys the leftovers Decide hands
// over. A registry that cannot be read stops it before any removal.
[[nodiscard]] Error CleanupOwnedCheckpoints(const Context& ctx, const config::Config* cfg,
                                            const Logger& log);

struct OwnedLeftovers {
  std::vector<hyperv::StaleCheckpoint> kept;  // still on the VM, in listed order
  vellbrim::Error err;
};

// Before vm's new checkpoint: destroys those of existing that this agent
// left earlier and keeps every other one.
OwnedLeftovers ClearOwnedLeftovers(const Context& ctx, const config::Config& cfg,
                                   const hyperv::VMSummary& vm,
                                   const std::vector<hyperv::StaleCheckpoint>& existing,
                                   const Logger& log);

// One warning text per kept checkpoint, each also logged to log, which
// carries the VM's name.
std::vector<std::string> warnForeignCheckpoints(const std::vector<hyperv::StaleCheckpoint>& kept,
                                                const Logger& log);

}  // namespace vellbrim::agent
