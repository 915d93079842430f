// Removing a recovery checkpoint: the WMI method that the removal mode
// names, then Remove-VMSnapshot, run by the removal ladder of package
// checkpoint with a presence query after each, and the watch of the merge
// that follows.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "hyperv/records.h"

namespace vellbrim::hyperv {

// The removal modes; an empty mode is kModeDestroy.
inline constexpr std::string_view kModeDestroy = "destroy";
inline constexpr std::string_view kModeReferencePoint = "reference_point";
inline constexpr std::string_view kModeReferencePointKeep = "reference_point_keep";

// The pause between two removal methods; tests shorten it.
extern Duration removalPause;

// Removes cp from the VM named vmName (the name is for messages). A cp
// with neither WMI path nor instance id is refused before anything runs.
// A checkpoint that is, or may still be, on the VM afterwards gives a
// checkpoint::LeftError; otherwise the result of the method that removed it
// (or a result carrying only the ladder's note) without error, also when
// the merge was not verified or not finished.
Result<MergeResult> DeleteCheckpoint(const Context& ctx, const std::string& vmName,
                                     const Checkpoint& cp, std::string_view mode,
                                     Duration mergeWait);

// The GUID of a snapshot's WMI instance id ("Microsoft:" and the GUID,
// braces and either case accepted) in lower case, the form the cmdlets
// give as its Id; none without an 8-4-4-4-12 hex GUID.
std::optional<std::string> SnapshotID(std::string_view instanceID);

}  // namespace vellbrim::hyperv
