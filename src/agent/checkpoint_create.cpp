/*
 * Connects Hyper-V to the checkpoint supervisor. createCheckpointForRun hands checkpoint::Create
 * callbacks to create, list and record, then turns the resulting Creation into a
 * checkpointAttempt. shouldFallback goes the other way and rebuilds a Creation, so that the
 * supervisor's rule decides whether to repeat.
 */
#include "agent/checkpoint_create.h"

#include <string>
#include <vector>

#include "agent/owned_checkpoints.h"
#include "cancelwatch/cancelwatch.h"
#include "core/gotext.h"
#include "hyperv/checkpoints.h"

namespace vellbrim::agent {

Duration checkpointCreateTimeout{};
Duration checkpointStopGrace{};

bool checkpointAttempt::shouldFallback(const Context& ctx, bool application_consistent,
                                       bool crash_allowed) const {
  // Only the presence of an identity is passed on, not its contents; Cancelled is not carried
  // over.
  checkpoint::Creation c{.Unknown = Unknown, .Err = Err};
  if (Checkpoint) c.Identity = checkpoint::Identity{};
  return checkpoint::ShouldFallback(ctx, c, application_consistent, crash_allowed);
}

checkpoint::Identity identityOfStale(const hyperv::StaleCheckpoint& s) {
  checkpoint::Identity id{.InstanceID = s.InstanceID, .WMIPath = s.WMIPath, .Name = s.Name};
  if (auto t = ParseRFC3339(s.CreationTime)) id.Created = *t;
  return id;
}

checkpointAttempt createCheckpointForRun(const Context& ctx, const config::Config& cfg,
                                         const hyperv::VMSummary& vm, hyperv::Consistency c,
                                         const Logger& log) {
  // The callbacks may run after this function has returned: they hold
  // copies, never the caller's configuration.
  hyperv::VMSummary target;
  // The other fields keep their defaults, and recordOwnedIn sees them so.
  target.Name = vm.Name;
  target.ID = vm.ID;
  const std::string guest_type = cfg.HyperV.GuestBackupType;
  const std::string registry = checkpointsPath(&cfg);

  checkpoint::CreateOptions opts;
  opts.Timeout = checkpointCreateTimeout;
  opts.StopGrace = checkpointStopGrace;
  opts.Stop = cancelwatch::ServiceStop(ctx);
  opts.VM = vm.Name;
  opts.Log = log;
  // Works under the context the supervisor passes in, not under the run's ctx.
  opts.Create = [target, c, guest_type](const Context& cctx) -> Result<checkpoint::Identity> {
    auto cp = hyperv::CreateRecoveryCheckpoint(cctx, target.ID, c, guest_type);
    if (!cp) return Fail(cp.error());
    return checkpoint::Identity{
        .InstanceID = cp->InstanceID, .WMIPath = cp->WMIPath, .DiskPaths = cp->DiskPaths};
  };
  // A failed listing comes back as an error, so it cannot be taken for a VM without checkpoints.
  opts.List = [target](const Context& lctx) -> Result<std::vector<checkpoint::Identity>> {
    auto listed = hyperv::ListRecoveryCheckpoints(lctx, target.ID);
    if (!listed) return Fail(listed.error());
    std::vector<checkpoint::Identity> out;
    for (const hyperv::StaleCheckpoint& s : *listed) out.push_back(identityOfStale(s));
    return out;
  };
  opts.Record = [target, registry](const checkpoint::Identity& id) {
    return recordOwnedIn(registry, target,
                         hyperv::Checkpoint{.WMIPath = id.WMIPath,
                                            .InstanceID = id.InstanceID,
                                            .VMID = target.ID,
                                            .DiskPaths = id.DiskPaths});
  };

  checkpoint::Creation made = checkpoint::Create(ctx, opts);
  checkpointAttempt a{.Unknown = made.Unknown, .Cancelled = made.Cancelled, .Err = made.Err};
  // Err has been copied regardless, so an attempt may hold both a checkpoint and an error;
  // judgeAttempt relies on this to keep the checkpoint for removal. Checkpoint and Created are set
  // together.
  if (made.Identity) {
    a.Checkpoint = hyperv::Checkpoint{.WMIPath = made.Identity->WMIPath,
                                      .InstanceID = made.Identity->InstanceID,
                                      .VMID = vm.ID,
                                      .DiskPaths = made.Identity->DiskPaths};
    a.Created = true;
  }
  return a;
}

}  // namespace vellbrim::agent
