/*
 * Turns the virtual disk's changed byte ranges into a bitmap of blocks, and returns an error
 * without a set when a step fails.
 */
#include "agent/change_set.h"

#include "rct/rct.h"

namespace vellbrim::agent {

ChangeSet changeSet(vdisk::Disk& disk, std::string_view since_id, uint64_t size) {
  ChangeSet out;
  auto ct = disk.ChangeTracking();
  if (!ct) {
    out.err = ct.error();
    return out;
  }
  if (!ct->enabled) {
    out.err = Errorf("change tracking is not enabled on {}", disk.Path);
    return out;
  }
  out.rct_id = ct->mostRecentID;
  if (since_id.empty()) return out;
  // Only a known mismatch stops here; ids that cannot be compared go on to the query.
  if (rct::Sameness s = rct::SameDisk(since_id, out.rct_id); s.known && !s.same) {
    out.err = Errorf("recorded baseline {} belongs to a different disk ({}); reading every block",
                     since_id, out.rct_id);
    return out;
  }
  auto ranges = disk.QueryChanges(since_id, 0, size);
  if (!ranges) {
    out.err = ranges.error().Wrapf("query changes since {}", since_id);
    return out;
  }
  // Rounds up: 10 MiB gives 3 blocks, the last half used.
  Bitmap bits = NewBitmap((size + BitmapBlockSize - 1) / BitmapBlockSize);
  for (const vdisk::Range& r : *ranges) bits.SetRange(r.Offset, r.Length);
  out.set = std::move(bits);
  return out;
}

}  // namespace vellbrim::agent
