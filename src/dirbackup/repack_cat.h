// The checks and the rewrite a catalogue copy passes before it travels
// with a repacked set. Each takes the copy's local path.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "dirbackup/segment_rows.h"
#include "dirbackup/sqlite.h"

namespace vellbrim::dirbackup {

// Refuses a copy with a file or block row ending past limit bytes; a limit
// of 0 or less checks nothing.
Error checkCatalogueExtents(const std::string& path, int64_t limit);
// The SHA-256 of the content rows (files, roots, meta, blocks, file_blocks,
// build_prefix), in lower-case hex.
Result<std::string> catalogueDigest(const std::string& path);
// Replaces the segment table with rows, forgets the scrub progress and
// leaves the copy one file in rollback-journal mode.
Error rewriteLayoutMetadata(const std::string& path, const std::vector<SegmentRow>& rows);
Error checkCatalogueIntegrity(Db& db, const std::string& path);
// The copy's segment table is rows, with no scrub bookkeeping.
Error verifyCatalogueLayout(const std::string& path, const std::vector<SegmentRow>& rows);

}  // namespace vellbrim::dirbackup
