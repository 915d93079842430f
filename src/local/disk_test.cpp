/*
 * Runs whole writes against a disk folder made by the shared fixture, then checks the counters
 * handed back, the files left behind and what the rollback file saved. A typical test creates a
 * disk, commits a first image and applies a second through a MemChangeSet, whose dirty list or
 * injected failure picks the path under test. Blocks are 4 MiB, so the usual 9 MiB image has
 * blocks of 4, 4 and 1 MiB, with block 1 all zeros.
 */
#include "local/disk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/clock.h"
#include "core/encoding.h"
#include "local/disk_fixture_test.h"
#include "local/rollback.h"
#include "platform/winfs.h"

namespace vellbrim::local {
namespace {

using DiskTest = StoreFixture;

// Block b of image replaced with other random bytes.
std::string Changed(std::string image, uint64_t b, uint64_t seed) {
  // Sized to the block, so that a short last block keeps its length: block 2 of a 9 MiB image
  // would get 1 MiB.
  std::string n = testsupport::RandomBytes(blockLen(image.size(), b), seed);
  image.replace(b * BlockSize, n.size(), n);
  return image;
}

TEST_F(DiskTest, NewDiskHoldsTheEmptyMap) {
  Disk d = Create();
  // With no blocks the map is 28 bytes; three blocks make it 148 in the next test but one, so each
  // adds 40.
  EXPECT_EQ(Read("current.map").size(), 28u);
  EXPECT_EQ(d.Meta().MapSHA256, "a94c547b5ffc0daca0862a80722add1bff58bd6c51c26c27fa8b231ca0f1aaf9");
  EXPECT_EQ(Read("current.img"), "");
  EXPECT_EQ(Read("store.json"), R"({
  "format": 1,
  "store_id": "store-1",
  "disk_key": "disk-a",
  "block_size": 4194304,
  "size": 0,
  "generation": 0,
  "map_sha256": "a94c547b5ffc0daca0862a80722add1bff58bd6c51c26c27fa8b231ca0f1aaf9",
  "oldest_generation": 0
})");
  Result<Disk> o = OpenDisk(target, dir);
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ(o->Meta(), d.Meta());
  EXPECT_TRUE(Is(OpenDisk(target, "vms/none").error(), ErrTargetAbsent));
  // A store whose id no rollback file could carry is not made at all.
  EXPECT_EQ(CreateDisk(target, "vms/long", std::string(65536, 's'), "k").error().Message(),
            "local: store id too long");
  EXPECT_FALSE(target->Exists("vms/long"));
}

// The map must be the committed one unless a write is in flight.
TEST_F(DiskTest, OpenChecksTheMapOutsideAWrite) {
  Disk d = Create();
  ASSERT_FALSE(writeFile(*target, dir + "/current.map", newMap(0, 5).encode(), false));
  EXPECT_EQ(OpenDisk(target, dir).error().Message(),
            "local: store is corrupt: current.map does not match store.json");
  // The store is at generation 0, so a marker for 1 means a pending write. The same mismatched map
  // is now accepted, because a folder that needs Recover must still open.
  ASSERT_FALSE(writeFile(*target, dir + "/txn.json",
                         std::string_view(R"({"gen": 1, "rb": "rb-000001.dat"})"), false));
  EXPECT_TRUE(OpenDisk(target, dir));
}

TEST_F(DiskTest, FirstGenerationInCompareMode) {
  Disk d = Create();
  const std::string image = ImageWithZeroBlock(9 * kMiB, 1);
  // No dirty list is set, which selects compare mode: all 9 MiB of the source are read.
  MemChangeSet cs(image);
  cs.rct_id = "rct:1";
  ApplyResult r;
  ASSERT_FALSE(d.Apply(1, cs, {}, r));
  const std::string rb = Read("rb-000001.dat");
  // Blocks 0 and 2 carry data, 4 + 1 = 5 MiB written; block 1 counts as zeroed and adds no bytes.
  EXPECT_EQ(r, (ApplyResult{.Generation = 1,
                            .BlocksWritten = 2,
                            .BlocksZeroed = 1,
                            .BlocksSkipped = 0,
                            .BytesRead = 9 * kMiB,
                            .BytesWritten = 5 * kMiB,
                            .CompareMode = true,
                            .RollbackFileBytes = static_cast<int64_t>(rb.size())}));
  const std::string map = Read("current.map");
  EXPECT_EQ(map.size(), 148u);
  EXPECT_EQ(HexEncode(Sha256(map)), d.Meta().MapSHA256);
  EXPECT_EQ(d.Meta().RCTID, "rct:1");
  ExpectConsistent(image);
  struct stat st {};
  ASSERT_EQ(::stat(Host("current.img").c_str(), &st), 0);
  // st_blocks counts 512-byte units. About 5 MiB allocated in a 9 MiB file shows that block 1 is a
  // hole; the slack leaves room for file system overhead.
  EXPECT_NEAR(static_cast<double>(st.st_blocks) * 512, 5.0 * kMiB, 0.5 * kMiB);

  // Three records of blocks that did not exist, then the finish record.
  EXPECT_EQ(rb.size(), 34 + 7 + 3 * 56 + 48u);
  // The size above is made of 34 header bytes, 7 for the id "store-1", 56 for each of three
  // records and 48 for the finish record: 257 in all.
  EXPECT_EQ(rb.substr(rb.size() - 48, 8), "VLBRRBF1");
  Result<std::unique_ptr<rbIndex>> x = openRB(*target, dir + "/rb-000001.dat", 1);
  ASSERT_TRUE(x);
  EXPECT_EQ((*x)->Order, (std::vector<uint64_t>{0, 1, 2}));
  for (const auto& [i, ref] : (*x)->Refs) EXPECT_EQ(ref.size, 0u) << i;
}

TEST_F(DiskTest, GenerationMustFollow) {
  Disk d = Create();
  Commit(d, ImageWithZeroBlock(9 * kMiB, 1));
  const auto before = Snapshot();
  // 1 repeats the committed generation and 3 skips one. Both must be refused before the source is
  // read or a file is touched.
  for (uint64_t n : {1, 3}) {
    MemChangeSet cs(ImageWithZeroBlock(9 * kMiB, 2));
    ApplyResult r;
    Error e = d.Apply(n, cs, {}, r);
    EXPECT_EQ(e.Message(), fmt::format("local: generation {} does not follow 1", n));
    EXPECT_EQ(cs.reads, 0);
  }
  EXPECT_EQ(Snapshot(), before);
  EXPECT_FALSE(Present("rb-000003.dat"));
}

TEST_F(DiskTest, DirtyListAndUnchangedContentsWriteNothing) {
  const std::string image = ImageWithZeroBlock(9 * kMiB, 1);
  struct Case {
    std::string name;
    std::optional<std::vector<uint64_t>> dirty;
    int reads;
  };
  // Block 2 named twice is read once and block 9 lies past the end, so five entries cause three
  // reads.
  for (const Case& c :
       {Case{"empty dirty list", std::vector<uint64_t>{}, 0}, Case{"compare mode", std::nullopt, 3},
        Case{"all named, past the end too", std::vector<uint64_t>{0, 1, 2, 2, 9}, 3}}) {
    SCOPED_TRACE(c.name);
    // Gives each case its own folder: 0/0, 3/99 and 3/5, where 99 stands for no list.
    dir = "vms/" + std::to_string(c.reads) + "/" + std::to_string(c.dirty ? c.dirty->size() : 99);
    Disk d = Create();
    Commit(d, image);
    MemChangeSet cs(image);
    cs.dirty = c.dirty;
    ApplyResult r;
    ASSERT_FALSE(d.Apply(2, cs, {}, r));
    EXPECT_EQ(cs.reads, c.reads);
    EXPECT_EQ(r.BlocksSkipped, 3);
    EXPECT_EQ(r.BlocksWritten + r.BlocksZeroed, 0);
    EXPECT_EQ(r.BytesWritten, 0);
    // A file without records, 89 bytes. The generation still moves to 2, and the chain needs one
    // file for each generation.
    EXPECT_EQ(Read("rb-000002.dat").size(), 34 + 7 + 48u);
    EXPECT_EQ(d.Generation(), 2u);
    ExpectConsistent(image);
  }
}

TEST_F(DiskTest, ZeroBlocksAreWrittenWhereHolesCannotBePunched) {
  auto saved = platform::zero_data_call;
  platform::zero_data_call = [](int, int64_t, int64_t) { return Error::New("no holes here"); };
  Disk d = Create();
  const std::string image = ImageWithZeroBlock(9 * kMiB, 1);
  MemChangeSet cs(image);
  ApplyResult r;
  Error e = d.Apply(1, cs, {}, r);
  // Put back before the assertion below, which on failure returns from the test and would leave
  // the stub in place for later ones.
  platform::zero_data_call = saved;
  ASSERT_FALSE(e) << e.Message();
  EXPECT_EQ(r.BlocksZeroed, 1);
  // The 4 MiB of zeros in block 1 are now written as data on top of the usual 5.
  EXPECT_EQ(r.BytesWritten, 9 * static_cast<int64_t>(kMiB));
  ExpectConsistent(image);
}

TEST_F(DiskTest, ChangedBlocksAreSavedBeforeTheyAreOverwritten) {
  Disk d = Create();
  const std::string g1 = ImageWithZeroBlock(9 * kMiB, 1);
  Commit(d, g1);
  // Block 0 changes, block 1 turns from zeros to data, block 2 stays.
  const std::string g2 = Changed(Changed(g1, 0, 7), 1, 8);
  MemChangeSet cs(g2);
  cs.dirty = std::vector<uint64_t>{0, 1, 2};
  ApplyResult r;
  ASSERT_FALSE(d.Apply(2, cs, {}, r));
  EXPECT_EQ(r.BlocksWritten, 2);
  EXPECT_EQ(r.BlocksSkipped, 1);
  ExpectConsistent(g2);
  Result<std::unique_ptr<rbIndex>> x = openRB(*target, dir + "/rb-000002.dat", 2);
  ASSERT_TRUE(x);
  // Block 2 is named dirty, but its bytes match and it gets no record.
  ASSERT_EQ((*x)->Order, (std::vector<uint64_t>{0, 1}));
  for (uint64_t i : {0, 1}) {
    Result<std::vector<uint8_t>> b = (*x)->Block(i);
    ASSERT_TRUE(b) << b.error().Message();
    EXPECT_EQ(std::string(b->begin(), b->end()), g1.substr(i * BlockSize, BlockSize));
    // A record describes the block as it was before this write, hence generation 1 here and the
    // zero flag on block 1 below.
    EXPECT_EQ((*x)->Recs[i].LastChanged, 1u);
  }
  EXPECT_EQ((*x)->Recs[1].Flags, FlagZero);
}

// With an empty dirty list the blocks that appear, vanish or change length
// are still read, saved and recorded.
TEST_F(DiskTest, SizeChangesWithAnEmptyDirtyList) {
  const std::string base = testsupport::RandomBytes(13 * kMiB, 3);
  struct Case {
    uint64_t from, to;
    std::vector<uint64_t> saved;
  };
  // In MiB: from 9 to 13, block 2 grows from 1 to 4 and block 3 appears; from 13 to 9, the same
  // two shrink and vanish; from 9 to 10.5, block 2 grows from 1 to 2.5.
  for (const Case& c : {Case{9 * kMiB, 13 * kMiB, {2, 3}}, Case{13 * kMiB, 9 * kMiB, {2, 3}},
                        Case{9 * kMiB, 10 * kMiB + kMiB / 2, {2}}}) {
    SCOPED_TRACE(fmt::format("{} to {}", c.from, c.to));
    dir = fmt::format("vms/{}-{}", c.from, c.to);
    Disk d = Create();
    const std::string g1 = base.substr(0, c.from);
    Commit(d, g1);
    const std::string g2 = base.substr(0, c.to);
    MemChangeSet cs(g2);
    cs.dirty = std::vector<uint64_t>{};
    ApplyResult r;
    ASSERT_FALSE(d.Apply(2, cs, {}, r));
    ExpectConsistent(g2);
    Result<std::unique_ptr<rbIndex>> x = openRB(*target, dir + "/rb-000002.dat", 2);
    ASSERT_TRUE(x);
    EXPECT_EQ((*x)->Order, c.saved);
    for (uint64_t i : c.saved) {
      Result<std::vector<uint8_t>> b = (*x)->Block(i);
      ASSERT_TRUE(b) << b.error().Message();
      // Block 3 starts at 12 MiB, past the end of a 9 MiB image, where substr would throw.
      // Clamping the start to the size yields the empty string expected for a block that did not
      // exist.
      EXPECT_EQ(std::string(b->begin(), b->end()),
                g1.substr(std::min(g1.size(), i * BlockSize), blockLen(g1.size(), i)));
    }
  }
}

TEST_F(DiskTest, FailedRunsStayPendingUntilTheNextApply) {
  const std::string g1 = ImageWithZeroBlock(9 * kMiB, 1);
  const std::string g2 = Changed(g1, 0, 9);
  struct Case {
    std::string name;
    std::function<void(MemChangeSet&, ApplyOptions&)> set;
    std::string err;
    int replayed;
  };
  // The cancelled run stops before a block is overwritten, so Recover has nothing to put back. The
  // read failure at block 1 comes after block 0 was overwritten, so one block is replayed.
  const std::vector<Case> cases = {
      {"cancelled", [](MemChangeSet&, ApplyOptions& o) { o.ShouldStop = [] { return true; }; },
       "local: the run was cancelled", 0},
      {"read failure", [](MemChangeSet& cs, ApplyOptions&) { cs.fail_block = 1; },
       "local: read block 1: device gone", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir = "vms/" + std::to_string(c.name.size());
    Disk d = Create();
    Commit(d, g1);
    const auto before = Snapshot();
    MemChangeSet cs(g2);
    ApplyOptions o;
    c.set(cs, o);
    ApplyResult r;
    EXPECT_EQ(d.Apply(2, cs, o, r).Message(), c.err);
    EXPECT_TRUE(Present("txn.json"));
    Result<Disk> reopened = OpenDisk(target, dir);
    ASSERT_TRUE(reopened) << reopened.error().Message();
    int replayed = -1;
    ASSERT_FALSE(reopened->Recover(replayed));
    EXPECT_EQ(replayed, c.replayed);
    EXPECT_EQ(Snapshot(), before);
    // A fresh source, since the first may still carry the injected failure. Generation 2 is
    // accepted again because the failed run did not commit it.
    MemChangeSet again(g2);
    ASSERT_FALSE(reopened->Apply(2, again, {}, r));
    EXPECT_FALSE(Present("txn.json"));
    ExpectConsistent(g2);
  }
}

TEST_F(DiskTest, ProgressAtMostEveryHalfSecondAndForTheLastBlock) {
  struct Case {
    std::chrono::milliseconds step;
    std::vector<std::pair<int64_t, int64_t>> calls;
  };
  // Each look at the clock moves it by step. At 0 ms the half second never passes and just the
  // last block reports; at 600 ms it has passed at every block, so all three report.
  for (const Case& c : {Case{std::chrono::milliseconds(0), {{3, 3}}},
                        Case{std::chrono::milliseconds(600), {{1, 3}, {2, 3}, {3, 3}}}}) {
    dir = "vms/p" + std::to_string(c.step.count());
    Disk d = Create();
    Clock::time_point now{};
    ScopedClock clock([&] { return now += c.step; });
    std::vector<std::pair<int64_t, int64_t>> calls;
    ApplyOptions o;
    o.Progress = [&](int64_t done, int64_t total) { calls.emplace_back(done, total); };
    MemChangeSet cs(testsupport::RandomBytes(9 * kMiB, 4));
    ApplyResult r;
    ASSERT_FALSE(d.Apply(1, cs, o, r));
    EXPECT_EQ(calls, c.calls);
  }
}

}  // namespace
}  // namespace vellbrim::local
