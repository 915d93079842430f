/*
 * Tests the planning and compare functions against small synthetic images, mostly 8 to 12 MiB,
 * which is 2 or 3 blocks of 4 MiB. Index and Dirty build the inputs, and Logs captures what the
 * code logs so that wording, fields and order are checked along with the plan. Two table tests run
 * PlanExtend and PlanRead case by case, naming the case in failure messages; the last two tests
 * cover the check after a compare run.
 */
#include "pbs/change_set.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace vellbrim::pbs {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;

// Depends only on i, so two indexes built here agree on the blocks they share, and a different
// number stands for changed content.
Digest D(uint64_t i) { return ChunkDigest("block " + std::to_string(i)); }

// Builds an index whose digest count follows from the size unless count is given. Passing a count
// that does not fit, such as 2 for 12 MiB, yields the inconsistent index that PlanExtend must
// refuse. ChunkSize keeps its default, which PlanExtend accepts.
FixedIndex Index(uint64_t size, uint64_t count = UINT64_MAX) {
  FixedIndex idx;
  idx.Size = size;
  if (count == UINT64_MAX) count = ChunkCount(size);
  for (uint64_t i = 0; i < count; ++i) idx.Digests.push_back(D(i));
  return idx;
}

// Blocks not listed in set stay clean, so an empty list gives a change set that reports no change.
Bitmap Dirty(uint64_t n, std::vector<uint64_t> set) {
  Bitmap b = NewBitmap(n);
  for (uint64_t i : set) b.Set(i);
  return b;
}

// Captured records as "LEVEL message key=value ...".
struct Logs {
  // Must stay declared before log: members are initialised in declaration order, and log is built
  // from this pointer.
  std::shared_ptr<CaptureHandler> capture = std::make_shared<CaptureHandler>();
  Logger log{capture};

  // Flattens each record into one string, attributes in the order they were logged, so a reordered
  // or renamed field fails the comparison too.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const Record& r : capture->Records()) {
      std::string line = std::string(LevelText(r.level)) + " " + r.message;
      for (const Attr& a : r.attrs) line += " " + a.key + "=" + a.value.Text();
      out.push_back(line);
    }
    return out;
  }
};

TEST(PlanExtend, Table) {
  // Size and digest count are valid for 8 MiB, leaving the chunk size as the only reason to refuse
  // it.
  FixedIndex odd_chunks = Index(8 * kMiB);
  odd_chunks.ChunkSize = 65536;
  struct Case {
    std::string name;
    std::optional<FixedIndex> committed;
    uint64_t new_size;
    std::string err;
    uint64_t prefix = 0, total = 0;
    bool re_read_tail = false, equal = false;
    uint64_t planned = 0;
  };
  // A case with an err text expects failure and leaves the expected plan at its defaults. Because
  // planned is the last field, a case that sets it must spell out the fields before it, even where
  // they go unused.
  const Case cases[] = {
      {"grown by whole blocks", Index(8 * kMiB), 12 * kMiB, "", 2, 3, false, false},
      {"tail re-read", Index(10 * kMiB), 12 * kMiB, "", 2, 3, true, false},
      {"equal", Index(12 * kMiB), 12 * kMiB, "", 3, 3, false, true},
      {"equal with a short block", Index(10 * kMiB), 10 * kMiB, "", 3, 3, false, true},
      {"none", std::nullopt, 1, "no committed snapshot to extend"},
      {"empty", Index(0), 1, "the committed snapshot is empty"},
      {"chunk size", odd_chunks, 12 * kMiB,
       "the committed snapshot uses 65536-byte chunks, this writer uses 4194304"},
      {"shrunk", Index(12 * kMiB), 8 * kMiB,
       "the committed snapshot is 12582912 bytes, longer than the 8388608-byte image"},
      {"digest count", Index(12 * kMiB, 2), 16 * kMiB,
       "the committed snapshot has 2 digests for 3 blocks"},
      {"not the planned one", Index(10 * kMiB), 12 * kMiB,
       "the committed snapshot is 10485760 bytes, not the 8388608 bytes planned", 0, 0, false,
       false, 8 * kMiB},
      {"the planned one", Index(10 * kMiB), 12 * kMiB, "", 2, 3, true, false, 10 * kMiB},
  };
  for (const Case& c : cases) {
    // An absent optional becomes a null pointer, which is how PlanExtend is told that nothing is
    // committed.
    Result<ExtendPlan> p = PlanExtend(c.committed ? &*c.committed : nullptr, c.new_size, c.planned);
    if (!c.err.empty()) {
      // ASSERT rather than EXPECT, since the next line reads the error, which exists only on
      // failure.
      ASSERT_FALSE(p) << c.name;
      EXPECT_EQ(p.error().Message(), c.err) << c.name;
      continue;
    }
    // The streamed message is evaluated only when the assertion fails, so error() is not touched
    // on a good result.
    ASSERT_TRUE(p) << c.name << ": " << p.error().Message();
    EXPECT_EQ(p->PrefixBlocks, c.prefix) << c.name;
    EXPECT_EQ(p->ReadFrom, c.prefix) << c.name;
    EXPECT_EQ(p->TotalBlocks, c.total) << c.name;
    EXPECT_EQ(p->ReReadTail, c.re_read_tail) << c.name;
    EXPECT_EQ(p->EqualSize, c.equal) << c.name;
    // For the 10 MiB snapshot grown to 12 MiB the index holds 3 digests but only the first 2 may
    // appear; the digest of the short tail must be left out.
    EXPECT_EQ(p->PrefixDigests,
              std::vector<Digest>(c.committed->Digests.begin(),
                                  c.committed->Digests.begin() + static_cast<ptrdiff_t>(c.prefix)))
        << c.name;
  }
}

TEST(PlanRead, Table) {
  const FixedIndex prev12 = Index(12 * kMiB);
  const FixedIndex prev8 = Index(8 * kMiB);
  const FixedIndex prev10 = Index(10 * kMiB);
  // Block 1 is the only changed one, so against a matching 3-block index the expected pattern is
  // "crc".
  const Bitmap dirty3 = Dirty(3, {1});
  // One block short of a 12 MiB image, to make the length check reject it.
  const Bitmap dirty2 = Dirty(2, {1});
  const Bitmap none3 = Dirty(3, {});
  struct Case {
    std::string name;
    uint64_t size;
    const FixedIndex* previous;
    const Bitmap* dirty;
    bool extend, compare;
    std::string reads;  // one character per block: r read, c copied
    bool UseDirty, compare_run;
    std::vector<std::string> logs;
  };
  // Beyond the plain paths, the cases pin down precedence: an extend plan beats a change set,
  // compare forces "rrr" even though two blocks are called clean, and a refused extend reads
  // everything. An empty log list demands silence, as for a compare request without a change set.
  const Case cases[] = {
      {"plain", 12 * kMiB, &prev12, nullptr, false, false, "rrr", false, false, {}},
      {"change set in use",
       12 * kMiB,
       &prev12,
       &dirty3,
       false,
       false,
       "crc",
       true,
       false,
       {"INFO reading changed blocks only archive=d.fidx dirty=1 clean=2 blocks=3 read_mib=4"}},
      {"change set with no bit",
       12 * kMiB,
       &prev12,
       &none3,
       false,
       false,
       "ccc",
       true,
       false,
       {"INFO reading changed blocks only archive=d.fidx dirty=0 clean=3 blocks=3 read_mib=0"}},
      {"compare run",
       12 * kMiB,
       &prev12,
       &dirty3,
       false,
       true,
       "rrr",
       false,
       true,
       {"INFO compare run: reading every block to check the change set archive=d.fidx "
        "called_clean=2"}},
      {"compare without change set",
       12 * kMiB,
       &prev12,
       nullptr,
       false,
       true,
       "rrr",
       false,
       false,
       {}},
      {"no previous",
       12 * kMiB,
       nullptr,
       &dirty3,
       false,
       false,
       "rrr",
       false,
       false,
       {"WARN change set ignored, reading every block archive=d.fidx reason=no previous index "
        "for this archive"}},
      {"disk grew",
       12 * kMiB,
       &prev8,
       &dirty3,
       false,
       false,
       "rrr",
       false,
       false,
       {"WARN change set ignored, reading every block archive=d.fidx reason=previous image is "
        "8388608 bytes, this one is 12582912"}},
      {"short change set",
       12 * kMiB,
       &prev12,
       &dirty2,
       false,
       false,
       "rrr",
       false,
       false,
       {"WARN change set ignored, reading every block archive=d.fidx reason=change set covers 2 "
        "blocks, want 3"}},
      {"extend by whole blocks",
       12 * kMiB,
       &prev8,
       nullptr,
       true,
       false,
       "ccr",
       false,
       false,
       {"INFO extending a committed snapshot archive=d.fidx reused_blocks=2 blocks_to_read=1 "
        "blocks=3"}},
      {"extend re-reads the tail",
       12 * kMiB,
       &prev10,
       nullptr,
       true,
       false,
       "ccr",
       false,
       false,
       {"INFO extending a committed snapshot, re-reading the block its tail falls in "
        "archive=d.fidx reused_blocks=2 blocks_to_read=1 blocks=3"}},
      {"extend, unchanged",
       12 * kMiB,
       &prev12,
       nullptr,
       true,
       false,
       "ccc",
       false,
       false,
       {"INFO the pack has not changed, committing a snapshot without reading it archive=d.fidx "
        "blocks=3"}},
      {"extend with a change set",
       12 * kMiB,
       &prev12,
       &dirty3,
       true,
       false,
       "ccc",
       false,
       false,
       {"INFO the pack has not changed, committing a snapshot without reading it archive=d.fidx "
        "blocks=3",
        "WARN change set ignored, the extend plan decides what to read archive=d.fidx "
        "reason=this upload extends a committed snapshot, which decides what to read"}},
      {"extend of a longer snapshot",
       8 * kMiB,
       &prev12,
       nullptr,
       true,
       false,
       "rr",
       false,
       false,
       {"WARN cannot extend the committed snapshot, reading the whole image archive=d.fidx "
        "reason=the committed snapshot is 12582912 bytes, longer than the 8388608-byte image"}},
      {"extend with nothing committed",
       12 * kMiB,
       nullptr,
       nullptr,
       true,
       false,
       "rrr",
       false,
       false,
       {"WARN cannot extend the committed snapshot, reading the whole image archive=d.fidx "
        "reason=no committed snapshot to extend"}},
  };
  for (const Case& c : cases) {
    // A fresh capture per case, so the comparison at the end sees this case's records alone.
    Logs logs;
    // The 0 is extend_from, which accepts a committed image of any size; refusing an unplanned
    // size is covered in the PlanExtend table.
    ReadPlan p = PlanRead(logs.log, "d.fidx", c.size, c.previous, c.dirty, c.extend, 0,
                          c.compare);
    std::string reads;
    uint64_t copied = 0;
    ASSERT_EQ(p.Digests.size(), ChunkCount(c.size)) << c.name;
    for (uint64_t i = 0; i < p.Digests.size(); ++i) {
      // Goes through Reads, so FirstBlock, UseDirty and Dirty are tested together as a caller
      // would use them.
      reads += p.Reads(i) ? 'r' : 'c';
      if (!p.Reads(i)) {
        ++copied;
        // Dereferences previous, which holds because the cases with a null one expect every block
        // to be read.
        EXPECT_EQ(p.Digests[i], c.previous->Digests[i]) << c.name << " block " << i;
      }
    }
    EXPECT_EQ(reads, c.reads) << c.name;
    // The counters are kept separately from Reads in PlanRead; recounting here catches the two
    // drifting apart.
    EXPECT_EQ(p.SkippedChunks, copied) << c.name;
    EXPECT_EQ(p.ToRead, p.Digests.size() - copied) << c.name;
    EXPECT_EQ(p.UseDirty, c.UseDirty) << c.name;
    EXPECT_EQ(p.Compare, c.compare_run) << c.name;
    EXPECT_EQ(p.PreAppendContext(), p.Extend ? "append prefix index" : "append index") << c.name;
    EXPECT_EQ(logs.Lines(), c.logs) << c.name;
  }
}

TEST(CheckCompare, CountsUnderReportedBlocks) {
  const uint64_t n = 100;
  FixedIndex prev = Index(n * FixedChunkSize);
  std::vector<Digest> now = prev.Digests;
  Bitmap dirty = NewBitmap(n);
  // Block 0 changes and is reported dirty, so it must not count as missed.
  dirty.Set(0);
  now[0] = ChunkDigest("changed and reported");
  // Blocks 50 to 89 change while their bits stay clean: 40 misses, more than the 32 that are
  // listed.
  for (uint64_t i = 50; i < 90; ++i) now[i] = ChunkDigest("missed " + std::to_string(i));

  Logs logs;
  CompareOutcome out = CheckCompare(logs.log, "d.fidx", now, &dirty, &prev);
  EXPECT_EQ(out.RCTMissed, 40u);
  ASSERT_EQ(out.MissedBlocks.size(), 32u);
  EXPECT_EQ(out.MissedBlocks.front(), 50u);
  // The list keeps the lowest block numbers, so it ends at 50 + 31 = 81 while the count stays 40.
  EXPECT_EQ(out.MissedBlocks.back(), 81u);
  std::string first = "[50";
  for (int i = 51; i < 82; ++i) first += " " + std::to_string(i);
  first += "]";
  EXPECT_EQ(logs.Lines(),
            std::vector<std::string>{
                "WARN change tracking under-reported changes; these blocks were read anyway so "
                "this snapshot is correct archive=d.fidx missed=40 first_blocks=" +
                first});

  Logs clean;
  // The previous digests are compared with themselves; block 0 is still marked dirty, and a dirty
  // block that did not change is no miss.
  CompareOutcome none = CheckCompare(clean.log, "d.fidx", prev.Digests, &dirty, &prev);
  EXPECT_EQ(none.RCTMissed, 0u);
  EXPECT_TRUE(none.MissedBlocks.empty());
  EXPECT_EQ(clean.Lines(),
            std::vector<std::string>{
                "INFO compare run found no under-reporting archive=d.fidx blocks=100"});
}

TEST(CheckCompare, NothingWhenInputsDoNotLineUp) {
  FixedIndex prev = Index(3 * FixedChunkSize);
  // D(9) differs from the digests of blocks 0 to 2, so each block counts as changed.
  std::vector<Digest> changed = {D(9), D(9), D(9)};
  Bitmap clean3 = NewBitmap(3);
  // The control case: with matching lengths all three are reported, which shows that the empty
  // results below come from the mismatched or absent input.
  EXPECT_EQ(CompareClean(changed, &clean3, &prev), (std::vector<uint64_t>{0, 1, 2}));
  Bitmap clean2 = NewBitmap(2);
  EXPECT_TRUE(CompareClean(changed, &clean2, &prev).empty());
  EXPECT_TRUE(CompareClean(changed, nullptr, &prev).empty());
  EXPECT_TRUE(CompareClean(changed, &clean3, nullptr).empty());
  // Here the digests are the short side, while change set and index agree on 3 blocks.
  std::vector<Digest> two = {D(9), D(9)};
  EXPECT_TRUE(CompareClean(two, &clean3, &prev).empty());
}

}  // namespace
}  // namespace vellbrim::pbs
