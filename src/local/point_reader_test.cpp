/*
 * Reads the generations of a small store back through PointReader and compares them with the bytes
 * committed, then damages or prunes the store and checks what is refused. The fixture keeps the
 * images in gens, so a test can name the expected bytes by generation. Pruning belongs here
 * because its rule shows in the reader: going back to generation g needs the rollback files from g
 * + 1 up to the newest.
 */
#include "local/point_reader.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/block_image.h"
#include "local/disk_fixture_test.h"

namespace vellbrim::local {
namespace {

// Passes every call through, failing the nth Remove.
class FailingRemove : public Target {
 public:
  // With fail_at 2 the first Remove reaches the real target, the second is refused without
  // touching the file, and later ones pass again.
  FailingRemove(std::shared_ptr<Target> t, int fail_at) : t_(std::move(t)), fail_at_(fail_at) {}
  Result<std::unique_ptr<File>> Create(std::string_view n) override { return t_->Create(n); }
  bool Exists(std::string_view n) override { return t_->Exists(n); }
  Result<std::vector<std::string>> List(std::string_view n) override { return t_->List(n); }
  Error MkdirAll(std::string_view n) override { return t_->MkdirAll(n); }
  Result<std::unique_ptr<File>> Open(std::string_view n) override { return t_->Open(n); }
  Error Remove(std::string_view n) override {
    if (++removes_ == fail_at_) return Error::New("remove refused");
    return t_->Remove(n);
  }
  Error Rename(std::string_view a, std::string_view b) override { return t_->Rename(a, b); }

 private:
  std::shared_ptr<Target> t_;
  int fail_at_;
  int removes_ = 0;
};

class PointReaderTest : public StoreFixture {
 protected:
  // Generation 1: 9 MiB with a zero block; 2: grown to 13 MiB with blocks 0
  // and 2 changed; 3: shrunk back to 9 MiB with block 1 changed.
  void SetUp() override {
    StoreFixture::SetUp();
    Build();
  }

  // A fresh folder for each case of a table.
  void Build(int n) {
    // SetUp has already built a store in the default folder, so the table tests pass n from 2.
    dir = fmt::format("vms/vm{}/disk-a", n);
    Build();
  }

  void Build() {
    // The empty generation 0 takes the first slot, which makes gens[g] generation g.
    gens = {"", ImageWithZeroBlock(9 * kMiB, 1)};
    std::string g2 = gens[1] + testsupport::RandomBytes(4 * kMiB, 2);
    // The x run falls in block 0, and the y run starts 5 bytes into block 2.
    std::fill_n(g2.begin(), 1000, 'x');
    std::fill_n(g2.begin() + 2 * BlockSize + 5, 1000, 'y');
    gens.push_back(g2);
    std::string g3 = g2.substr(0, 9 * kMiB);
    // The cut above also shortens block 2 from 4 MiB to 1 and drops block 3, so rb-000003.dat
    // saves blocks 1, 2 and 3.
    std::fill_n(g3.begin() + BlockSize, 10, 'z');
    gens.push_back(g3);
    Disk d = Create();
    for (int g = 1; g <= 3; ++g) Commit(d, gens[g]);
  }

  Disk Open(std::shared_ptr<Target> t = nullptr) {
    Result<Disk> d = OpenDisk(t ? t : target, dir);
    // EXPECT, because ASSERT does not compile in a function that returns a value.
    EXPECT_TRUE(d) << d.error().Message();
    return std::move(*d);
  }

  // The whole generation read in uneven pieces, so pieces cross blocks.
  Result<std::string> ReadGen(Disk& d, uint64_t g) {
    Result<std::unique_ptr<PointReader>> r = d.PointReader(g);
    if (!r) return Fail(r.error());
    std::string out((*r)->Size(), '\0');
    // 9 MiB gives pieces of 3 MiB + 17, 3 MiB + 17 and 3 MiB - 34 bytes; the second crosses into
    // block 1 and the third into block 2.
    constexpr size_t kPiece = 3 * kMiB + 17;
    for (size_t off = 0; off < out.size(); off += kPiece) {
      std::span<uint8_t> buf(reinterpret_cast<uint8_t*>(out.data()) + off,
                             std::min(kPiece, out.size() - off));
      IoResult res = (*r)->ReadAt(buf, static_cast<int64_t>(off));
      if (res.err && !Is(res.err, ErrEndOfData)) return Fail(res.err);
      if (res.n != buf.size()) return Fail(Error::New("short read"));
    }
    if (Error e = (*r)->Close()) return Fail(e);
    return out;
  }

  std::vector<std::string> gens;
};

TEST_F(PointReaderTest, EveryKeptGenerationReadsAsWritten) {
  Disk d = Open();
  for (uint64_t g = 1; g <= 3; ++g) {
    Result<std::string> got = ReadGen(d, g);
    ASSERT_TRUE(got) << g << ": " << got.error().Message();
    EXPECT_EQ(got->size(), gens[g].size()) << g;
    EXPECT_TRUE(*got == gens[g]) << "generation " << g;
  }
  // Generation 0 is the disk before its first write: all three rollback files are in its chain,
  // and its size is 0.
  Result<std::string> g0 = ReadGen(d, 0);
  ASSERT_TRUE(g0) << g0.error().Message();
  EXPECT_EQ(g0->size(), 0u);
}

TEST_F(PointReaderTest, ReadsAcrossBlocksAndAtTheEnd) {
  Disk d = Open();
  Result<std::unique_ptr<PointReader>> r = d.PointReader(1);
  ASSERT_TRUE(r) << r.error().Message();
  // Block 0 of generation 1 comes from a rollback file, block 1 is zero in
  // the newest map but served by rb-000003, block 2 from rb-000002.
  std::vector<uint8_t> buf(BlockSize + 200);
  // Takes 100 bytes of block 0, all of block 1 and 100 bytes of block 2. Block 1 first changed in
  // generation 3, so its zeros come from rb-000003.dat; blocks 0 and 2 changed in generation 2 and
  // come from rb-000002.dat.
  IoResult res = (*r)->ReadAt(buf, BlockSize - 100);
  ASSERT_FALSE(res.err) << res.err.Message();
  EXPECT_EQ(res.n, buf.size());
  EXPECT_EQ(std::string(buf.begin(), buf.end()), gens[1].substr(BlockSize - 100, buf.size()));

  const int64_t size = static_cast<int64_t>(9 * kMiB);
  res = (*r)->ReadAt(buf, size);
  EXPECT_EQ(res.n, 0u);
  EXPECT_TRUE(Is(res.err, ErrEndOfData));
  // A read that runs past the end returns the ten bytes there are together with ErrEndOfData.
  res = (*r)->ReadAt(buf, size - 10);
  EXPECT_EQ(res.n, 10u);
  EXPECT_TRUE(Is(res.err, ErrEndOfData));
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + 10), gens[1].substr(size - 10));
  res = (*r)->ReadAt(buf, -1);
  EXPECT_EQ(res.err.Message(), "local: negative offset");
}

TEST_F(PointReaderTest, RefusesGenerationsOutsideTheStore) {
  Disk d = Open();
  Result<std::unique_ptr<PointReader>> r = d.PointReader(4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "local: generation 4 is newer than 3");
}

TEST_F(PointReaderTest, DamagedChainsAreCorrupt) {
  namespace fs = std::filesystem;
  struct Case {
    std::string name;
    std::function<void()> damage;
    uint64_t gen;
    std::string why = "";
  };
  // rb-000003.dat rewritten whole, every record's digest off by one bit.
  auto misrecorded = [&] {
    const std::string name = dir + "/rb-000003.dat";
    Result<std::unique_ptr<rbIndex>> x = openRB(*target, name, 3);
    ASSERT_TRUE(x) << x.error().Message();
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> blocks;
    // The saved blocks are all loaded before the writer starts, because it writes to the same
    // name.
    for (uint64_t i : (*x)->Order) blocks.emplace_back(i, *(*x)->Block(i));
    Result<std::unique_ptr<rbWriter>> w =
        newRBWriter(*target, name, 3, (*x)->SizeBefore, (*x)->SizeAfter, "store-1");
    ASSERT_TRUE(w);
    for (const auto& [i, bytes] : blocks) {
      MapRec rec = (*x)->Recs.at(i);
      rec.Digest[0] ^= 1;
      ASSERT_FALSE((*w)->Add(i, rec, bytes));
    }
    ASSERT_FALSE((*w)->Finish());
  };
  // With flipped digests, generation 2 still gets past block 1: its record carries the zero flag,
  // so the bytes are checked for zeros and not against the digest. Block 2 is the first to fail.
  // rb-2.dat parses as generation 2 and so becomes a second file for it. The cut image ends at 1
  // MiB, inside block 0.
  const std::vector<Case> cases = {
      {"saved bytes unlike their record", misrecorded, 2,
       "rb-000003.dat block 2: the saved bytes do not match their record"},
      {"missing rollback file", [&] { fs::remove(Host("rb-000002.dat")); }, 1},
      {"two files for one generation",
       [&] { fs::copy_file(Host("rb-000002.dat"), Host("rb-2.dat")); }, 1},
      {"image shorter than the map", [&] { fs::resize_file(Host("current.img"), kMiB); }, 3},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    Build(static_cast<int>(i) + 2);
    c.damage();
    // Opening succeeds in each case; the damage shows when the reader is made or used.
    Disk d = Open();
    Result<std::string> got = ReadGen(d, c.gen);
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), ErrCorrupt)) << got.error().Message();
    // An empty why is found in whatever message there is, so those cases check the error kind
    // alone.
    EXPECT_NE(got.error().Message().find(c.why), std::string::npos) << got.error().Message();
  }
}

TEST_F(PointReaderTest, PruneKeepsTheNewestRollbackFiles) {
  struct Case {
    int keep;
    std::vector<uint64_t> removed;
    uint64_t oldest;
  };
  // Three rollback files exist. Keeping one leaves rb-000003.dat, which leads from 3 back to 2, so
  // 2 is the oldest; keeping none leaves just the image of 3. A negative keep acts as 0.
  const std::vector<Case> cases = {{1, {1, 2}, 2}, {0, {1, 2, 3}, 3}, {-1, {1, 2, 3}, 3}};
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.keep);
    Build(static_cast<int>(i) + 2);
    Disk d = Open();
    std::vector<uint64_t> removed;
    ASSERT_FALSE(d.Prune(c.keep, removed));
    EXPECT_EQ(removed, c.removed);
    EXPECT_EQ(d.Meta().OldestGeneration, c.oldest);
    EXPECT_EQ(Open().Meta().OldestGeneration, c.oldest);
    Result<std::unique_ptr<PointReader>> r = d.PointReader(c.oldest - 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              fmt::format("local: generation {} was pruned; the oldest restorable is {}",
                          c.oldest - 1, c.oldest));
    Result<std::string> got = ReadGen(d, c.oldest);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_TRUE(*got == gens[c.oldest]);
  }
}

TEST_F(PointReaderTest, PruneWithNothingToRemoveLeavesStoreJson) {
  Disk d = Open();
  std::string before = Read("store.json");
  std::vector<uint64_t> removed;
  ASSERT_FALSE(d.Prune(3, removed));
  EXPECT_TRUE(removed.empty());
  EXPECT_EQ(Read("store.json"), before);
}

TEST_F(PointReaderTest, FailedPruneCommitsFirstAndLeavesOnlyLeftovers) {
  auto failing = std::make_shared<FailingRemove>(target, 2);
  Disk d = Open(failing);
  std::vector<uint64_t> removed;
  // Files 1 and 2 are due to go and the second removal is refused. store.json names 2 as the
  // oldest all the same, so the file left behind serves no kept generation.
  Error e = d.Prune(1, removed);
  ASSERT_TRUE(e);
  EXPECT_EQ(removed, std::vector<uint64_t>{1});
  EXPECT_EQ(Open().Meta().OldestGeneration, 2u);
  EXPECT_TRUE(Present("rb-000002.dat"));

  // The leftover at the oldest generation goes first and does not count.
  Disk again = Open();
  ASSERT_FALSE(again.Prune(1, removed));
  EXPECT_EQ(removed, std::vector<uint64_t>{2});
  EXPECT_FALSE(Present("rb-000002.dat"));
  EXPECT_TRUE(Present("rb-000003.dat"));
  Result<std::string> got = ReadGen(again, 2);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(*got == gens[2]);
}

// A failed write of generation 4 leaves its rollback file: no kept
// generation, so it neither counts towards keep nor goes.
TEST_F(PointReaderTest, PruneCountsOnlyCommittedGenerations) {
  Disk d = Open();
  MemChangeSet cs(gens[3] + "more");
  ApplyOptions o;
  o.CrashPhase = 1;
  ApplyResult r;
  ASSERT_TRUE(Is(d.Apply(4, cs, o, r), errInjectedCrash));
  const auto before = Snapshot();
  std::vector<uint64_t> removed;
  // A marker above the committed generation stops Prune before it changes the folder.
  Error e = Open().Prune(1, removed);
  EXPECT_EQ(e.Message(),
            "local: generation 4 is still in flight (txn.json) while store.json records "
            "generation 3: run local-recover before pruning");
  EXPECT_TRUE(removed.empty());
  EXPECT_EQ(Snapshot(), before);
  EXPECT_TRUE(Present("rb-000001.dat"));

  // The same file without its marker, as a write that died before it.
  ASSERT_TRUE(std::filesystem::remove(Host("txn.json")));
  // Keeping one still means rb-000003.dat. If rb-000004.dat counted, file 3 would go as well and
  // generation 2 could no longer be read.
  ASSERT_FALSE(d.Prune(1, removed));
  EXPECT_EQ(removed, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(d.Meta().OldestGeneration, 2u);
  EXPECT_TRUE(Present("rb-000004.dat"));
  Result<std::string> got = ReadGen(d, 2);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(*got == gens[2]);
}

TEST(RollbackNames, CountByTheirNumber) {
  struct Case {
    std::string name;
    std::optional<uint64_t> gen;
  };
  // Padding does not matter, so 000007 and 7 name the same generation. The largest 64-bit value is
  // accepted, and the next one up is refused instead of wrapping to 0. Signs, stray letters, an
  // extra prefix or suffix and an upper-case ending are refused too.
  for (const Case& c : std::vector<Case>{
           {"rb-000007.dat", 7},
           {"rb-7.dat", 7},
           {"rb-18446744073709551615.dat", UINT64_MAX},
           {"rb-18446744073709551616.dat", std::nullopt},
           {"rb-00a7.dat", std::nullopt},
           {"rb-.dat", std::nullopt},
           {"rb--7.dat", std::nullopt},
           {"rb-+7.dat", std::nullopt},
           {"rb-7.dat.tmp", std::nullopt},
           {"xrb-7.dat", std::nullopt},
           {"rb-7.DAT", std::nullopt},
       }) {
    EXPECT_EQ(rbGeneration(c.name), c.gen) << c.name;
  }
}

}  // namespace
}  // namespace vellbrim::local
