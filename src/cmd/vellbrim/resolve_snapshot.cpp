/*
 * Turns a group and a time into one snapshot reference by listing the group and scanning the
 * result once. A failed listing is passed on; no match becomes an error whose wording depends on
 * whether a time was given.
 */
#include "cmd/vellbrim/resolve_snapshot.h"

namespace vellbrim::cli {

Result<pbs::SnapshotRef> resolveSnapshot(const Context& ctx, const pbs::Client& client,
                                         std::string_view type, std::string_view id, int64_t time) {
  auto snaps = client.ListSnapshots(ctx, type, id);
  if (!snaps) return Fail(snaps.error());
  const pbs::SnapshotInfo* pick = nullptr;
  for (const pbs::SnapshotInfo& s : *snaps) {
    if (s.BackupType != type || s.BackupID != id) continue;
    // A later match replaces an earlier one, so with time 0 the last finished entry in list order
    // is taken.
    if (time == 0 ? s.Finished() : s.BackupTime == time) pick = &s;
  }
  if (pick == nullptr) {
    if (time == 0) return Fail(Errorf("no snapshots for {}/{}", type, id));
    return Fail(Errorf("snapshot {}/{}/{} not found", type, id, time));
  }
  return pbs::SnapshotRef{pick->BackupType, pick->BackupID, pick->BackupTime};
}

}  // namespace vellbrim::cli
