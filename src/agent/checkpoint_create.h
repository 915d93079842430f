// Taking the recovery checkpoint of one VM for a run: the creation runs
// supervised by checkpoint::Create (own deadline, grace after a service
// stop, candidates after a doubtful failure), a created checkpoint enters
// the registry at once, and a clean application-consistent failure may be
// repeated crash-consistent.
#pragma once

#include <optional>

#include "checkpoint/supervisor.h"
#include "config/config.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "hyperv/records.h"

namespace vellbrim::agent {

// The creation's deadline and the wait after a stop; zero leaves the
// supervisor's defaults (15 minutes, 30 seconds). Tests shorten them.
extern Duration checkpointCreateTimeout;
extern Duration checkpointStopGrace;

// One creation attempt.
struct checkpointAttempt {
  std::optional<hyperv::Checkpoint> Checkpoint{};  // with the VM's id as VMID
  bool Created = false;                            // Checkpoint is present
  bool Unknown = false;    // no identity came back, but a checkpoint may exist
  bool Cancelled = false;  // the run had ended before; nothing was asked of Hyper-V
  vellbrim::Error Err{};

  // A clean failure of an application-consistent attempt, with crash
  // consistency allowed and the run alive.
  bool shouldFallback(const Context& ctx, bool application_consistent,
                      bool crash_allowed) const;
};

// Creates vm's recovery checkpoint at consistency c. Blocks until the
// creation ends, or until the grace after a service stop ran out.
checkpointAttempt createCheckpointForRun(const Context& ctx, const config::Config& cfg,
                                         const hyperv::VMSummary& vm, hyperv::Consistency c,
                                         const Logger& log);

// A listed recovery checkpoint as the supervisor names candidates; a
// CreationTime that does not parse leaves the zero time.
checkpoint::Identity identityOfStale(const hyperv::StaleCheckpoint& s);

}  // namespace vellbrim::agent
