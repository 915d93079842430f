// Reconciling a root against its files on disk, in both formats.
#include "dirbackup/reconcile.h"

#include <gtest/gtest.h>

#include <cctype>


#include "dirbackup/apply_fixture_test.h"
#include "dirbackup/exclude.h"

namespace vellbrim::dirbackup {
namespace {

// t has the shape ^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$.
bool WholeSecondsUTC(std::string_view t) {
  // Each 'd' stands for one digit and every other character for itself. The lengths are compared
  // first, so the loop can index both strings alike.
  constexpr std::string_view shape = "dddd-dd-ddTdd:dd:ddZ";
  if (t.size() != shape.size()) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    // isdigit is undefined for negative values other than EOF, hence the cast to unsigned char.
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(t[i])) : t[i] != shape[i]) {
      return false;
    }
  }
  return true;
}

class ReconcileTest : public ApplyTest {};

TEST_P(ReconcileTest, RowsFollowTheDisk) {
  ASSERT_FALSE(vol_.Create("Data\\same.txt", "same"));
  ASSERT_FALSE(vol_.Create("Data\\gone.txt", "gone"));
  ASSERT_FALSE(vol_.Mkdir("Data\\tmp"));
  ASSERT_FALSE(vol_.Create("Data\\tmp\\t.txt", "t"));
  Seed();
  // Kept to show at the end that reconciling did not move the cursor.
  const std::string seeded = Cursor();
  ASSERT_FALSE(vol_.Create("Other\\later.txt", "l"));
  // Hostile keys map outside the root or onto another row's file; both
  // are passed over.
  File hostile = Rows()["1/same.txt"];
  for (const char* key : {"1/../../Other/x.txt", "1/tmp/../same.txt"}) {
    hostile.Path = key;
    ASSERT_FALSE(cat_.Upsert(hostile));
  }
  // Gives the first hostile key a real file to point at, outside the root being reconciled.
  ASSERT_FALSE(vol_.Create("Other\\x.txt", "x"));
  ASSERT_FALSE(vol_.Remove("Data\\gone.txt"));
  ASSERT_FALSE(vol_.Create("Data\\new.txt", "new"));
  // Data\tmp is excluded only now, after its file was seeded, so a row exists that the new policy
  // no longer wants.
  Result<Exclusions> policy = CompileExclusions({"C:\\Data\\tmp"}, {"C:\\Data"});
  ASSERT_TRUE(policy);
  Root r;
  r.Path = "C:\\Data";
  ReconcileResult res =
      ReconcileRoot(Context::Background(), r, Pack(), cat_, *policy, &logger_);
  ASSERT_FALSE(res.err) << res.err.Message();
  // same.txt and new.txt; tmp\t.txt is still on disk but the filter hides it.
  EXPECT_EQ(res.stats.OnDisk, 2);
  // The three seeded rows, same, gone and tmp/t, plus the two hostile ones.
  EXPECT_EQ(res.stats.InCatalog, 5);
  EXPECT_EQ(res.stats.Excluded, 1);
  EXPECT_EQ(res.stats.Applied.Rewritten, 1);
  EXPECT_EQ(res.stats.Applied.Unchanged, 1);
  // gone.txt, which was removed, and tmp/t.txt, which is excluded; only the latter counts as
  // Excluded.
  EXPECT_EQ(res.stats.Applied.Deleted, 2);
  std::map<std::string, File> rows = Rows();
  // same.txt, new.txt and both hostile rows, which are neither followed nor removed.
  EXPECT_EQ(rows.size(), 4u);
  EXPECT_TRUE(rows.contains("1/new.txt") && rows.contains("1/same.txt"));
  EXPECT_TRUE(WholeSecondsUTC(cat_.Meta("reconciled_at").value()))
      << cat_.Meta("reconciled_at").value();
  // Shows that the helper itself rejects a fraction of a second, so the check above means
  // something.
  EXPECT_FALSE(WholeSecondsUTC("2023-11-14T22:13:20.5Z"));
  EXPECT_NE(Text().find("msg=reconciling root=C:/Data on_disk=2 in_catalogue=5 "
                        "missing_from_catalogue=2 excluded=1"),
            std::string::npos)
      << Text();
  EXPECT_NE(Text().find("msg=reconciled root=C:/Data added_or_changed=1 unchanged=1 forgotten=2"),
            std::string::npos);
  // A reconcile leaves the journal cursor alone.
  EXPECT_EQ(Cursor(), seeded);
}

TEST_P(ReconcileTest, NewRootAndWalkFailure) {
  ASSERT_FALSE(vol_.Mkdir("Other\\a"));
  ASSERT_FALSE(vol_.Create("Other\\a\\1.txt", "1"));
  ASSERT_FALSE(vol_.Create("Other\\2.txt", "2"));
  ReconcileResult res = Reconcile(Context::Background(), "C:\\Other", Pack(), cat_, &logger_);
  ASSERT_FALSE(res.err) << res.err.Message();
  EXPECT_EQ(res.stats.OnDisk, 2);
  EXPECT_EQ(res.stats.Applied.Rewritten, 2);
  EXPECT_EQ(res.stats.Applied.Deleted, 0);
  // A marker that a successful run would overwrite; finding it again proves that the failed run
  // stopped before recording its time.
  ASSERT_FALSE(cat_.setMeta("reconciled_at", "before"));
  // The folders are emptied from the inside out, until the root itself is gone and the walk must
  // fail.
  ASSERT_FALSE(vol_.Remove("Other\\a\\1.txt"));
  ASSERT_FALSE(vol_.Remove("Other\\a"));
  ASSERT_FALSE(vol_.Remove("Other\\2.txt"));
  ASSERT_FALSE(vol_.Remove("Other"));
  res = Reconcile(Context::Background(), "C:\\Other", Pack(), cat_, &logger_);
  ASSERT_TRUE(res.err);
  EXPECT_TRUE(res.err.Message().starts_with("walk C:\\Other: ")) << res.err.Message();
  EXPECT_EQ(cat_.Meta("reconciled_at").value(), "before");
}

// Runs each test once per pack format, with the format number in the test's name.
INSTANTIATE_TEST_SUITE_P(Formats, ReconcileTest, ::testing::Values(1, 2),
                         [](const auto& info) { return "Format" + std::to_string(info.param); });

}  // namespace
}  // namespace vellbrim::dirbackup
