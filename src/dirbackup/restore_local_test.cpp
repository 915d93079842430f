/*
 * Builds a two-file tree on the fixture's volumes, makes dated catalogue copies of it, and
 * restores or lists from them, checking results, files on disk and error texts. SetUp leaves a job
 * with a pack set but no full copy, so a test that needs a copy makes it first. Tree restores with
 * default options, and repeated calls in one test write over the same output folder. The
 * destination is null, meaning plain file access, except in the session test, which passes its own
 * Dest to count accesses.
 */
#include "dirbackup/restore_local.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "dirbackup/copies.h"
#include "dirbackup/layout.h"
#include "dirbackup/restore_fixture_test.h"

namespace vellbrim::dirbackup {
namespace {

using testsupport::ReadText;

// Midnight UTC, counted from 1 January 2026 as day 0, so Jan(1) is 2 January: 1767225600 + 86400 =
// 1767312000.
Clock::time_point Jan(int day) { return UnixSeconds(1767225600 + int64_t{day} * 86400); }

// Root D:\one built in format 2 into E:\job, whose copy folder is E:\job\catalog.
class LocalRestoreTest : public TreeFixture {
 protected:
  // Both recorded times lie in 2020, so a restored file's time shows whether it was set from the
  // record or left at the time of the restore.
  void SetUp() override {
    Source("one/a.txt", "alpha", 0640, 1600000001);
    Source("one/sub/b.txt", testsupport::RandomBytes(70000, 5), 0600, 1600000002);
    Build({"D:\\one"}, 2);
  }
  // Returns the new copy's path, which tests compare with the Catalogue a restore reports.
  std::string FullCopy(int day) {
    return WriteCatalogueCopyOn(nullptr, kCopies, kCatalogue, Jan(day)).value();
  }
  // Writes from the open cat_ instead of the catalogue's path, and passes an error as the reason
  // why the copy is incomplete.
  std::string PartialCopy(int day) {
    return WritePartialCatalogueCopyOn(nullptr, kCopies, cat_, Jan(day), Error::New("stopped"))
        .value();
  }
  // Whole seconds only. A path that cannot be read fails the expectation but not the test's flow,
  // and gives 0 because st starts zeroed.
  int64_t MTime(const std::string& rel) {
    struct stat st {};
    EXPECT_EQ(::stat(vols_.Host("E", rel).c_str(), &st), 0);
    return st.st_mtim.tv_sec;
  }
  LocalTreeOutcome Tree(const std::string& catalogue, const std::string& out = "E:\\out") {
    return RestoreTreeFromLocalOn(nullptr, kJob, catalogue, out, TreeOptions{});
  }

  const std::string kJob = "E:\\job";
  const std::string kCopies = "E:\\job\\catalog";
};

TEST_F(LocalRestoreTest, CopiesAreFoundByNameOrPathAndPartialOnesOnlyWhenNamed) {
  const std::string partial = PartialCopy(2);
  // A partial copy is already there, yet a blank name does not fall back to it: such a copy has to
  // be asked for.
  EXPECT_EQ(Tree("").err.Message(),
            "no catalogue copy in E:\\job\\catalog, so there is nothing to restore from");
  LocalTreeOutcome t = Tree(PartialCatalogueName(Jan(2)));
  ASSERT_FALSE(t.err) << t.err.Message();
  EXPECT_EQ(t.result.Catalogue, partial);
  // The copy was made for Jan(2), but a partial copy's name yields no time, so At stays zero.
  EXPECT_EQ(t.result.At, Clock::time_point{});
  EXPECT_NE(t.result.Incomplete, "");
  EXPECT_EQ(t.result.Pack, "E:\\job\\tree.pack");
  EXPECT_EQ(t.stats.Files, 2);

  const std::string full = FullCopy(1);
  // Spaces alone count as blank. The full copy of Jan(1) is chosen although the partial one of
  // Jan(2) is later.
  t = Tree("  ");
  ASSERT_FALSE(t.err) << t.err.Message();
  EXPECT_EQ(t.result.Catalogue, full);
  EXPECT_EQ(t.result.At, Jan(1));
  EXPECT_EQ(t.result.Incomplete, "");
  // The bare name, the full path and a path into another folder all lead to one copy. For the
  // last, only its final element is looked up in the catalogue folder.
  for (const std::string& name : {CatalogueName(Jan(1)), full, "..\\..\\elsewhere\\" +
                                                                   CatalogueName(Jan(1))}) {
    EXPECT_EQ(Tree(name).result.Catalogue, full) << name;
  }

  // A folder with a well-formed copy name is not a copy, so naming it gives the same error as a
  // name that does not exist.
  std::filesystem::create_directories(vols_.Host("E", "job/catalog/tree-20260301T000000Z.db"));
  EXPECT_EQ(Tree("tree-20260301T000000Z.db").err.Message(),
            "no catalogue copy called \"tree-20260301T000000Z.db\" in E:\\job\\catalog");
  std::ofstream(vols_.Host("E", "job/catalog/junk.db")) << "not a database";
  EXPECT_NE(Tree("junk.db").err.Message().find("junk.db"), std::string::npos);
  // The first 1000 bytes keep the start of a real database but not its pages, so this copy fails
  // differently from junk.db, which is no database from its first byte.
  std::ofstream(vols_.Host("E", "job/catalog/short.db"))
      << ReadText(vols_.Host("E", "job/catalog/" + CatalogueName(Jan(1)))).substr(0, 1000);
  EXPECT_TRUE(Tree("short.db").err);
  // Trying a damaged copy must not leave a journal beside it on the destination.
  EXPECT_FALSE(std::filesystem::exists(vols_.Host("E", "job/catalog/short.db-journal")));
}

TEST_F(LocalRestoreTest, JobFoldersWithoutAPackAreRefused) {
  // A blank folder name is refused before anything is looked up, with a hint at the expected form.
  EXPECT_EQ(OpenLocalSetOn(nullptr, " ").error().Message(),
            "no directory given: a local restore needs the job directory, for example "
            "<target>\\dirjobs\\<id>");
  std::filesystem::create_directories(vols_.Host("E", "bare"));
  EXPECT_EQ(OpenLocalSetOn(nullptr, "E:\\bare").error().Message(),
            "E:\\bare holds no tree.pack, so there is nothing to restore from");
  // Sealed segments of no bytes and an empty tail.
  std::ofstream(vols_.Host("E", "bare/tree-000001.pack")).flush();
  std::ofstream(vols_.Host("E", "bare/tree.pack")).flush();
  // A segment and a tail both exist now, but together they hold no bytes. The error changes from a
  // missing pack to an empty one and names the tail.
  EXPECT_EQ(OpenLocalSetOn(nullptr, "E:\\bare").error().Message(),
            "E:\\bare\\tree.pack is empty: the run that made it did not finish");
}

TEST_F(LocalRestoreTest, OneFileKeepsTheRestoreTimeWhileTheTreeSetsTheRecordedOne) {
  FullCopy(1);
  // The key is the root's number, then the path below the root: 1/sub/b.txt is D:\one\sub\b.txt.
  LocalOutcome f = RestoreFileFromLocalWithOptionsOn(nullptr, kJob, "", "1/sub/b.txt",
                                                     "E:\\single\\b.txt", LocalFileOptions{});
  ASSERT_FALSE(f.err) << f.err.Message();
  EXPECT_EQ(f.result.Path, "1/sub/b.txt");
  EXPECT_EQ(f.result.Bytes, 70000);
  EXPECT_EQ(f.result.SHA256, cat_.Lookup("1/sub/b.txt").value().SHA256);
  EXPECT_EQ(f.result.At, Jan(1));
  EXPECT_FALSE(f.result.ACLMissing);
  EXPECT_EQ(ReadText(vols_.Host("E", "single/b.txt")), ReadText(vols_.Host("D", "one/sub/b.txt")));
  // Any time after 1700000000 is later than the recorded 1600000002, so the single file kept the
  // time it was written.
  EXPECT_GT(MTime("single/b.txt"), 1700000000);
  ASSERT_FALSE(Tree("").err);
  EXPECT_EQ(MTime("out/sub/b.txt"), 1600000002);

  // The error names the copy that was read, because the same key may exist in a copy of another
  // day.
  f = RestoreFileFromLocalWithOptionsOn(nullptr, kJob, "", "1/none", "E:\\x", {});
  EXPECT_EQ(f.err.Message(),
            "\"1/none\" is not in " + CatalogueName(Jan(1)) +
                ", which describes the tree as it was at that point");
}

TEST_F(LocalRestoreTest, AnOldCopyWithoutDescriptorsNeedsTheAllowance) {
  const std::string copy = FullCopy(1);
  // Removes the column and the table that hold descriptors, which leaves both file rows without
  // one; hence the count of 2 in the refusal below.
  Cli(vols_.Host("E", "job/catalog/" + CatalogueName(Jan(1))),
      "ALTER TABLE files DROP COLUMN sd; DROP TABLE descriptors;");
  EXPECT_EQ(Tree("").err.Message(),
            "refusing to restore: 2 selected file(s) have no captured Windows security "
            "descriptor, so their owner and permissions cannot be restored; the first is "
            "\"1/a.txt\". Restore with -allow-missing-acl to write them with inherited "
            "permissions and report each one");
  LocalOutcome f = RestoreFileFromLocalWithOptionsOn(nullptr, kJob, "", "1/a.txt", "E:\\a", {});
  EXPECT_TRUE(f.err.Message().starts_with("refusing to restore \"1/a.txt\": the catalogue holds "
                                          "no Windows security descriptor"));
  // The refusal comes before the output is created, so no empty or partial file appears.
  EXPECT_FALSE(std::filesystem::exists(vols_.Host("E", "a")));
  f = RestoreFileFromLocalWithOptionsOn(nullptr, kJob, "", "1/a.txt", "E:\\a",
                                        {.AllowMissingACL = true, .Log = nullptr});
  ASSERT_FALSE(f.err) << f.err.Message();
  EXPECT_TRUE(f.result.ACLMissing);
  EXPECT_EQ(ReadText(vols_.Host("E", "a")), "alpha");
}

TEST_F(LocalRestoreTest, EveryDestinationAccessRunsInsideTheSession) {
  FullCopy(1);
  // depth is above zero while In runs a body. Each hook calls note, which adds one to outside when
  // depth is zero, so a single access out of session shows at the end.
  int depth = 0, calls = 0, outside = 0;
  Error refuse;
  auto note = [&] {
    ++calls;
    outside += depth < 1;
  };
  Dest d;
  // With refuse set, the body is not run at all, which is why the later part can expect zero calls
  // and no output.
  d.In = [&](const DestOp& fn) -> Error {
    if (refuse) return refuse;
    ++depth;
    Error err = fn();
    --depth;
    return err;
  };
  // The hooks pass null on to the plain helpers, so the files behave as in the other tests and
  // only the counting is added.
  d.OpenFile = [&](const std::string& name, int flag, uint32_t perm) {
    note();
    return openFile(nullptr, name, flag, perm);
  };
  d.Stat = [&](const std::string& name) {
    note();
    return stat(nullptr, name);
  };
  d.Lstat = [&](const std::string& name) {
    note();
    return lstatPath(nullptr, name);
  };
  d.ReadDir = [&](const std::string& name) {
    note();
    return readDir(nullptr, name);
  };
  LocalOutcome f = RestoreFileFromLocalWithOptionsOn(&d, kJob, "", "1/a.txt", "E:\\f\\a", {});
  ASSERT_FALSE(f.err) << f.err.Message();
  LocalTreeOutcome t = RestoreTreeFromLocalOn(&d, kJob, "", "E:\\t", {});
  ASSERT_FALSE(t.err) << t.err.Message();
  Result<LocalListing> l = ListLocalOn(&d, kJob, "", nullptr);
  ASSERT_TRUE(l) << l.error().Message();
  // Totals and Close run after the session has ended, so they must not go through the hooks, or
  // outside would rise.
  EXPECT_EQ(l->cat.Totals().value().files, 2);
  EXPECT_FALSE(l->cat.Close());
  // Without this lower bound, outside == 0 would also hold if the operations bypassed the hooks.
  EXPECT_GT(calls, 6);
  EXPECT_EQ(outside, 0);

  refuse = Error::New("logon failure");
  calls = 0;
  // The body never ran and so reported no error of its own; the session's error must come back
  // recognisable by Is, not just as similar text.
  EXPECT_TRUE(Is(RestoreFileFromLocalWithOptionsOn(&d, kJob, "", "1/a.txt", "E:\\g", {}).err,
                 refuse));
  EXPECT_TRUE(Is(RestoreTreeFromLocalOn(&d, kJob, "", "E:\\h", {}).err, refuse));
  EXPECT_TRUE(Is(ListLocalOn(&d, kJob, "", nullptr).error(), refuse));
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(std::filesystem::exists(vols_.Host("E", "g")));
  EXPECT_FALSE(std::filesystem::exists(vols_.Host("E", "h")));
}

}  // namespace
}  // namespace vellbrim::dirbackup
