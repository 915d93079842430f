// The catalogue's record of a pack's sealed segments and of scrubs that
// stopped inside one: the rows of pack_segments and segment_scrub.
#pragma once

#include <cstdint>
#include <vector>

#include "core/clock.h"
#include "core/error.h"

namespace vellbrim::dirbackup {

// One sealed segment as the catalogue records it. Zero times mean never.
struct SegmentRow {
  int Index = 0;
  int64_t Length = 0;
  Clock::time_point SealedAt;
  Clock::time_point ScrubbedAt;
  // Leading bytes verified by an unfinished scrub; 0 when none.
  int64_t ScrubOffset = 0;
  Clock::time_point ScrubUpdatedAt;
};

// One segment_scrub row.
struct scrubProgress {
  int64_t length = 0;
  int64_t offset = 0;
  Clock::time_point updatedAt;
};

struct SegmentRows {
  std::vector<SegmentRow> rows;
  // pack_segments exists; a catalogue made before it did lacks it.
  bool hasTable = false;
};

// A stored unix-nanosecond time; 0 and below read as the zero time, which
// means never.
Clock::time_point segmentRowTime(int64_t ns);

class Db;
// The pack_segments rows by index, without scrub progress.
Result<std::vector<SegmentRow>> readSegmentRows(Db& db);

// A copy sorted by ScrubbedAt, oldest first and never-scrubbed before all;
// equal times keep their given order.
std::vector<SegmentRow> segmentRowsAscending(const std::vector<SegmentRow>& rows);

}  // namespace vellbrim::dirbackup
