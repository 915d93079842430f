// Interrupted generations: stopped at each crash point, in process and by a
// killed child, then recovered to the previous generation byte for byte.
#include <gtest/gtest.h>

#include "local/disk.h"
#include "local/disk_fixture_test.h"
#include "local/point_reader.h"
#include "local/rollback.h"
#include "testing/support/crash.h"

namespace vellbrim::local {
namespace {

using CrashTest = StoreFixture;

struct Scenario {
  std::string name;
  uint64_t from, to;  // sizes of generations 1 and 2
  int phase;
  int sync_every;
  int replayed;  // blocks Recover writes back
};

// Generation 2 changes every block of generation 1 but the zero block 1.
std::string Gen(uint64_t size, uint64_t seed) { return ImageWithZeroBlock(size, seed); }

const std::vector<Scenario>& Scenarios() {
  static const std::vector<Scenario> s = {
      {"marker written", 9 * kMiB, 9 * kMiB, 1, 0, 0},
      {"first periodic flush", 9 * kMiB, 9 * kMiB, 2, 1, 1},
      {"finish record flushed", 9 * kMiB, 9 * kMiB, 2, 0, 2},
      {"map replaced", 9 * kMiB, 9 * kMiB, 3, 0, 2},
      {"map replaced after a grow", 9 * kMiB, 13 * kMiB, 3, 0, 3},
      {"map replaced after a shrink", 13 * kMiB, 9 * kMiB, 3, 0, 3},
  };
  return s;
}

TEST_F(CrashTest, InjectedCrashPointsRollBack) {
  for (const Scenario& s : Scenarios()) {
    SCOPED_TRACE(s.name);
    dir = "vms/" + s.name;
    Disk d = Create();
    Commit(d, Gen(s.from, 1));
    const auto before = Snapshot();
    MemChangeSet cs(Gen(s.to, 2));
    ApplyOptions o;
    o.CrashPhase = s.phase;
    o.SyncEvery = s.sync_every;
    ApplyResult r;
    EXPECT_TRUE(Is(d.Apply(2, cs, o, r), errInjectedCrash));
    EXPECT_TRUE(Present("txn.json"));

    Result<Disk> pending = OpenDisk(target, dir);
    ASSERT_TRUE(pending) << pending.error().Message();
    int replayed = -1;
    Error e = pending->Recover(replayed);
    ASSERT_FALSE(e) << e.Message();
    EXPECT_EQ(replayed, s.replayed);
    EXPECT_EQ(Snapshot(), before);
    EXPECT_FALSE(Present("txn.json"));
    EXPECT_FALSE(Present("rb-000002.dat"));
    EXPECT_EQ(pending->Generation(), 1u);
    ASSERT_FALSE(pending->Recover(replayed));
    EXPECT_EQ(replayed, 0);
    ExpectConsistent(Gen(s.from, 1));
  }
}

// The child runs the scenario and dies with SIGKILL at the hit-th reach of
// point; the parent then recovers (twice when the child died inside
// Recover) and finds generation 1, or 2 where the write had committed. A
// write of generation 2 then runs through, and generation 1 still reads.
TEST_F(CrashTest, KilledProcessRollsBack) {
  struct Case {
    std::string name;
    const char* point;
    int hit;
    int sync_every;
    bool in_recover;
    bool marker;     // left behind by the kill
    int replayed;    // by the first Recover
    uint64_t after;  // the generation recovered
  };
  const std::vector<Case> cases = {
      {"rollback file created, no marker", kCrashApplyRollbackCreated, 1, 0, false, false, 0, 1},
      {"txn.json.tmp written", kCrashReplaceTmp, 1, 0, false, false, 0, 1},
      {"marker written", kCrashApply1, 1, 0, false, true, 0, 1},
      {"first periodic flush", kCrashApply2, 1, 1, false, true, 1, 1},
      {"current.map.tmp written", kCrashReplaceTmp, 2, 0, false, true, 2, 1},
      {"map replaced", kCrashApply3, 1, 0, false, true, 2, 1},
      {"store.json.tmp written", kCrashReplaceTmp, 3, 0, false, true, 2, 1},
      {"committed, marker still there", kCrashApplyCommitted, 1, 0, false, true, 0, 2},
      {"recover: first block replayed", kCrashRecoverReplayed, 1, 0, true, true, 2, 1},
      {"recover: map.tmp written", kCrashRecoverMapTmp, 1, 0, true, true, 2, 1},
  };
  const std::string g1 = Gen(9 * kMiB, 1);
  const std::string g2 = Gen(9 * kMiB, 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir = "vms/" + c.name;
    Disk d = Create();
    Commit(d, g1);
    const auto before = Snapshot();
    if (c.in_recover) {
      // Leave a write pending at its map, then kill the recovery.
      MemChangeSet cs(g2);
      ApplyResult r;
      ApplyOptions o;
      o.CrashPhase = 3;
      ASSERT_TRUE(Is(d.Apply(2, cs, o, r), errInjectedCrash));
    }
    Error crashed = testsupport::CrashAt(
        c.point,
        [&]() -> Error {
          Result<Disk> h = OpenDisk(target, dir);
          if (!h) return h.error();
          if (c.in_recover) {
            int n = 0;
            return h->Recover(n);
          }
          MemChangeSet cs(g2);
          ApplyOptions o;
          o.SyncEvery = c.sync_every;
          ApplyResult r;
          return h->Apply(2, cs, o, r);
        },
        c.hit);
    ASSERT_FALSE(crashed) << crashed.Message();
    EXPECT_EQ(Present("txn.json"), c.marker);

    for (int round = 0; round < (c.in_recover ? 2 : 1); ++round) {
      Result<Disk> h = OpenDisk(target, dir);
      ASSERT_TRUE(h) << h.error().Message();
      int replayed = -1;
      Error e = h->Recover(replayed);
      ASSERT_FALSE(e) << e.Message();
      EXPECT_EQ(replayed, round == 0 ? c.replayed : 0);
    }
    EXPECT_FALSE(Present("txn.json"));
    Result<Disk> h = OpenDisk(target, dir);
    ASSERT_TRUE(h) << h.error().Message();
    ASSERT_EQ(h->Generation(), c.after);
    if (c.after == 1) {
      EXPECT_EQ(Snapshot(), before);
      ExpectConsistent(g1);
      Commit(*h, g2);
    }
    ExpectConsistent(g2);
    Result<std::unique_ptr<PointReader>> r = h->PointReader(1);
    ASSERT_TRUE(r) << r.error().Message();
    std::string got(g1.size(), '\0');
    IoResult n = (*r)->ReadAt(std::span(reinterpret_cast<uint8_t*>(got.data()), got.size()), 0);
    ASSERT_FALSE(n.err) << n.err.Message();
    EXPECT_TRUE(got == g1);
  }
}

// Leftovers that must not stop or mislead a recovery.
TEST_F(CrashTest, RecoverIgnoresTornTmpFilesAndRefusesForeignRollbacks) {
  const std::string g1 = Gen(9 * kMiB, 1);
  const std::string g2 = Gen(9 * kMiB, 2);
  Disk d = Create();
  Commit(d, g1);
  const auto before = Snapshot();

  // A pending write whose earlier attempt left torn ".tmp" files behind.
  ASSERT_FALSE(
      writeFile(*target, dir + "/current.map.tmp", std::string_view("VLBRMAP1\x01"), false));
  ASSERT_FALSE(
      writeFile(*target, dir + "/txn.json.tmp", std::string_view("{\"gen\": 2, \"r"), false));
  MemChangeSet cs(g2);
  ApplyResult r;
  ApplyOptions o;
  o.CrashPhase = 3;
  ASSERT_TRUE(Is(d.Apply(2, cs, o, r), errInjectedCrash));
  ASSERT_FALSE(writeFile(*target, dir + "/current.map.tmp", std::string_view("VLBR"), false));
  int replayed = -1;
  Result<Disk> h = OpenDisk(target, dir);
  ASSERT_TRUE(h);
  ASSERT_FALSE(h->Recover(replayed));
  EXPECT_EQ(replayed, 2);
  EXPECT_EQ(Snapshot(), before);

  // A rollback file of the pending generation written by another store.
  o.CrashPhase = 1;
  ASSERT_TRUE(Is(h->Apply(2, cs, o, r), errInjectedCrash));
  Result<std::unique_ptr<rbWriter>> w =
      newRBWriter(*target, dir + "/rb-000002.dat", 2, 9 * kMiB, 9 * kMiB, "store-2");
  ASSERT_TRUE(w);
  ASSERT_FALSE(
      (*w)->Add(0, MapRec{}, std::span(reinterpret_cast<const uint8_t*>(g2.data()), BlockSize)));
  ASSERT_FALSE((*w)->Close());
  EXPECT_EQ(h->Recover(replayed).Message(),
            "local: store is corrupt: rb-000002.dat belongs to another store");
  EXPECT_EQ(replayed, 0);
  EXPECT_EQ(Snapshot(), before);

  // A rollback file of another generation under the pending name.
  w = newRBWriter(*target, dir + "/rb-000002.dat", 5, 9 * kMiB, 9 * kMiB, "store-1");
  ASSERT_TRUE(w);
  ASSERT_FALSE((*w)->Close());
  EXPECT_EQ(h->Recover(replayed).Message(),
            "local: store is corrupt: " + dir + "/rb-000002.dat holds generation 5, not 2");

  // A marker that names another file than its generation's.
  ASSERT_FALSE(writeFile(*target, dir + "/txn.json",
                         std::string_view(R"({"gen": 2, "rb": "../x.dat"})"), false));
  EXPECT_EQ(h->Recover(replayed).Message(),
            "local: store is corrupt: txn.json names \"../x.dat\" for generation 2");
  EXPECT_EQ(Snapshot(), before);
}

// A longer rollback file left under the same name is cut to the new header,
// so its old records are never replayed.
TEST_F(CrashTest, StaleRollbackRecordsAreNotReplayed) {
  const std::string g1 = Gen(9 * kMiB, 1);
  Disk d = Create();
  Commit(d, g1);
  const auto before = Snapshot();
  Result<std::unique_ptr<rbWriter>> w =
      newRBWriter(*target, dir + "/rb-000002.dat", 2, 9 * kMiB, 9 * kMiB, "store-1");
  ASSERT_TRUE(w);
  const std::string junk = testsupport::RandomBytes(BlockSize, 5);
  for (uint64_t i : {0, 1, 2}) {
    ASSERT_FALSE(
        (*w)->Add(i, MapRec{},
                  std::span(reinterpret_cast<const uint8_t*>(junk.data()), blockLen(9 * kMiB, i))));
  }
  ASSERT_FALSE((*w)->Close());
  MemChangeSet cs(Gen(9 * kMiB, 2));
  ApplyOptions o;
  o.CrashPhase = 1;
  ApplyResult r;
  ASSERT_TRUE(Is(d.Apply(2, cs, o, r), errInjectedCrash));
  int replayed = -1;
  ASSERT_FALSE(d.Recover(replayed));
  EXPECT_EQ(replayed, 0);
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(CrashTest, SettledMarkersAreOnlyDropped) {
  Disk d = Create();
  Commit(d, Gen(9 * kMiB, 1));
  const auto before = Snapshot();
  // A marker of the committed generation, then ones whose rollback file
  // never came to be or never got its whole header (cut short, or sized
  // while its bytes never landed): the image was not touched yet.
  struct Case {
    const char* marker;
    std::optional<std::string> rb;  // the pending rollback file
  };
  const char* pending = R"({"gen": 2, "rb": "rb-000002.dat"})";
  for (const Case& c : std::vector<Case>{
           {R"({"gen": 1, "rb": "rb-000001.dat"})", std::nullopt},
           {pending, std::nullopt},
           {pending, std::string("VLBRRB01\x02")},
           {pending, std::string("VLBRRB01\x02", 9) + std::string(23, '\0') + "\x07\0sto"},
           {pending, std::string(41, '\0')},
       }) {
    SCOPED_TRACE(c.rb ? c.rb->size() : 0);
    ASSERT_FALSE(writeFile(*target, dir + "/txn.json", std::string_view(c.marker), false));
    if (c.rb) {
      ASSERT_FALSE(writeFile(*target, dir + "/rb-000002.dat", *c.rb, false));
    }
    int replayed = -1;
    ASSERT_FALSE(d.Recover(replayed));
    EXPECT_EQ(replayed, 0);
    EXPECT_FALSE(Present("txn.json"));
    EXPECT_FALSE(Present("rb-000002.dat"));
    EXPECT_EQ(Snapshot(), before);
    EXPECT_TRUE(Present("rb-000001.dat"));
  }
  ASSERT_FALSE(writeFile(*target, dir + "/txn.json", std::string_view("{\"gen\": \"2\"}"), false));
  int replayed = -1;
  Error e = d.Recover(replayed);
  EXPECT_TRUE(Is(e, ErrCorrupt));
  EXPECT_TRUE(e.Message().starts_with("local: store is corrupt: txn.json: ")) << e.Message();
}

}  // namespace
}  // namespace vellbrim::local
