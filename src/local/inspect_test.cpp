/*
 * Puts a store with four committed generations into different states by writing marker, rollback
 * and map files straight into the host folder, then compares what the two inspection functions
 * report. The same folder is also opened, to show where OpenDisk agrees and where it accepts what
 * VerifyStore refuses.
 */
#include "local/inspect.h"

#include <gtest/gtest.h>

#include "local/disk_fixture_test.h"

namespace vellbrim::local {
namespace {

class InspectTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    Disk d = Create();
    for (int g = 1; g <= 4; ++g) Commit(d, testsupport::RandomBytes(kMiB, g));
  }
  // A failed ASSERT in here returns only from this helper; the calling test runs on.
  void WriteMarker(const std::string& text) {
    ASSERT_FALSE(WriteFileAtomic(Host("txn.json"), text, 0644));
  }
};

TEST_F(InspectTest, MarkerStates) {
  struct Case {
    std::string name;
    std::optional<std::string> marker;
    bool rb_present;
    TxnInfo want;
  };
  // The values run State, Gen, RB, RBExists, Committed, RBLanded; a last one left out is false.
  const std::vector<Case> cases = {
      {"clean", std::nullopt, false, {.Committed = 4}},
      {"pending, rollback file missing",
       R"({"gen": 5, "rb": "rb-000005.dat"})",
       false,
       {TxnState::TxnPending, 5, "rb-000005.dat", false, 4}},
      {"pending, rollback file shorter than its header",
       R"({"gen": 5, "rb": "rb-000005.dat"})",
       true,
       {TxnState::TxnPending, 5, "rb-000005.dat", true, 4, false}},
      {"committed", R"({"gen": 4, "rb": "rb-000004.dat"})", true,
       {TxnState::TxnCommitted, 4, "rb-000004.dat", true, 4, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing an absent file is no error, so each case starts clean whatever the one before it
    // left.
    std::filesystem::remove(Host("txn.json"));
    std::filesystem::remove(Host("rb-000005.dat"));
    if (c.marker) WriteMarker(*c.marker);
    if (c.rb_present) {
      // One byte makes the file exist without holding its header. The committed case gets it too,
      // but its marker names rb-000004.dat, which the commits in SetUp left whole.
      ASSERT_FALSE(WriteFileAtomic(Host("rb-000005.dat"), "x", 0644));
    }
    Result<TxnInfo> info = InspectTxn(*target, dir);
    ASSERT_TRUE(info) << info.error().Message();
    EXPECT_EQ(*info, c.want);
    Result<Disk> d = OpenDisk(target, dir);
    ASSERT_TRUE(d) << d.error().Message();
    // An opened disk must give the same answer, and a pending marker must not stop the open.
    Result<TxnInfo> own = d->InFlight();
    ASSERT_TRUE(own);
    EXPECT_EQ(*own, c.want);
  }
}

TEST_F(InspectTest, BadMarkersAreCorrupt) {
  // What follows the second prefix is the JSON parser's own text, hence the comparison by prefix.
  for (const auto& [text, want] : std::vector<std::pair<std::string, std::string>>{
           {R"({"gen": 0, "rb": "rb-000000.dat"})",
            "local: store is corrupt: txn.json names generation 0"},
           {"{", "local: store is corrupt: txn.json: "}}) {
    WriteMarker(text);
    Result<TxnInfo> info = InspectTxn(*target, dir);
    ASSERT_FALSE(info) << text;
    EXPECT_TRUE(Is(info.error(), ErrCorrupt));
    EXPECT_TRUE(info.error().Message().starts_with(want)) << info.error().Message();
  }
}

TEST_F(InspectTest, VerifyStore) {
  StoreCheck check;
  ASSERT_FALSE(VerifyStore(*target, dir, check));
  EXPECT_EQ(check.Generation, 4u);
  EXPECT_EQ(check.MapSHA256, check.MetaSHA256);
  EXPECT_EQ(check.MapSHA256.size(), 64u);
  const std::string good = check.MapSHA256;

  // A marker fails before the map is read, so a damaged map does not matter.
  std::string map = Read("current.map");
  ASSERT_FALSE(WriteFileAtomic(Host("current.map"), "garbage", 0644));
  WriteMarker(R"({"gen": 5, "rb": "rb-000005.dat"})");
  Error e = VerifyStore(*target, dir, check);
  EXPECT_EQ(e.Message(), "local: the store is not consistent: txn.json is still present");
  EXPECT_TRUE(Is(e, ErrInconsistent));
  std::filesystem::remove(Host("txn.json"));

  // One flipped bit leaves a map that still parses, so it is the digest that fails and not the
  // reading.
  map[map.size() - 1] ^= 1;
  ASSERT_FALSE(WriteFileAtomic(Host("current.map"), map, 0644));
  e = VerifyStore(*target, dir, check);
  ASSERT_TRUE(Is(e, ErrInconsistent));
  EXPECT_EQ(check.MetaSHA256, good);
  EXPECT_NE(check.MapSHA256, good);
  EXPECT_EQ(e.Message(), "local: the store is not consistent: current.map is " +
                             check.MapSHA256 + ", store.json commits to " + good);

  Result<Disk> d = OpenDisk(target, dir);
  ASSERT_FALSE(d);  // the damaged map is refused on open too
  DiskMeta meta;
  std::string store = Read("store.json");
  ASSERT_FALSE(unmarshalJSON(store, meta));
  // With no digest recorded, OpenDisk has nothing to compare and takes the damaged map;
  // VerifyStore treats the missing digest as a failure.
  meta.MapSHA256.clear();
  ASSERT_FALSE(writeMeta(*target, dir, meta));
  ASSERT_TRUE(OpenDisk(target, dir));
  e = VerifyStore(*target, dir, check);
  EXPECT_EQ(e.Message(),
            "local: the store is not consistent: store.json records no map digest to compare "
            "against");
}

}  // namespace
}  // namespace vellbrim::local
