/*
 * Checks which entries a resumed build writes again, which rows it forgets, and how an incomplete
 * catalogue is described. The tests run against a real catalogue from CatalogFixture, filled
 * through small builders that make an entry and a row agreeing with it, so that each test changes
 * only the detail it is about. The planning tests share one set of rows and walked roots and
 * differ only in the gap mode. The forgetting test reads the tables back with SQL to see what is
 * left, and the sentence test reuses one catalogue for its whole table of cases, clearing it in
 * between.
 */
#include "dirbackup/resume_entries.h"

#include <gtest/gtest.h>

#include "dirbackup/fixture_test.h"

namespace vellbrim::dirbackup {
namespace {

using std::chrono::nanoseconds;

// The digits run down to single nanoseconds, so a time cut to a coarser unit on its way through
// the catalogue would no longer compare equal.
const Clock::time_point kT = Clock::time_point(nanoseconds(1'700'000'000'123'456'789));

// Entries built here share one file identity and attribute value, so by default two of them differ
// only in path and size.
Entry E(const std::string& path, int64_t size, Clock::time_point mod = kT) {
  return Entry{.Path = path,
               .Size = size,
               .ModTime = mod,
               .Mode = 0666,
               .FileID = "00000001" + std::string(16, '0'),
               .Attrs = "0x20",
               .FullPath = "/src/" + path};
}

// Copies each field that sameFileMeta compares, so the row counts as unchanged until a test alters
// one side. The hash is a fixed filler of the right length, not computed from any content.
File RowOf(int64_t idx, const Entry& e) {
  File f;
  f.Path = std::to_string(idx) + "/" + e.Path;
  f.Size = f.Length = e.Size;
  f.ModTime = e.ModTime;
  f.SHA256 = std::string(64, 'a');
  f.Mode = e.Mode;
  f.FileID = e.FileID;
  f.Attrs = e.Attrs;
  return f;
}

// Sets only the index and last key, which is as much of a prefix as the sentence and forgetting
// tests need.
Prefix P(int64_t idx, const std::string& last_key = "") {
  Prefix p;
  p.RootIndex = idx;
  p.LastKey = last_key;
  return p;
}

// Keeps the order of the entries, so comparing the result checks order as well as content.
std::vector<std::string> Paths(const walkedRoot& wr) {
  std::vector<std::string> out;
  for (const Entry& e : wr.entries) out.push_back(e.Path);
  return out;
}

class PlanEntriesTest : public CatalogFixture {
 protected:
  // Root 1's prefix ends at "1/m". Rows: a (unchanged), b (grew), c (gone),
  // d (mode changed only), f (one nanosecond newer on disk), and z after
  // the prefix, whose file is gone too: an interrupted resumed build
  // left it. On disk besides: e inside the prefix without a row, n after.
  void SetUp() override {
    CatalogFixture::SetUp();
    const Entry a = E("a", 10), b = E("b", 20), c = E("c", 30), d = E("d", 40), f = E("f", 50),
                z = E("z", 60);
    // An Error converts to true when it holds a failure, which is why success is asserted with
    // ASSERT_FALSE.
    for (const Entry& e : {a, b, c, d, f, z}) ASSERT_FALSE(cat_.Upsert(RowOf(1, e)));
    // This file is missing from root 2's walk, so resuming root 2 would forget its row. Its
    // absence from Forget shows that a root outside the plan keeps its rows.
    ASSERT_FALSE(cat_.Upsert(RowOf(2, E("old", 1))));
    Entry d_mode = d;
    d_mode.Mode = 0444;
    root1_.root = Root{1, "C:\\one", ""};
    // Listed in ascending path order, which the binary search in planEntries depends on.
    root1_.entries = {a, E("b", 21), d_mode, E("e", 5), E("f", 50, kT + nanoseconds(1)), E("n", 7)};
    root2_.root = Root{2, "C:\\two", ""};
    root2_.entries = {E("new", 3)};
  }

  // Only root 1 gets a state, so root 2 takes the path of a root that is written whole. Changed is
  // filled for both modes, but with GapMetadata it is not consulted: there b is picked because its
  // size went from 20 to 21.
  resumption Plan(GapMode gap) {
    resumption plan;
    plan.Any = true;
    rootResumeState s;
    s.Root = root1_.root;
    s.Prefix.RootIndex = 1;
    s.Prefix.LastKey = "1/m";
    s.Have = s.Use = true;
    s.Gap = gap;
    s.Changed = {"1/b"};
    s.Gone = {"1/c"};
    plan.Roots[1] = s;
    return plan;
  }

  walkedRoot root1_, root2_;
};

TEST_F(PlanEntriesTest, MetadataGapRereadsWhatChangedAndForgetsWhatIsGone) {
  Result<prefixPlan> p = planEntries(Plan(GapMetadata), cat_, {root1_, root2_});
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_EQ(p->Parts.size(), 2u);
  // b grew, e has no row, f is a nanosecond newer, n is past the prefix;
  // d differs only in its mode.
  EXPECT_EQ(Paths(p->Parts[0]), (std::vector<std::string>{"b", "e", "f", "n"}));
  // A root the plan does not resume is written whole, its rows left alone.
  EXPECT_EQ(Paths(p->Parts[1]), (std::vector<std::string>{"new"}));
  // c lies inside the prefix and z after it, so both sources of forgotten keys are exercised.
  EXPECT_EQ(p->Forget, (std::vector<std::string>{"1/c", "1/z"}));
  // Four entries from root 1 and one from root 2.
  EXPECT_EQ(p->Read, 5);
}

TEST_F(PlanEntriesTest, JournalGapRereadsOnlyWhatTheJournalLists) {
  Result<prefixPlan> p = planEntries(Plan(GapJournal), cat_, {root1_, root2_});
  ASSERT_TRUE(p) << p.error().Message();
  // e has no row but the journal does not list it, so it is not read
  // again; nor is f, whose change the journal did not see.
  EXPECT_EQ(Paths(p->Parts[0]), (std::vector<std::string>{"b", "n"}));
  // c is both gone from the region and listed deleted: forgotten once.
  EXPECT_EQ(p->Forget, (std::vector<std::string>{"1/c", "1/z"}));
  // b and n from root 1, plus new from root 2.
  EXPECT_EQ(p->Read, 3);
}

TEST_F(PlanEntriesTest, RegionRowsStopAtTheLastKey) {
  // The last key itself is part of the region, while f and z, which sort after it, are left out.
  Result<std::map<std::string, File>> rows = prefixRegionRows(cat_, 1, "1/d");
  ASSERT_TRUE(rows);
  std::vector<std::string> keys;
  for (const auto& [k, f] : *rows) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"1/a", "1/b", "1/c", "1/d"}));
  // The time comes back from the catalogue with its nanoseconds intact.
  EXPECT_EQ(rows->at("1/b").ModTime, kT);
  // The key sorts after all stored rows, so the empty result comes from the index check alone.
  EXPECT_TRUE(prefixRegionRows(cat_, 0, "zzz")->empty());
}

// The unchanged pair is checked first, so a false result further down can only come from the one
// field that case altered.
TEST(SameFileMeta, ComparesSizeTimeIdentityAndAttributesOnly) {
  const Entry e = E("x", 5);
  const File row = RowOf(1, e);
  EXPECT_TRUE(sameFileMeta(row, e));
  struct Case {
    std::string name;
    std::function<void(File&)> change;
    bool same;
  };
  const std::vector<Case> cases = {
      {"size", [](File& f) { f.Size = 6; }, false},
      {"time by a nanosecond", [](File& f) { f.ModTime -= nanoseconds(1); }, false},
      {"file id", [](File& f) { f.FileID = "other"; }, false},
      {"attributes", [](File& f) { f.Attrs = "0x21"; }, false},
      {"mode", [](File& f) { f.Mode = 0444; }, true},
      {"hash", [](File& f) { f.SHA256 = std::string(64, 'b'); }, true},
      {"descriptor", [](File& f) { f.SD = "sd"; }, true},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps one change from carrying over into the next.
    File f = row;
    c.change(f);
    EXPECT_EQ(sameFileMeta(f, e), c.same) << c.name;
  }
}

class ForgetRootTest : public CatalogFixture {};

TEST_F(ForgetRootTest, DropsOneRootsRowsBlockListsAndPrefixTogether) {
  // 12/a contains 2/a but does not start with it, so it shows that the pattern for root 2 matches
  // only from the start of the key. 2/b_c holds an underscore, a LIKE wildcard, within a key that
  // must go.
  for (const std::string key : {"1/a", "2/a", "2/b_c", "12/a"}) {
    File f = RowOf(1, E("a", 1));
    // The key replaces the path RowOf built, so the index passed to it does not matter.
    f.Path = key;
    ASSERT_FALSE(cat_.Upsert(f));
    ASSERT_TRUE(cat_.db->Exec("INSERT INTO file_blocks (path, seq, block_id) VALUES (?, 0, 1)",
                              {std::string_view(key)}));
  }
  // All four block lists reference this one block, so it must survive as long as roots 1 and 12
  // still use it.
  ASSERT_TRUE(
      cat_.db->Exec("INSERT INTO blocks (id, sha256, offset, stored_len, raw_len, codec) "
                    "VALUES (1, x'00', 0, 1, 1, 0)"));
  for (int64_t idx : {1, 2}) ASSERT_FALSE(putPrefixOn(*cat_.db, P(idx)));

  ASSERT_FALSE(forgetRootRows(cat_, 2));
  const std::string db = cat_.path;
  // Files, block lists and prefix rows are each checked, since each has its own delete statement.
  EXPECT_EQ(Cli(db, "SELECT path FROM files ORDER BY path"), "1/a\n12/a\n");
  EXPECT_EQ(Cli(db, "SELECT path FROM file_blocks ORDER BY path"), "1/a\n12/a\n");
  EXPECT_EQ(Cli(db, "SELECT idx FROM build_prefix"), "1\n");
  EXPECT_EQ(Cli(db, "SELECT COUNT(*) FROM blocks"), "1\n");
  // Index 0 has no rows of its own to forget.
  ASSERT_FALSE(forgetRootRows(cat_, 0));
  // Still the two rows of roots 1 and 12, so the call for index 0 removed nothing.
  EXPECT_EQ(Cli(db, "SELECT COUNT(*) FROM files"), "2\n");
}

class ResumeSentenceTest : public CatalogFixture {};

TEST_F(ResumeSentenceTest, ThreeFormsAndTheCompleteCatalogue) {
  struct Case {
    std::string name;
    std::optional<std::string> marker;
    std::vector<Prefix> prefixes;
    std::string sentence;  // empty: complete
  };
  const std::string generic =
      "INCOMPLETE restore point: the build that wrote it did not finish, so the files after the "
      "point it reached are missing";
  const std::vector<Case> cases = {
      {"no marker", std::nullopt, {P(1, "1/a")}, ""},
      {"marker 0", "0", {P(1, "1/a")}, ""},
      {"blank marker", " \t", {}, ""},
      {"no prefix", "1", {}, generic},
      {"the highest root's prefix, named by its path",
       "1",
       {P(1, "1/z"), P(2, "2/Docs/a")},
       "INCOMPLETE restore point: files after 2/Docs/a in C:\\two are missing"},
      {"empty last key",
       "1",
       {P(2)},
       "INCOMPLETE restore point: files after (the start of the root) in C:\\two are missing"},
      {"a root without a row",
       "1",
       {P(3, "3/x")},
       "INCOMPLETE restore point: files after 3/x in root 3 are missing"},
  };
  // Root 3 has a row, but its path is empty. rootByIndex counts that as not found, which gives the
  // form that names the root by number.
  ASSERT_TRUE(
      cat_.db->Exec("INSERT INTO roots (idx, path) VALUES (1, 'C:\\one'), "
                    "(2, 'C:\\two'), (3, '')"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases share one catalogue, so the marker and prefixes of the previous case must go first;
    // otherwise the case without a marker could see an old one.
    ASSERT_TRUE(cat_.db->Exec("DELETE FROM meta"));
    ASSERT_FALSE(cat_.ClearPrefixes());
    if (c.marker) {
      ASSERT_FALSE(cat_.setMeta(kMetaIncomplete, *c.marker));
    }
    for (const Prefix& p : c.prefixes) ASSERT_FALSE(putPrefixOn(*cat_.db, p));
    Result<RestorePointSentence> s = ResumeSentence(cat_);
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ(s->sentence, c.sentence);
    // The flag and the text have to agree: an empty sentence goes with a complete catalogue.
    EXPECT_EQ(s->incomplete, !c.sentence.empty());
  }
  // Index 9 has no row at all, the other way to be not found besides root 3's empty path, and it
  // must not come back as an error.
  Result<RootPathResult> missing = rootByIndex(cat_, 9);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->found);
}

}  // namespace
}  // namespace vellbrim::dirbackup
