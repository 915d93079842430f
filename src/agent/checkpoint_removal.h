// What both VM roads do around their recovery checkpoint: plan the
// consistency before it is taken, take it with the crash-consistent
// fallback, and remove it when the VM's run ends
// (after a failure or a cancellation too), judging the merge or keeping the
// reference point as the next run's baseline.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/checkpoint_create.h"
#include "agent/observer.h"
#include "config/config.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "hyperv/records.h"

namespace vellbrim::agent {

struct consistencyPlan {
  hyperv::Consistency consistency = hyperv::AppConsistent;
  std::string reason;  // why not application-consistent; empty when none is given
};

// Application-consistent unless the VM is not running, the host is a client
// OS or the guest's backup integration cannot take part.
consistencyPlan plannedConsistency(const Context& ctx, const hyperv::VMSummary& vm,
                                   const Logger& log);

// Creates vm's checkpoint at plan's consistency. A clean failure of an
// application-consistent attempt is repeated crash-consistent when
// crash_allowed, and plan then holds crash consistency and the reason.
checkpointAttempt takeRunCheckpoint(const Context& ctx, const config::Config& cfg,
                                    const hyperv::VMSummary& vm, consistencyPlan& plan,
                                    bool crash_allowed, const Logger& log);

// Judges the last attempt: the error that ends the VM, or none. A returned
// checkpoint goes to cp for its removal; a creation that may have left one
// behind adds its warning to warnings.
Error judgeAttempt(const Context& ctx, const checkpointAttempt& at,
                   std::optional<hyperv::Checkpoint>& cp, std::vector<std::string>& warnings);

// Removes the run's checkpoint cp of vm in the configured mode, on a
// context of its own that the run's cancellation does not reach, and
// settles the registry entry. A failure is joined into err and warned of in
// warnings; a merge that did not finish is warned of. observer, when not
// null, hears the phase "merge".
void removeRunCheckpoint(const config::Config& cfg, const hyperv::VMSummary& vm,
                         const hyperv::Checkpoint& cp, vellbrim::Error& err,
                         std::vector<std::string>& warnings, const Logger& log,
                         Observer* observer);

// The warning a removal's result gives, or empty; in "reference_point_keep"
// mode it prunes the VM's other reference points when configured.
std::string mergeOutcome(const Context& ctx, const config::Config& cfg, const std::string& vm_id,
                         const hyperv::MergeResult& r, const Logger& log);

// Destroys every reference point of the VM but the one with keep_instance_id.
void pruneReferencePoints(const Context& ctx, const std::string& vm_id,
                          std::string_view keep_instance_id, const Logger& log);

}  // namespace vellbrim::agent
