/*
 * Checks catalogue copies against real SQLite files: what is written, listed, pruned and left
 * behind after a failure or a kill. The fixture keeps a working catalogue open on a mapped drive;
 * its tests make copies by drive path, then inspect the results through host paths and separate
 * SQL calls. One test passes a Dest with hooks to watch the calls. The last one uses a child
 * process and a plain temporary folder, since the writer has to die halfway through a copy.
 */
#include "dirbackup/copies.h"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "dirbackup/fixture_test.h"
#include "dirbackup/layout.h"
#include "testing/support/child.h"
#include "testing/support/temp_dir.h"

namespace vellbrim::dirbackup {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

// 2026-01-01T00:00:00Z plus days.
Clock::time_point Jan(int day) {
  // Day 1 is the base itself, so Jan(2) is 1767225600 + 86400 = 1767312000 and Jan(0) is 31
  // December 2025.
  return Clock::time_point(seconds(1767225600)) + hours(24 * (day - 1));
}

// All names in the folder, copies or not, so leftovers show up too. A failed read gives an empty
// list. Expected lists are in name order, where a leading dot comes first.
std::vector<std::string> Entries(const std::string& host_dir) {
  Result<std::vector<FileInfo>> e = readDir(nullptr, host_dir);
  std::vector<std::string> out;
  if (e) {
    for (const FileInfo& f : *e) out.push_back(f.Name);
  }
  return out;
}

// A working catalogue on drive E: and its copy folder, both reached through
// the volume map.
class CopiesTest : public ::testing::Test {
 protected:
  // Only the job folder is made here; the copy folder is left for the first copy to create, which
  // also exercises that step.
  void SetUp() override {
    ::mkdir(vols_.Host("E", "job").c_str(), 0755);
    Result<Catalog> c = OpenCatalog(kCatalogue);
    ASSERT_TRUE(c) << c.error().Message();
    cat_ = std::move(*c);
    AddRow("1/a");
  }
  void TearDown() override { EXPECT_FALSE(cat_.Close()); }

  void AddRow(const std::string& key) {
    File f;
    f.Path = key;
    f.SHA256 = std::string(64, '0');
    ASSERT_FALSE(cat_.Upsert(f));
  }
  std::string Host(const std::string& name = "") const {
    return vols_.Host("E", name.empty() ? "job/catalog" : "job/catalog/" + name);
  }

  const std::string kCatalogue = "E:\\job\\tree.db";
  const std::string kDir = "E:\\job\\catalog";
  TestVolumes vols_{{"E:"}};
  // Declared after vols_, so it is destroyed before the volume map is.
  Catalog cat_;
};

TEST_F(CopiesTest, WritesListsAndPrunesFullCopies) {
  for (int day = 1; day <= 9; ++day) {
    Result<std::string> p = WriteCatalogueCopyOn(nullptr, kDir, kCatalogue, Jan(day));
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(*p, kDir + "\\" + CatalogueName(Jan(day)));
  }
  EXPECT_EQ(Cli(Host(CatalogueName(Jan(9))), "PRAGMA integrity_check; SELECT path FROM files;"),
            "ok\n1/a\n");
  // Neighbours that pruning and listing must leave alone.
  ASSERT_TRUE(WritePartialCatalogueCopyOn(nullptr, kDir, cat_, Jan(1), {}));
  // Each name misses the dated form in its own way: no date, a capital prefix, and 30 February.
  for (const std::string name :
       {"notes.txt", "TREE-20260101T000000Z.db", "tree-20260230T000000Z.db"}) {
    FILE* f = std::fopen(Host(name).c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  // This name is a valid full-copy name, older than the nine copies, so only the folder check
  // keeps it from being listed or pruned.
  ASSERT_EQ(::mkdir(Host("tree-20251231T000000Z.db").c_str(), 0755), 0);

  Result<std::vector<std::string>> names = ListCatalogueCopiesOn(nullptr, kDir);
  ASSERT_TRUE(names);
  ASSERT_EQ(names->size(), 9u);
  EXPECT_EQ(names->front(), CatalogueName(Jan(9)));
  EXPECT_EQ(names->back(), CatalogueName(Jan(1)));
  EXPECT_EQ(NewestCatalogueCopyOn(nullptr, kDir).value(), kDir + "\\" + CatalogueName(Jan(9)));

  RemovedCopies r = PruneCatalogueCopiesOn(nullptr, kDir, 7);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.names, (std::vector<std::string>{CatalogueName(Jan(1)), CatalogueName(Jan(2))}));
  EXPECT_EQ(ListCatalogueCopiesOn(nullptr, kDir)->size(), 7u);
  // Seven full copies remain beside five neighbours: one incomplete restore point, three plain
  // files and the folder.
  EXPECT_EQ(Entries(Host()).size(), 7u + 5u);
  EXPECT_EQ(PruneCatalogueCopiesOn(nullptr, kDir, 7).names.size(), 0u);
  EXPECT_EQ(PruneCatalogueCopiesOn(nullptr, kDir, 100).names.size(), 0u);
  // A negative keep is treated as 0, so all seven remaining full copies go.
  EXPECT_EQ(PruneCatalogueCopiesOn(nullptr, kDir, -1).names.size(), 7u);
  EXPECT_EQ(Entries(Host()).size(), 5u);
  EXPECT_EQ(ListPartialCatalogueCopiesOn(nullptr, kDir)->size(), 1u);
}

TEST_F(CopiesTest, StaleCataloguesKeepsTheNewest) {
  const std::vector<std::string> names = {CatalogueName(Jan(3)), "x.db", CatalogueName(Jan(1)),
                                          PartialCatalogueName(Jan(0)), CatalogueName(Jan(2))};
  // Two of the five names do not parse, which leaves days 1, 2 and 3 after sorting. Keeping 1
  // makes the first two stale; keeping 0 gives 3, not 5.
  EXPECT_EQ(StaleCatalogues(names, 1),
            (std::vector<std::string>{CatalogueName(Jan(1)), CatalogueName(Jan(2))}));
  EXPECT_EQ(StaleCatalogues(names, 0).size(), 3u);
  EXPECT_EQ(StaleCatalogues(names, -5).size(), 3u);
  EXPECT_TRUE(StaleCatalogues(names, 3).empty());
}

TEST_F(CopiesTest, ASecondCopyInTheSameSecondReplacesTheFirst) {
  ASSERT_TRUE(WriteCatalogueCopyOn(nullptr, kDir, kCatalogue, Jan(1)));
  AddRow("1/b");
  // The name carries whole seconds, so 400 ms later gives the same name. The row count of 2 proves
  // the content is the newer one.
  ASSERT_TRUE(
      WriteCatalogueCopyOn(nullptr, kDir, kCatalogue, Jan(1) + std::chrono::milliseconds(400)));
  EXPECT_EQ(Entries(Host()), (std::vector<std::string>{CatalogueName(Jan(1))}));
  EXPECT_EQ(Cli(Host(CatalogueName(Jan(1))), "SELECT COUNT(*) FROM files;"), "2\n");
}

TEST_F(CopiesTest, AFailedCopyLeavesTheOlderOneAndNoTemporary) {
  ASSERT_TRUE(WriteCatalogueCopyOn(nullptr, kDir, kCatalogue, Jan(1)));
  // The copy's name is taken by a folder that cannot be replaced.
  ASSERT_EQ(::mkdir(Host(CatalogueName(Jan(2))).c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(Host(CatalogueName(Jan(2)) + "/x").c_str(), 0755), 0);
  // The database is written to the temporary without trouble and the failure comes at the rename,
  // so the clean-up after a failed publish is what gets tested.
  Result<std::string> p = WriteCatalogueCopyOn(nullptr, kDir, kCatalogue, Jan(2));
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().Message().starts_with("copy the catalogue to " + kDir + "\\" +
                                              CatalogueName(Jan(2)) + ": "))
      << p.error().Message();
  // The second name is the blocking folder itself; a leftover temporary would be a third entry.
  EXPECT_EQ(Entries(Host()),
            (std::vector<std::string>{CatalogueName(Jan(1)), CatalogueName(Jan(2))}));
  EXPECT_EQ(NewestCatalogueCopyOn(nullptr, kDir).value(), kDir + "\\" + CatalogueName(Jan(1)));

  // Here the catalogue cannot be opened, so the error has the opening step's prefix and not the
  // copy's.
  Result<std::string> missing =
      WriteCatalogueCopyOn(nullptr, kDir, "E:\\job\\none\\tree.db", Jan(3));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("open the catalogue to copy it: "));
}

TEST_F(CopiesTest, IncompleteRestorePoints) {
  struct Case {
    Clock::time_point at;
    Error why;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Jan(1), {}, "the build did not finish"},
      {Jan(2), Error::New("walk C:\\Data: access denied"), "walk C:\\Data: access denied"},
  };
  for (const Case& c : cases) {
    Result<std::string> p = WritePartialCatalogueCopyOn(nullptr, kDir, cat_, c.at, c.why);
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(*p, kDir + "\\" + PartialCatalogueName(c.at));
    // Sorted by key, incomplete comes before incomplete_why, so the output is the integrity
    // result, then 1, then the reason.
    EXPECT_EQ(Cli(Host(PartialCatalogueName(c.at)),
                  "PRAGMA integrity_check; SELECT value FROM meta WHERE key IN ('incomplete', "
                  "'incomplete_why') ORDER BY key;"),
              "ok\n1\n" + c.text + "\n");
    EXPECT_TRUE(Is(cat_.Meta("incomplete").error(), ErrNoRows));
    EXPECT_TRUE(Is(cat_.Meta("incomplete_why").error(), ErrNoRows));
  }
  Result<std::string> none = NewestCatalogueCopyOn(nullptr, kDir);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "no catalogue copy in " + kDir + ", so there is nothing to restore from");
  ASSERT_TRUE(WritePartialCatalogueCopyOn(nullptr, kDir, cat_, Jan(3), {}));
  // Same time as the incomplete one above; the two kinds have different names, so neither replaces
  // the other.
  ASSERT_TRUE(WriteCatalogueCopyOn(nullptr, kDir, kCatalogue, Jan(3)));

  EXPECT_EQ(*ListPartialCatalogueCopiesOn(nullptr, kDir),
            (std::vector<std::string>{PartialCatalogueName(Jan(3)), PartialCatalogueName(Jan(2)),
                                      PartialCatalogueName(Jan(1))}));
  RemovedCopies pruned = PrunePartialCatalogueCopiesOn(nullptr, kDir);
  ASSERT_FALSE(pruned.err);
  EXPECT_EQ(pruned.names,
            (std::vector<std::string>{PartialCatalogueName(Jan(2)), PartialCatalogueName(Jan(1))}));
  RemovedCopies removed = RemovePartialCatalogueCopiesOn(nullptr, kDir);
  EXPECT_EQ(removed.names, (std::vector<std::string>{PartialCatalogueName(Jan(3))}));
  EXPECT_EQ(Entries(Host()), (std::vector<std::string>{CatalogueName(Jan(3))}));
}

TEST_F(CopiesTest, AMissingFolderListsNothing) {
  const std::string dir = "E:\\job\\nowhere";
  EXPECT_TRUE(ListCatalogueCopiesOn(nullptr, dir)->empty());
  EXPECT_TRUE(ListPartialCatalogueCopiesOn(nullptr, dir)->empty());
  // Keeping 0 asks for everything to be removed, yet a missing folder is still no error.
  RemovedCopies r = PruneCatalogueCopiesOn(nullptr, dir, 0);
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(r.names.empty());
}

TEST_F(CopiesTest, GoesThroughTheDestination) {
  std::vector<std::string> seen;
  Dest d;
  d.In = [&](const DestOp& fn) {
    seen.push_back("in");
    return fn();
  };
  // Records the call, then does the real rename with no destination, so the copy is still
  // published and the write can succeed.
  d.Rename = [&](const std::string& from, const std::string& to) -> Error {
    seen.push_back("rename " + from + " " + to);
    return rename(nullptr, from, to);
  };
  Result<std::string> p = WriteCatalogueCopyOn(&d, kDir, kCatalogue, Jan(1));
  ASSERT_TRUE(p) << p.error().Message();
  const std::string name = CatalogueName(Jan(1));
  EXPECT_NE(std::find(seen.begin(), seen.end(),
                      "rename " + kDir + "\\." + name + ".tmp " + kDir + "\\" + name),
            seen.end());
  // The In hook must come before the rename, since the whole write runs inside it.
  EXPECT_EQ(seen.front(), "in");
}

// The crash child writes a copy of its tree.db stamped 2 January and is
// killed after the copy is written under its temporary name.
TEST(CopiesCrash, KilledBeforeTheRenameLeavesTheOlderCopyNewest) {
  testsupport::TempDir dir;
  {
    Result<Catalog> cat = OpenCatalog(dir / "tree.db");
    ASSERT_TRUE(cat);
    ASSERT_FALSE(cat->Close());
  }
  const std::string copies = dir / "catalog";
  ASSERT_TRUE(WriteCatalogueCopyOn(nullptr, copies, dir / "tree.db", Jan(1)));
  // The child takes the time as whole seconds since the epoch, which is 1767312000 for 2 January.
  const std::string stamp =
      std::to_string(std::chrono::duration_cast<seconds>(Jan(2).time_since_epoch()).count());
  Result<std::unique_ptr<testsupport::Child>> c = testsupport::Child::Start(
      {.program = VB_DIRBACKUP_CRASH_EXE,
       .args = {dir.path(), "copy", "0", "0", "catalogue-copy-written", "1", stamp}});
  ASSERT_TRUE(c);
  std::optional<testsupport::ExitStatus> st = (*c)->Wait(std::chrono::seconds(60));
  ASSERT_TRUE(st);
  // Death by SIGKILL shows that the child reached the crash point; a normal exit would mean it
  // never got there.
  ASSERT_EQ(st->signal, SIGKILL) << "exit " << st->code;

  EXPECT_EQ(NewestCatalogueCopyOn(nullptr, copies).value(), copies + "/" + CatalogueName(Jan(1)));
  const std::string tmp = "." + CatalogueName(Jan(2)) + ".tmp";
  // A killed process runs no clean-up, so the temporary stays, but its name does not parse and the
  // listing passes over it.
  EXPECT_EQ(Entries(copies), (std::vector<std::string>{tmp, CatalogueName(Jan(1))}));
  // The next copy of that second clears the leftover and is published.
  ASSERT_TRUE(WriteCatalogueCopyOn(nullptr, copies, dir / "tree.db", Jan(2)));
  EXPECT_EQ(Entries(copies),
            (std::vector<std::string>{CatalogueName(Jan(1)), CatalogueName(Jan(2))}));
  EXPECT_EQ(Cli(copies + "/" + CatalogueName(Jan(2)), "PRAGMA integrity_check;"), "ok\n");
}

}  // namespace
}  // namespace vellbrim::dirbackup
