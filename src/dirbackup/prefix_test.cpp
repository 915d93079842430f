/*
 * Drives the recorder through real transactions on the fixture's catalogue and reads the rows back
 * with Prefixes and PrefixFor. The tests cover which roots a commit writes, what a resumed root
 * keeps, and what remains marked when a write fails.
 */
#include "dirbackup/prefix.h"

#include <gtest/gtest.h>

#include "dirbackup/catalog.h"
#include "dirbackup/fixture_test.h"
#include "testing/support/temp_dir.h"

namespace vellbrim::dirbackup {
namespace {

using std::chrono::seconds;

class PrefixTest : public CatalogFixture {
 protected:
  // One batch: a transaction carrying the recorder's rows.
  void Commit(prefixRecorder& r, int64_t committed) {
    // A failed ASSERT leaves only this helper, so the calling test carries on.
    Result<std::unique_ptr<Tx>> tx = cat_.db->Begin();
    ASSERT_TRUE(tx);
    ASSERT_FALSE(r.commitOn(**tx, committed));
    ASSERT_FALSE((*tx)->Commit());
  }
  std::map<int64_t, Prefix> Rows() { return cat_.Prefixes().value(); }
};

TEST_F(PrefixTest, CommitsCarryTheRootsWithNews) {
  // Only root 3 has a journal, so root 2 shows what is stored without one.
  prefixRecorder r("gen1", {{3, PrefixJournal{.ID = 77, .LowestUSN = 5, .SnapshotUSN = 900}}},
                   {});
  // Each commitOn reads the clock once, so the stamp tells which commit wrote a row.
  int tick = 0;
  r.now = [&] { return Clock::time_point(seconds(1000 + tick++)); };

  Commit(r, 0);  // nothing dirty, no current root
  EXPECT_TRUE(Rows().empty());

  r.startRoot(2);
  r.note(2, "2/a", 10);
  r.finishRoot(2);
  r.startRoot(3);
  r.note(3, "3/x", 30);
  EXPECT_TRUE(r.hasDirty());
  Commit(r, 30);
  EXPECT_FALSE(r.hasDirty());
  std::map<int64_t, Prefix> rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[2].LastKey, "2/a");
  EXPECT_EQ(rows[2].Committed, 30);
  EXPECT_EQ(rows[2].JournalID, 0u);  // no journal position for root 2
  EXPECT_EQ(rows[3].Committed, 30);
  EXPECT_EQ(rows[3].Generation, "gen1");
  EXPECT_EQ(rows[3].JournalID, 77u);
  EXPECT_EQ(rows[3].JournalUSN, 900);
  // The empty first commit already took second 1000; both roots share 1001 because one time serves
  // the whole batch.
  EXPECT_EQ(rows[2].WrittenAt, Clock::time_point(seconds(1001)));
  EXPECT_EQ(rows[3].WrittenAt, rows[2].WrittenAt);

  // A commit inside a file of the current root: new length, same key, and
  // root 2 stays as it was.
  Commit(r, 45);
  rows = Rows();
  EXPECT_EQ(rows[3].Committed, 45);
  EXPECT_EQ(rows[3].LastKey, "3/x");
  EXPECT_EQ(rows[2].Committed, 30);

  Result<PrefixResult> one = cat_.PrefixFor(3);
  ASSERT_TRUE(one);
  EXPECT_TRUE(one->found);
  EXPECT_EQ(one->prefix.Committed, 45);
  // An unknown root gives a successful result with found false.
  EXPECT_FALSE(cat_.PrefixFor(9)->found);

  ASSERT_FALSE(cat_.ClearPrefixes());
  EXPECT_TRUE(Rows().empty());
}

TEST_F(PrefixTest, ResumedRootsKeepTheirJournalFields) {
  // This row is never put in the table: the journal values 5 and 6 can reach it only through the
  // recorder, which has no journal entry to replace them.
  Prefix old{.RootIndex = 4, .Generation = "g", .Committed = 8, .LastKey = "4/m",
             .JournalID = 5, .JournalUSN = 6, .WrittenAt = {}};
  prefixRecorder r("g", {}, {{4, old}});
  r.startRoot(4);
  r.note(4, "4/n", 20);
  Commit(r, 20);
  Prefix p = cat_.PrefixFor(4)->prefix;
  EXPECT_EQ(p.LastKey, "4/n");
  EXPECT_EQ(p.JournalID, 5u);
  EXPECT_EQ(p.JournalUSN, 6);
}

TEST_F(PrefixTest, AFailedWriteFailsTheBatch) {
  prefixRecorder r("g", {}, {});
  r.startRoot(1);
  // Dropping the table makes the insert fail while the transaction itself can still begin.
  ASSERT_TRUE(cat_.db->Exec("DROP TABLE build_prefix"));
  Result<std::unique_ptr<Tx>> tx = cat_.db->Begin();
  ASSERT_TRUE(tx);
  Error err = r.commitOn(**tx, 1);
  // A match at position 0 tests the start of the message; the database's own text follows it.
  EXPECT_EQ(err.Message().rfind("record the committed prefix for root 1: ", 0), 0u)
      << err.Message();
  // The root stays marked, so a later commit would try its row again.
  EXPECT_TRUE(r.hasDirty());
}

}  // namespace
}  // namespace vellbrim::dirbackup
