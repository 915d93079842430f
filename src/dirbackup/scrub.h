// The scrub of a pack's sealed segments: their bytes read again and
// compared with the catalogue, within a byte budget per run, so that silent
// damage in segments no build writes any more is found. Format-1 extents
// are checked by length and SHA-256, format-2 blocks by bounds, codec,
// content length and SHA-256. The catalogue keeps how far a scrub got
// inside a segment, so a segment larger than one run's budget is finished
// over several runs. A mismatch is collected and the scrub goes on; an
// error that keeps it from reading ends it. The tail is never scrubbed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "dirbackup/block_decode.h"
#include "dirbackup/catalog.h"
#include "dirbackup/dest.h"
#include "dirbackup/packset.h"

namespace vellbrim::dirbackup {

// The budget of a run whose options give none, 20 GiB.
extern int64_t ScrubBytesPerRun;
// The span between two progress notes, 2 GiB; below 1 counts as 1.
extern int64_t ScrubRangeBytes;

struct ScrubOptions {
  // Bytes to read in this run; below 1: ScrubBytesPerRun.
  int64_t Budget = 0;
  Context Ctx = Context::Background();
  // Null: the process's default logger.
  const Logger* Log = nullptr;
  // The clock of the times written to the catalogue; unset: Now().
  NowFunc Now{};
  // The hooks through which the pack is opened and read; null: this host.
  const dirbackup::Dest* Dest = nullptr;
};

struct ScrubMismatch {
  // The file's key; for a block, the first file that uses it.
  std::string Path;
  std::string Segment;
  // In the pack set's byte space.
  int64_t Offset = 0;
  std::string Reason;
};

struct ScrubStats {
  int Segments = 0;    // scrubbed to their end in this run
  int InProgress = 0;  // left partly scrubbed in this run
  int Blocks = 0;      // format-2 blocks whose content was compared
  int Files = 0;       // format-1 extents read and compared
  int64_t Bytes = 0;   // pack bytes read
  std::vector<ScrubMismatch> Mismatches;
  vellbrim::Duration Duration{};  // set only when the run ends without error
};

// The statistics as far as the run got, with the error that ended it.
struct ScrubOutcome {
  ScrubStats stats;
  Error err;
};

// Scrubs the sealed segments beside the tail packPath that cat records.
ScrubOutcome ScrubPack(const std::string& packPath, Catalog& cat, const ScrubOptions& opt);

// Partly scrubbed segments first (older progress first, then lower
// index), then the rest by scrub time, never-scrubbed first.
std::vector<SegmentRow> orderSegmentsForScrub(const std::vector<SegmentRow>& rows);

// Verifies the format-1 extents that begin in [lo, hi) of the set; the
// larger of hi and the furthest extent end read.
Result<int64_t> scrubExtents(const Context& ctx, PackSet& set, Catalog& cat,
                             const std::string& segment, int64_t lo, int64_t hi,
                             ScrubStats& stats, const Logger& log);
// The same for format-2 blocks; dec is made on the first compressed block
// and kept for the run.
Result<int64_t> scrubBlocks(const Context& ctx, PackSet& set, Catalog& cat,
                            const std::string& segment, int64_t lo, int64_t hi, ScrubStats& stats,
                            std::unique_ptr<blockDecoder>& dec, const Logger& log);
// The key of the first file that uses block id, else "block <id> (no file
// references it)".
std::string pathOfBlock(Catalog& cat, int64_t id);

}  // namespace vellbrim::dirbackup
