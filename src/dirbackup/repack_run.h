// The repack run: a prepared repack turned into a published replacement
// set. The source pack set is copied in pack order into full segments plus
// a tail inside a staging folder beside the output folder, read back and
// hashed through the destination, joined by rewritten and checked copies of
// every restore point and of the working catalogue, and published by a
// rename that never replaces. The source is only read; every failure after
// the staging folder exists removes it, so nothing half-made is published.
#pragma once

#include <functional>
#include <string>

#include "core/error.h"
#include "dirbackup/repack_plan.h"

namespace vellbrim::dirbackup {

inline const Error ErrRepackCancelled = Error::Sentinel("the pack repack was cancelled");

// The working catalogue snapshot's place inside a published set.
inline constexpr char kRepackWorkingCopy[] = "working\\tree.db";

// A repack's result with the error that ended it; stats are filled on
// every return.
struct RepackOutcome {
  RepackStats stats;
  Error err;
};

// Prepares the repack and runs it; with PlanOnly nothing is created.
RepackOutcome RepackPack(const RepackOptions& opt);

// The refusal of a plan whose new set does not fit beside the job's folder.
Error repackSpaceRefusal(const RepackPlan& plan);

// The process id the staging folder's name carries; tests fix it.
extern std::function<int()> repackPid;

}  // namespace vellbrim::dirbackup
