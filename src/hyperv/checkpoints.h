// Recovery checkpoints and reference points on the Hyper-V host: deciding
// the consistency, creating a checkpoint, finding leftovers, and listing and
// destroying reference points. Each operation is one script run through
// runPS and keeps no state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "hyperv/records.h"

namespace vellbrim::hyperv {

// Creates a recovery checkpoint of the VM. guestBackupType "full" (in any
// case) asks the guest for a full VSS backup, anything else for a copy.
// Hyper-V's refusal before any job started, while ctx is alive, is returned
// as it is: no checkpoint exists. Every other failure, a cancelled run
// included, is Join({checkpoint::ErrMayExist, err}).
Result<Checkpoint> CreateRecoveryCheckpoint(const Context& ctx, const std::string& vmID,
                                            Consistency c, const std::string& guestBackupType);

// The state of the VM's backup integration component; a VM without one
// gives a record with everything false.
Result<GuestVSS> GuestVSSStatus(const Context& ctx, const std::string& vmID);

// Whether Hyper-V logged, since 5 s before t, that it skipped the guest's
// VSS for a checkpoint (event 10130).
Result<bool> VSSUnsupportedSince(const Context& ctx, Clock::time_point t);

// The VM's recovery checkpoints in WMI's order.
Result<std::vector<StaleCheckpoint>> ListRecoveryCheckpoints(const Context& ctx,
                                                             const std::string& vmID);

// The VM's reference points, sorted stably by rctCounter.
Result<std::vector<ReferencePoint>> ListReferencePoints(const Context& ctx,
                                                        const std::string& vmID);

// The counter of the reference point's first RCT id: the text after its
// last ":" (the whole id without one) as signed 64-bit hex, an optional
// sign and no "0x"; -1 without ids or when the text does not parse.
int64_t rctCounter(const ReferencePoint& rp);

// Destroys the reference point at wmiPath.
[[nodiscard]] Error DestroyReferencePoint(const Context& ctx, const std::string& wmiPath);

}  // namespace vellbrim::hyperv
