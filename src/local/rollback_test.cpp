#include "local/rollback.h"

#include <gtest/gtest.h>


#include "core/context.h"
#include "core/little_endian.h"
#include "local/disk_fixture_test.h"
#include "platform/process.h"

namespace vellbrim::local {
namespace {

using Rollback = StoreFixture;

std::span<const uint8_t> Span(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// What the independent reader makes of the files, one line each.
std::string CheckStore(const std::vector<std::string>& files) {
  platform::ProcessOptions o;
  o.program = "python3";
  o.args = {std::string(VB_LOCAL_TESTDATA) + "/check_store.py"};
  o.args.insert(o.args.end(), files.begin(), files.end());
  Result<platform::ProcessResult> r = platform::RunProcess(Context::Background(), o);
  if (!r) return r.error().Message();
  return r->exit_code == 0 ? r->out : "exit " + std::to_string(r->exit_code) + ": " + r->err;
}

// size bytes that compress to little, so that the reader's checks stay quick.
std::string Compressible(uint64_t size, char c) {
  std::string s(size, c);
  if (size > BlockSize)
    std::fill_n(s.begin() + BlockSize, std::min<uint64_t>(BlockSize, size - BlockSize), '\0');
  return s;
}

TEST(RollbackName, SixDigitsOrMore) {
  EXPECT_EQ(rbName(7), "rb-000007.dat");
  EXPECT_EQ(rbName(1000000), "rb-1000000.dat");
}

class RollbackFile : public Rollback {
 protected:
  // Generation 2 of a disk that grew from 6 to 9 MiB: block 0 had data,
  // block 1 was zero (2 MiB), block 2 did not exist.
  void Write() {
    Result<std::unique_ptr<rbWriter>> w =
        newRBWriter(*target, name, 2, 6 * kMiB, 9 * kMiB, "store-1");
    ASSERT_TRUE(w) << w.error().Message();
    ASSERT_FALSE(
        (*w)->Add(0, MapRec{.Digest = digestOf(Span(old0)), .LastChanged = 1}, Span(old0)));
    ASSERT_FALSE((*w)->Add(1, MapRec{.LastChanged = 1, .Flags = FlagZero}, Span(zeros)));
    ASSERT_FALSE((*w)->Add(2, MapRec{}, {}));
    ASSERT_FALSE((*w)->Finish());
    ASSERT_FALSE((*w)->Close());
    ASSERT_FALSE((*w)->Close());
    file = Read("rb-000002.dat");
  }

  // The block indices the store reads from the file as it stands.
  std::vector<uint64_t> Order() {
    Result<std::unique_ptr<rbIndex>> x = openRB(*target, name, 2);
    if (!x) return {999};
    return (*x)->Order;
  }

  void Put(const std::string& bytes) {
    ASSERT_FALSE(writeFile(*target, name, std::string_view(bytes), false));
  }

  const std::string name = dir + "/rb-000002.dat";
  const std::string old0 = std::string(4 * kMiB - 5, 'q') + "tail.";
  const std::string zeros = std::string(2 * kMiB, '\0');
  std::string file;
};

TEST_F(RollbackFile, RoundTrip) {
  Write();
  Result<std::unique_ptr<rbIndex>> x = openRB(*target, name, 2);
  ASSERT_TRUE(x) << x.error().Message();
  rbIndex& idx = **x;
  EXPECT_EQ(idx.SizeBefore, 6 * kMiB);
  EXPECT_EQ(idx.SizeAfter, 9 * kMiB);
  EXPECT_EQ(idx.StoreID, "store-1");
  EXPECT_EQ(idx.Order, (std::vector<uint64_t>{0, 1, 2}));
  EXPECT_EQ(idx.Recs[1].Flags, FlagZero);
  EXPECT_EQ(idx.Refs[2].size, 0u);
  for (auto [i, want] :
       std::vector<std::pair<uint64_t, std::string>>{{0, old0}, {1, zeros}, {2, ""}}) {
    Result<std::vector<uint8_t>> b = idx.Block(i);
    ASSERT_TRUE(b) << b.error().Message();
    EXPECT_EQ(std::string(b->begin(), b->end()), want) << i;
  }
  EXPECT_EQ(idx.Block(3).error().Message(), fmt::format("local: block 3 is not in {}", name));
  EXPECT_EQ(CheckStore({Host("rb-000002.dat")}),
            fmt::format("rb 2 {} {} store-1 3 finished\n", 6 * kMiB, 9 * kMiB));
}

// A file cut inside a record or with one byte of a record changed holds the
// records before it, for the store and for the independent reader alike.
TEST_F(RollbackFile, DamageKeepsTheRecordsBefore) {
  Write();
  const size_t head = 34 + 7;
  const size_t rec0 = head + 56 + le::U32(file, head + 48);
  const size_t rec1 = rec0 + 56 + le::U32(file, rec0 + 48);
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<uint64_t> order;
  };
  auto flip = [&](size_t at) {
    std::string b = file;
    b[at] ^= 0x20;
    return b;
  };
  const std::vector<Case> cases = {
      {"header only", file.substr(0, head), {}},
      {"cut in the first record's head", file.substr(0, head + 30), {}},
      {"cut in the second record's frame", file.substr(0, rec0 + 100), {0}},
      {"cut before the third CRC", file.substr(0, rec1 + 54), {0, 1}},
      {"first record's data changed", flip(head + 60), {}},
      {"second record's index changed", flip(rec0), {0}},
      {"third record's CRC changed", flip(rec1 + 53), {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put(c.bytes);
    EXPECT_EQ(Order(), c.order);
    EXPECT_EQ(CheckStore({Host("rb-000002.dat")}), fmt::format("rb 2 {} {} store-1 {} unfinished\n",
                                                               6 * kMiB, 9 * kMiB, c.order.size()));
  }
}

// Records whose fields could not come from the writer end the scan.
TEST_F(RollbackFile, ImplausibleRecordsEndTheScan) {
  Write();
  const size_t head = 34 + 7;
  auto with_record = [&](uint64_t index, uint32_t c) {
    std::string r;
    le::Put(r, index, 8);
    r.append(40, '\0');
    le::Put(r, c, 4);
    r.append(c, 'z');
    le::Put(r, Crc32C(r), 4);
    return file.substr(0, head) + r;
  };
  Put(with_record(3, 0));  // past the larger size's 3 blocks
  EXPECT_EQ(Order(), std::vector<uint64_t>{});
  Put(with_record(0, static_cast<uint32_t>(ZSTD_compressBound(BlockSize) + 1)));
  EXPECT_EQ(Order(), std::vector<uint64_t>{});
  Put(with_record(0, 0));  // block 0 had 4 MiB, no bytes cannot restore it
  Result<std::unique_ptr<rbIndex>> x = openRB(*target, name, 2);
  ASSERT_TRUE(x);
  EXPECT_TRUE(Is((*x)->Block(0).error(), ErrCorrupt));
}

TEST_F(RollbackFile, Refusals) {
  EXPECT_EQ(newRBWriter(*target, name, 2, 0, 0, std::string(65536, 's')).error().Message(),
            "local: store id too long");
  EXPECT_FALSE(Present("rb-000002.dat"));
  EXPECT_TRUE(Is(openRB(*target, name, 2).error(), ErrTargetAbsent));
  Write();
  struct Case {
    std::string bytes;
    uint64_t gen;
    std::string err;
  };
  const std::vector<Case> cases = {
      {file.substr(0, 33), 2, "{}: {} shorter than its header"},
      {file.substr(0, 36), 2, "{}: {} shorter than its header"},  // store id cut
      {"VLBRRB02" + file.substr(8), 2, "{}: bad rollback magic in {}"},
      {file, 3, "{}: {} holds generation 2, not 3"},
  };
  for (const Case& c : cases) {
    Put(c.bytes);
    Result<std::unique_ptr<rbIndex>> x = openRB(*target, name, c.gen);
    ASSERT_FALSE(x);
    EXPECT_EQ(x.error().Message(), fmt::format(fmt::runtime(c.err), ErrCorrupt.Message(), name));
  }
}

// The files a first generation and a changed second one leave, as the
// independent reader sees them.
TEST_F(Rollback, FilesOfAppliedGenerations) {
  Result<Disk> d = CreateDisk(target, dir, "store-1", "disk-a");
  ASSERT_TRUE(d);
  EXPECT_EQ(CheckStore({Host("current.map")}), "map 0 0 0\n");
  MemChangeSet cs1(Compressible(9 * kMiB, 'a'));
  ApplyResult r;
  ASSERT_FALSE(d->Apply(1, cs1, {}, r));
  MemChangeSet cs2(Compressible(11 * kMiB, 'b'));
  ASSERT_FALSE(d->Apply(2, cs2, {}, r));
  EXPECT_EQ(
      CheckStore({Host("current.map"), Host("rb-000001.dat"), Host("rb-000002.dat")}),
      fmt::format("map {0} 2 3\nrb 1 0 {1} store-1 3 finished\nrb 2 {1} {0} store-1 2 finished\n",
                  11 * kMiB, 9 * kMiB));
}

}  // namespace
}  // namespace vellbrim::local
