/*
 * Decides which blocks of an image are read and which take their digest from an earlier index.
 * PlanRead tries PlanExtend first when extending is asked for; if that fails it logs the reason
 * and falls through to the change set, and failing that to a full read. An extend plan in force
 * outranks the change set, and a compare request turns a usable change set into something to
 * verify rather than obey. After such a run, CheckCompare takes the digests actually read and
 * reports what CompareClean finds.
 */
#include "pbs/change_set.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <string>

namespace vellbrim::pbs {
namespace {

// Caps the block list kept in the outcome and printed in the log; the reported count is not
// capped.
constexpr size_t kMaxMissedBlocks = 32;

// Why a given change set cannot decide what to read.
std::string dirtyFallback(const Bitmap& dirty, const FixedIndex* previous, uint64_t size,
                          uint64_t n) {
  // Tested in the order in which each check relies on the one before: the pointer before its
  // fields, the size before the block count. PlanRead calls this only when one of its conditions
  // failed, so reaching the last return means the change set's length is what differs.
  if (previous == nullptr) return "no previous index for this archive";
  if (previous->Size != size) {
    return fmt::format("previous image is {} bytes, this one is {}", previous->Size, size);
  }
  if (previous->Digests.size() != n) {
    return fmt::format("previous index has {} blocks, want {}", previous->Digests.size(), n);
  }
  return fmt::format("change set covers {} blocks, want {}", dirty.Len(), n);
}

}  // namespace

Result<ExtendPlan> PlanExtend(const FixedIndex* committed, uint64_t new_size, uint64_t planned) {
  if (committed == nullptr) return Fail(Error::New("no committed snapshot to extend"));
  if (committed->Size == 0) return Fail(Error::New("the committed snapshot is empty"));
  if (planned != 0 && committed->Size != planned) {
    return Fail(Errorf("the committed snapshot is {} bytes, not the {} bytes planned",
                       committed->Size, planned));
  }
  // With another chunk size, digest i would cover other bytes than block i of the new image, so
  // none could be reused.
  if (committed->ChunkSize != FixedChunkSize) {
    return Fail(Errorf("the committed snapshot uses {}-byte chunks, this writer uses {}",
                       committed->ChunkSize, FixedChunkSize));
  }
  if (new_size < committed->Size) {
    return Fail(Errorf("the committed snapshot is {} bytes, longer than the {}-byte image",
                       committed->Size, new_size));
  }
  const uint64_t committed_blocks = ChunkCount(committed->Size);
  // The prefix copy below takes up to this many digests; a shorter list would be read past its
  // end.
  if (committed->Digests.size() != committed_blocks) {
    return Fail(Errorf("the committed snapshot has {} digests for {} blocks",
                       committed->Digests.size(), committed_blocks));
  }
  ExtendPlan p;
  p.EqualSize = new_size == committed->Size;
  // A committed image that ended inside a block leaves that block to be
  // read again, now longer.
  p.PrefixBlocks = p.EqualSize ? committed_blocks : committed->Size / FixedChunkSize;
  p.PrefixDigests.assign(committed->Digests.begin(),
                         committed->Digests.begin() + static_cast<ptrdiff_t>(p.PrefixBlocks));
  p.ReadFrom = p.PrefixBlocks;
  p.TotalBlocks = ChunkCount(new_size);
  p.ReReadTail = !p.EqualSize && committed->Size % FixedChunkSize != 0;
  return p;
}

ReadPlan PlanRead(const Logger& log, std::string_view archive, uint64_t size,
                  const FixedIndex* previous, const Bitmap* dirty, bool extend,
                  uint64_t extend_from, bool compare) {
  const uint64_t n = ChunkCount(size);
  ReadPlan plan;
  // Sized up front so that copied digests can be placed by block number; entries of blocks to be
  // read keep their default value until then.
  plan.Digests.resize(n);

  if (extend) {
    Result<ExtendPlan> ext = PlanExtend(previous, size, extend_from);
    if (!ext) {
      log.Warn("cannot extend the committed snapshot, reading the whole image",
               {{"archive", archive}, {"reason", ext.error()}});
    } else {
      const uint64_t prefix = std::min(ext->PrefixBlocks, n);
      std::copy_n(ext->PrefixDigests.begin(), prefix, plan.Digests.begin());
      plan.FirstBlock = ext->PrefixBlocks;
      plan.SkippedChunks = prefix;
      if (ext->EqualSize) {
        log.Info("the pack has not changed, committing a snapshot without reading it",
                 {{"archive", archive}, {"blocks", n}});
      } else {
        log.Info(ext->ReReadTail
                     ? "extending a committed snapshot, re-reading the block its tail falls in"
                     : "extending a committed snapshot",
                 {{"archive", archive},
                  {"reused_blocks", ext->PrefixBlocks},
                  {"blocks_to_read", n - ext->PrefixBlocks},
                  {"blocks", n}});
      }
      // Moved only after the log calls above have used ext; from here on a set Extend also
      // switches off the change set.
      plan.Extend = std::move(*ext);
    }
  }

  // A clean bit means unchanged since the previous index, so it is usable only if both describe an
  // image of this size, block for block. These checks also keep the indexing below in range.
  const bool comparable = dirty != nullptr && !plan.Extend && previous != nullptr &&
                          previous->Size == size && previous->Digests.size() == n &&
                          dirty->Len() == n;
  plan.Compare = comparable && compare;
  plan.UseDirty = comparable && !compare;

  if (dirty != nullptr && !comparable) {
    if (plan.Extend) {
      log.Warn(
          "change set ignored, the extend plan decides what to read",
          {{"archive", archive},
           {"reason", "this upload extends a committed snapshot, which decides what to read"}});
    } else {
      log.Warn("change set ignored, reading every block",
               {{"archive", archive}, {"reason", dirtyFallback(*dirty, previous, size, n)}});
    }
  }
  if (plan.Compare) {
    log.Info("compare run: reading every block to check the change set",
             {{"archive", archive}, {"called_clean", n - dirty->Count()}});
  }
  if (plan.UseDirty) {
    // With 3 blocks and only block 1 dirty, digests 0 and 2 are copied, SkippedChunks becomes 2
    // and ToRead 1.
    for (uint64_t i = 0; i < n; ++i) {
      if (!dirty->Get(i)) {
        plan.Digests[i] = previous->Digests[i];
        ++plan.SkippedChunks;
      }
    }
    plan.Dirty = *dirty;
    log.Info("reading changed blocks only", {{"archive", archive},
                                             {"dirty", n - plan.SkippedChunks},
                                             {"clean", plan.SkippedChunks},
                                             {"blocks", n},
                                             {"read_mib", dirty->Count() * 4}});
  }
  // SkippedChunks was raised by the extend branch or the change set branch, never both, so no
  // block is subtracted twice.
  plan.ToRead = n - plan.SkippedChunks;
  return plan;
}

std::vector<uint64_t> CompareClean(std::span<const Digest> digests, const Bitmap* dirty,
                                   const FixedIndex* previous) {
  std::vector<uint64_t> missed;
  // The loop indexes all three by the same number, so unequal lengths end here.
  if (dirty == nullptr || previous == nullptr || previous->Digests.size() != digests.size() ||
      dirty->Len() != digests.size()) {
    return missed;
  }
  for (uint64_t i = 0; i < digests.size(); ++i) {
    if (!dirty->Get(i) && digests[i] != previous->Digests[i]) missed.push_back(i);
  }
  return missed;
}

CompareOutcome CheckCompare(const Logger& log, std::string_view archive,
                            std::span<const Digest> digests, const Bitmap* dirty,
                            const FixedIndex* previous) {
  std::vector<uint64_t> missed = CompareClean(digests, dirty, previous);
  CompareOutcome out;
  out.RCTMissed = missed.size();
  out.MissedBlocks.assign(missed.begin(), missed.begin() + static_cast<ptrdiff_t>(std::min(
                                                               missed.size(), kMaxMissedBlocks)));
  if (missed.empty()) {
    log.Info("compare run found no under-reporting",
             {{"archive", archive}, {"blocks", digests.size()}});
  } else {
    log.Warn(
        "change tracking under-reported changes; these blocks were read anyway so this snapshot "
        "is correct",
        {{"archive", archive},
         {"missed", out.RCTMissed},
         {"first_blocks", fmt::format("[{}]", fmt::join(out.MissedBlocks, " "))}});
  }
  return out;
}

}  // namespace vellbrim::pbs
