// Picking the snapshot of a group that a restore reads.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "pbs/client.h"
#include "pbs/session_ref.h"

namespace vellbrim::cli {

// Time 0 picks the group's newest finished snapshot, any other time exactly
// that snapshot.
Result<pbs::SnapshotRef> resolveSnapshot(const Context& ctx, const pbs::Client& client,
                                         std::string_view type, std::string_view id, int64_t time);

}  // namespace vellbrim::cli
