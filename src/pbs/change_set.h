// Narrowing what an image upload reads: the change set (the blocks changed
// since the previous backup), the extend plan (the committed snapshot's index
// as the prefix of a longer image), and the compare run that checks a change
// set against what actually changed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/bitmap.h"
#include "core/error.h"
#include "core/log.h"
#include "pbs/digest.h"
#include "pbs/fixed_index.h"

namespace vellbrim::pbs {

// A change set's blocks are the index's chunks.
static_assert(BitmapBlockSize == FixedChunkSize);

struct ExtendPlan {
  uint64_t PrefixBlocks = 0;          // leading blocks taken from the committed index
  std::vector<Digest> PrefixDigests;  // their digests
  uint64_t ReadFrom = 0;              // first block to read; equals PrefixBlocks
  uint64_t TotalBlocks = 0;           // blocks of the new image
  bool ReReadTail = false;            // the committed image ended inside a block
  bool EqualSize = false;             // same size: nothing to read
};

// Plans reading only what follows the committed image. Fails when there is
// no committed index or it cannot be the prefix of an image of new_size, and
// when planned (0: any) names another size than the committed image's: that
// image is not the one the caller planned to extend.
Result<ExtendPlan> PlanExtend(const FixedIndex* committed, uint64_t new_size,
                              uint64_t planned = 0);

// The blocks that the change set calls clean but whose digest differs from
// the previous index; empty unless digests, previous index and change set all
// cover the same number of blocks.
std::vector<uint64_t> CompareClean(std::span<const Digest> digests, const Bitmap* dirty,
                                   const FixedIndex* previous);

// What an image upload reads, and which digests it takes from an earlier
// index instead.
struct ReadPlan {
  uint64_t FirstBlock = 0;
  std::optional<ExtendPlan> Extend;  // the extend plan in force
  bool UseDirty = false;             // the change set decides: clean blocks are not read
  bool Compare = false;              // read every block, then check the change set
  // One per block; a block that is not read holds its copied digest.
  std::vector<Digest> Digests;
  uint64_t SkippedChunks = 0;  // blocks not read
  uint64_t ToRead = 0;         // blocks read
  Bitmap Dirty;                // the change set in use

  // Whether block i is read; otherwise its digest was copied and is
  // appended to the index before the pipeline starts.
  bool Reads(uint64_t i) const { return i >= FirstBlock && (!UseDirty || Dirty.Get(i)); }
  // The context of a failed append of the copied digests.
  std::string_view PreAppendContext() const {
    return Extend ? "append prefix index" : "append index";
  }
};

// Decides the read plan of an image of the given size from the previous (or
// committed) index, which may be absent, the change set, which may be absent,
// and the extend (of an image of extend_from bytes, 0: any) and compare
// requests; logs each decision.
ReadPlan PlanRead(const Logger& log, std::string_view archive, uint64_t size,
                  const FixedIndex* previous, const Bitmap* dirty, bool extend,
                  uint64_t extend_from, bool compare);

struct CompareOutcome {
  uint64_t RCTMissed = 0;
  std::vector<uint64_t> MissedBlocks;  // the first 32 of them
};

// The check after a compare run has read every block: counts and logs the
// blocks the change set called clean although they changed.
CompareOutcome CheckCompare(const Logger& log, std::string_view archive,
                            std::span<const Digest> digests, const Bitmap* dirty,
                            const FixedIndex* previous);

}  // namespace vellbrim::pbs
