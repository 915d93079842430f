/*
 * Runs the preparation against sparse pack files and a real SQLite catalogue on the mapped volumes
 * C: and E:. A test usually lays out a pack with Pack, bends the catalogue with Sql or the files
 * with Sparse, and then compares the plan or the exact error text. Swap replaces globals such as
 * the free space functions, the minimum seal size and the crash hook for the length of a scope.
 * The last two tests need no fixture and check the space formula and the read-only open.
 */
#include "dirbackup/repack_plan.h"

#include <filesystem>
#include <fstream>
#include <limits>
#include <map>

#include <gtest/gtest.h>

#include "dirbackup/appender.h"
#include "dirbackup/catalog.h"
#include "dirbackup/fixture_test.h"
#include "platform/winpath.h"
#include "testing/support/child.h"

namespace vellbrim::dirbackup {
namespace {

namespace fs = std::filesystem;
constexpr int64_t GiB = int64_t{1} << 30;
constexpr int64_t MiB = int64_t{1} << 20;

// Reports the same n for whatever path is asked about and echoes that path as the place measured.
FreeSpaceFunc FreeOf(uint64_t n) {
  return [n](const std::string& p) -> Result<FreeBytes> { return FreeBytes{.free = n, .where = p}; };
}

// A job on C: with a sparse pack, its working catalogue under C:\data and
// free space that tests set.
class RepackPlanTest : public ::testing::Test {
 protected:
  // Both free space functions start at 1 PiB, so space is never the reason for a failure unless a
  // test swaps in less. An Error that tests true is a failure, hence EXPECT_FALSE on Close.
  RepackPlanTest()
      : vols_({"C:", "E:"}),
        free_(freeSpace, FreeOf(uint64_t{1} << 50)),
        scratchFree_(repackFreeSpace, FreeOf(uint64_t{1} << 50)) {
    fs::create_directories(Host("jobs/alpha/catalog"));
    fs::create_directories(Host("data"));
    fs::create_directories(vols_.Host("E", "tmp"));
    Result<Catalog> cat = OpenCatalog(Host("data/tree.db"));
    EXPECT_TRUE(cat) << cat.error().Message();
    if (cat) {
      EXPECT_FALSE(cat->Close());
    }
  }

  std::string Host(const std::string& rel) const { return vols_.Host("C", rel); }

  // Sparse segment files and tail; a row for each segment unless rows is false.
  void Pack(const std::vector<int64_t>& sealed, int64_t tail, bool rows = true) {
    // Segment numbers start at 1, in the file names and in the rows alike, while the vector starts
    // at 0.
    for (size_t i = 0; i < sealed.size(); ++i) {
      Sparse("jobs/alpha/" + SegmentName(static_cast<int>(i) + 1), sealed[i]);
    }
    Sparse("jobs/alpha/tree.pack", tail);
    if (!rows) return;
    Result<Catalog> cat = OpenCatalog(Host("data/tree.db"));
    // A failed ASSERT here leaves only this helper; the calling test goes on.
    ASSERT_TRUE(cat);
    for (size_t i = 0; i < sealed.size(); ++i) {
      ASSERT_FALSE(cat->recordSegment(static_cast<int>(i) + 1, sealed[i], Now()));
    }
    ASSERT_FALSE(cat->Close());
  }
  // Opening the stream creates the file or empties an existing one, and the resize then sets its
  // length without writing data. That is what makes packs of many GiB practical here.
  void Sparse(const std::string& rel, int64_t size) {
    std::ofstream(Host(rel), std::ios::binary);
    fs::resize_file(Host(rel), static_cast<uintmax_t>(size));
  }
  // The statement sits inside shell double quotes, so it may hold single quotes but no double
  // ones. The echo runs only if sqlite3 succeeds, which turns its exit status into text to
  // compare.
  void Sql(const std::string& sql) {
    EXPECT_EQ(Shell("sqlite3 '" + Host("data/tree.db") + "' \"" + sql + "\" && echo ok"), "ok\n");
  }

  // The output folder is a sibling of the job and the scratch folder is on another volume, so the
  // two space needs are measured apart.
  RepackOptions Opt(int64_t seal = 10 * GiB) const {
    RepackOptions o;
    o.JobDir = "C:\\jobs\\alpha";
    o.Catalogue = "C:\\data\\tree.db";
    o.OutDir = "C:\\jobs\\alpha-new";
    o.SealBytes = seal;
    o.ScratchDir = "E:\\tmp";
    return o;
  }
  // Gives an empty string when the plan succeeds, so a comparison with an expected message then
  // fails. Every call also checks that the lock file is gone, on success and on refusal.
  std::string PlanError(const RepackOptions& o) {
    Result<RepackPlan> p = RepackPlanOf(o);
    EXPECT_FALSE(fs::exists(Host("data/tree.db.lock")));
    return p ? "" : p.error().Message();
  }

  TestVolumes vols_;
  // The first stands in for the space where the new set goes, the second for the scratch folder.
  Swap<FreeSpaceFunc> free_;
  Swap<FreeSpaceFunc> scratchFree_;
};

TEST_F(RepackPlanTest, Layouts) {
  Swap<int64_t> minSeal(MinSealBytes, 1);
  struct Case {
    std::vector<int64_t> sealed;
    int64_t tail, seal;
    int segments;
    int64_t newTail;
    bool laidOut;
  };
  // 43 GiB at 10 is 4 segments and 3 left, just as it lies. At 8 it is 5 and 3: the tail matches
  // but the segments do not. A single file of 30 becomes 3 with no tail. 25 GiB with a short first
  // segment becomes 2 and a tail of 5.
  const std::vector<Case> cases = {
      {{10 * GiB, 10 * GiB, 10 * GiB, 10 * GiB}, 3 * GiB, 10 * GiB, 4, 3 * GiB, true},
      {{10 * GiB, 10 * GiB, 10 * GiB, 10 * GiB}, 3 * GiB, 8 * GiB, 5, 3 * GiB, false},
      {{}, 30 * GiB, 10 * GiB, 3, 0, false},
      {{5 * GiB, 10 * GiB, 10 * GiB}, 0, 10 * GiB, 2, 5 * GiB, false},
  };
  for (const Case& c : cases) {
    // Files and rows are both cleared between cases, since a segment left from the previous case
    // would be refused as unrecorded or as missing. The catalog folder goes too, and the plan has
    // to cope without it.
    fs::remove_all(Host("jobs/alpha"));
    fs::create_directories(Host("jobs/alpha"));
    Sql("DELETE FROM pack_segments");
    Pack(c.sealed, c.tail);
    Result<RepackPlan> p = RepackPlanOf(Opt(c.seal));
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(p->Segments, c.segments);
    EXPECT_EQ(p->TailBytes, c.newTail);
    EXPECT_EQ(p->SegmentBytes, c.segments * c.seal);
    EXPECT_EQ(p->AlreadyLaidOut, c.laidOut);
    EXPECT_EQ(p->Source.Monolithic, c.sealed.empty());
    EXPECT_EQ(p->PackPath, "C:\\jobs\\alpha\\tree.pack");
    EXPECT_FALSE(fs::exists(Host("jobs/alpha-new")));
  }
}

TEST_F(RepackPlanTest, SealClampAndSegmentLimit) {
  Pack({}, 1000000);
  // Asking for 0 selects the default of 10 GiB, and 100 MiB is raised to the minimum of 1 GiB.
  for (auto [asked, want] : std::vector<std::pair<int64_t, int64_t>>{{0, 10 * GiB}, {100 * MiB, GiB}}) {
    Result<RepackPlan> p = RepackPlanOf(Opt(asked));
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(p->SealBytes, want);
  }
  // With the usual minimum a 1 byte seal would be raised. Lowered to 1, it makes the 1000000 byte
  // pack need one segment more than names allow.
  Swap<int64_t> minSeal(MinSealBytes, 1);
  EXPECT_EQ(PlanError(Opt(1)),
            "a pack of 977 KiB at 1 B segments would need 1000000 segments, and a segment name "
            "holds at most 999999: choose a larger segment size");
}

TEST_F(RepackPlanTest, CatalogueRefusals) {
  Pack({}, GiB);
  Sql("INSERT INTO meta (key, value) VALUES ('pack_split_total', '123'), ('pack_split_seal', '45')");
  EXPECT_EQ(PlanError(Opt()),
            "a pack split is recorded as in progress against this pack (123 bytes at a 45 byte "
            "seal size): finish or abandon it with vellbrim pack-split before repacking");
  // A split length that does not parse is an error of its own and must not pass as no split.
  Sql("UPDATE meta SET value = 'abc' WHERE key = 'pack_split_total'");
  EXPECT_EQ(PlanError(Opt()),
            "the recorded split length \"abc\" is not a number: expected a decimal integer");
  // The split rows have to go before the marker is tried; otherwise it would not be clear which of
  // the two caused a refusal.
  Sql("DELETE FROM meta WHERE key LIKE 'pack_split_%'");
  Sql("INSERT INTO meta (key, value) VALUES ('build_incomplete', 'root 1')");
  EXPECT_EQ(PlanError(Opt()),
            "the pack was left by a build that did not finish (root 1), so there is no whole pack "
            "to repack: run the job again first");

  // A file that is not SQLite and a folder: the catalogue untouched.
  for (bool folder : {false, true}) {
    // The journal files go with the database, so nothing of the old one lies beside the file or
    // folder that takes its place.
    for (const char* f : {"data/tree.db", "data/tree.db-wal", "data/tree.db-shm"}) fs::remove_all(Host(f));
    if (folder) {
      fs::create_directories(Host("data/tree.db"));
    } else {
      std::ofstream(Host("data/tree.db")) << std::string(4096, 'x');
    }
    std::string err = PlanError(Opt());
    // Only the prefix is fixed, as the rest of the message comes from the layer below.
    EXPECT_TRUE(err.starts_with("open the working catalogue C:\\data\\tree.db: ")) << err;
    if (!folder) {
      // Deletes every x from the first 4096 bytes and counts what is left; 0 means the failed open
      // changed none of them.
      EXPECT_EQ(Shell("head -c 4096 '" + Host("data/tree.db") + "' | tr -d x | wc -c"), "0\n");
      EXPECT_FALSE(fs::exists(Host("data/tree.db-wal")));
    }
  }
}

// One catalogue and one pack go through a chain of mismatches, each undone before the next so that
// a single cause is left for every message.
TEST_F(RepackPlanTest, SegmentRowsAgainstFiles) {
  Swap<int64_t> minSeal(MinSealBytes, 1);
  const std::string folder = platform::AbsoluteFolder("C:\\jobs\\alpha\\tree.pack");
  Pack({GiB, GiB}, 5);
  // The rows now read 1 and 3, so the check stops at the second, before it looks for any file.
  Sql("UPDATE pack_segments SET idx = 3 WHERE idx = 2");
  EXPECT_EQ(PlanError(Opt(GiB)),
            "the catalogue records sealed segments out of sequence (tree-000003.pack where "
            "tree-000002.pack was due): the rows and the files under those offsets disagree, so "
            "the pack is refused");
  Sql("UPDATE pack_segments SET idx = 2 WHERE idx = 3");
  Sql("UPDATE pack_segments SET length = 7 WHERE idx = 2");
  EXPECT_EQ(PlanError(Opt(GiB)),
            "sealed segment tree-000002.pack is 1073741824 bytes and the catalogue records 7: the "
            "bytes below those offsets are not the ones it describes, so the pack is refused");
  Sql("UPDATE pack_segments SET length = 1073741824 WHERE idx = 2");
  // A row without a file; further down, a third file without a row tests the opposite direction.
  Sql("INSERT INTO pack_segments (idx, length, sealed_at, scrubbed_at) VALUES (3, 9, 0, 0)");
  EXPECT_EQ(PlanError(Opt(GiB)),
            "the catalogue records sealed segment tree-000003.pack of 9 bytes and that file is not "
            "in " + folder + ": the seal was recorded but not finished, so run the job once to "
            "complete it before repacking");
  Sql("DELETE FROM pack_segments WHERE idx = 3");
  Sparse("jobs/alpha/tree-000003.pack", GiB);
  EXPECT_EQ(PlanError(Opt(GiB)),
            "sealed segment tree-000003.pack is in " + folder + " and the working catalogue "
            "records only 2 sealed segment(s): a repack would adopt those bytes as pack data, so "
            "the pack is refused \xE2\x80\x94 run the job once, or remove the unrecorded segment "
            "if you know it is not this job's");
  fs::remove(Host("jobs/alpha/tree-000003.pack"));
  Sparse("jobs/alpha/tree.pack", 0);
  fs::resize_file(Host("jobs/alpha/tree-000001.pack"), 0);
  fs::resize_file(Host("jobs/alpha/tree-000002.pack"), 0);
  // The rows must follow the files down to 0, or the length mismatch would be reported first. With
  // both at 0 the segment check passes and the empty total is what gets refused.
  Sql("UPDATE pack_segments SET length = 0");
  EXPECT_EQ(PlanError(Opt(GiB)),
            "the pack C:\\jobs\\alpha\\tree.pack holds no bytes, so there is nothing to repack");
  fs::remove(Host("jobs/alpha/tree-000001.pack"));
  fs::remove(Host("jobs/alpha/tree-000002.pack"));
  fs::remove(Host("jobs/alpha/tree.pack"));
  EXPECT_EQ(PlanError(Opt(GiB)),
            "C:\\jobs\\alpha holds no tree.pack, so there is no pack to repack");
  // An empty one-file pack fails at the pack-set open, around its own text.
  Sql("DELETE FROM pack_segments");
  // The file exists this time, so the message is not the one for a missing tree.pack.
  Sparse("jobs/alpha/tree.pack", 0);
  std::string err = PlanError(Opt(GiB));
  EXPECT_TRUE(err.starts_with("C:\\jobs\\alpha: ") && err.find("holds nothing") != std::string::npos)
      << err;
}

// Ten entries go into the folder and two count as restore points. The other eight are ignored: an
// empty journal, a -shm file, a date that does not exist, an upper-case name, a text file, a
// folder, a pipe and a link.
TEST_F(RepackPlanTest, RestorePoints) {
  Pack({}, GiB);
  const std::string cat = "jobs/alpha/catalog/";
  Sparse(cat + "tree-20260101T000000Z.db", 3 * MiB);
  Sparse(cat + "tree-20260102T000000Z.db", 2 * MiB);
  Sparse(cat + "tree-20260102T000000Z.db-wal", 0);
  Sparse(cat + "tree-20260102T000000Z.db-shm", 100);
  Sparse(cat + "tree-20260230T000000Z.db", 1);
  Sparse(cat + "TREE-20260103T000000Z.DB", 1);
  Sparse(cat + "notes.txt", 1);
  fs::create_directories(Host(cat + "tree-20260104T000000Z.db"));
  ASSERT_EQ(::mkfifo(Host(cat + "tree-20260105T000000Z.db").c_str(), 0644), 0);
  ASSERT_EQ(::symlink(Host("data/tree.db").c_str(), Host(cat + "tree-20260106T000000Z.db").c_str()), 0);
  Result<RepackPlan> p = RepackPlanOf(Opt());
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_EQ(p->Catalogues.size(), 2u);
  EXPECT_EQ(p->Catalogues[0].Name, "tree-20260101T000000Z.db");
  EXPECT_EQ(p->Catalogues[1].Bytes, 2 * MiB);
  EXPECT_EQ(p->CatalogueBytes, 5 * MiB);
  EXPECT_EQ(p->Ignored.size(), 8u);

  // The same journal with 8 bytes in it is no longer ignored and refuses the whole plan.
  Sparse(cat + "tree-20260102T000000Z.db-wal", 8);
  EXPECT_EQ(PlanError(Opt()),
            "the restore points in C:\\jobs\\alpha\\catalog include tree-20260102T000000Z.db-wal "
            "(8 bytes), which is a SQLite journal holding rows that the copy beside it does not: "
            "that copy is mid-write or was left half-written, so it is refused rather than copied "
            "as a restore point");

  // A missing folder is only logged, and the plan comes out with no restore points.
  fs::remove_all(Host("jobs/alpha/catalog"));
  LogCapture log;
  p = RepackPlanOf(Opt());
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_TRUE(p->Catalogues.empty());
  EXPECT_NE(log.Text().find("the job directory holds no catalogue folder"), std::string::npos);
  EXPECT_NE(log.Text().find("repack plan"), std::string::npos);
}

TEST_F(RepackPlanTest, Space) {
  Pack({}, 30 * GiB);
  {
    // A 30 GiB pack against 1 GiB free still gives a plan. The inner scope ends this swap, so the
    // second half is short of scratch space alone.
    Swap<FreeSpaceFunc> tight(freeSpace, FreeOf(GiB));
    Result<RepackPlan> p = RepackPlanOf(Opt());
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_FALSE(p->Fits);
    EXPECT_EQ(p->FreeBytes, uint64_t(GiB));
  }
  Swap<FreeSpaceFunc> tight(repackFreeSpace, FreeOf(GiB));
  EXPECT_EQ(PlanError(Opt()),
            "the snapshot directory E:\\tmp needs 10 GiB for the catalogue snapshots this repack "
            "takes and only 1.0 GiB is free: nothing was created");
}

// Names, sizes and times of a host folder's entries. A "-shm" and an empty
// "-wal" are left out: SQLite makes both for a read-only connection to a
// database in WAL mode.
std::map<std::string, std::string> Listing(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // lstat describes a link itself rather than its target. The time is kept to the nanosecond, so
    // a rewrite that leaves the size alone still shows.
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    if (name.ends_with("-shm") || (name.ends_with("-wal") && st.st_size == 0)) continue;
    out[name] = std::to_string(st.st_size) + "@" + std::to_string(st.st_mtim.tv_sec) + "." +
                std::to_string(st.st_mtim.tv_nsec);
  }
  return out;
}

TEST_F(RepackPlanTest, ReadsNothingWritesNothingAndHoldsTheLock) {
  Swap<int64_t> minSeal(MinSealBytes, 1);
  Pack({4 * MiB, 4 * MiB}, 3 * MiB);
  Sparse("jobs/alpha/catalog/tree-20260101T000000Z.db", MiB);
  // Listing the parent as well records the times of the folders in it, so a file created and
  // removed again inside alpha would show. The data folder's own time is not among these, and it
  // does change when the lock file comes and goes.
  const std::vector<std::string> dirs = {Host("jobs/alpha"), Host("jobs"), Host("data"),
                                         Host("jobs/alpha/catalog")};
  std::vector<std::map<std::string, std::string>> before;
  for (const std::string& d : dirs) before.push_back(Listing(d));
  // Starts as true so that the test also fails if the hook is never reached.
  bool secondTaker = true;
  Swap<std::function<void(std::string_view)>> hook(crashPoint, [&](std::string_view p) {
    // Runs inside repackPrepare while the lock is held, so a second attempt on the same file must
    // fail. If it succeeds, the lock is handed back at once.
    if (p != "repack-locked") return;
    Result<UnlockFunc> again = takeLock(Host("data/tree.db.lock"));
    secondTaker = bool(again);
    if (again) (*again)();
  });
  Result<std::unique_ptr<repackState>> s = repackPrepare(Opt(4 * MiB));
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_FALSE(secondTaker);
  // The layout comes from lengths alone; no pack byte has been read by now.
  EXPECT_EQ((*s)->set->SealedBytesRead(), 0);
  EXPECT_EQ((*s)->set->TailBytesRead(), 0);
  // Two segments and the tail, with the tail last.
  ASSERT_EQ((*s)->sources.size(), 3u);
  EXPECT_EQ((*s)->sources[2].Name, "tree.pack");
  EXPECT_EQ((*s)->plan.Segments, 2);
  EXPECT_TRUE((*s)->plan.AlreadyLaidOut);
  (*s)->close();
  (*s)->close();
  EXPECT_FALSE(fs::exists(Host("data/tree.db.lock")));
  for (size_t i = 0; i < dirs.size(); ++i) EXPECT_EQ(Listing(dirs[i]), before[i]) << dirs[i];
}

// A process killed at the crash point cannot unlock, so its lock file stays on disk. The next plan
// must still get the lock and remove the file afterwards.
TEST_F(RepackPlanTest, KilledWhileHoldingTheLock) {
  fs::create_directories(Host("job"));
  Sparse("job/tree.pack", 5 * MiB);
  // The copied catalogue has no segment rows, which agrees with a pack that is a single file.
  fs::copy_file(Host("data/tree.db"), Host("tree.db"));
  const std::string hash = Shell("sha256sum < '" + Host("tree.db") + "'");
  RepackOptions o = Opt(2 * MiB);
  o.JobDir = "C:\\job";
  o.Catalogue = "C:\\tree.db";
  o.OutDir = "C:\\job-new";
  Swap<int64_t> minSeal(MinSealBytes, 1);
  Result<std::unique_ptr<testsupport::Child>> c = testsupport::Child::Start(
      {.program = VB_DIRBACKUP_CRASH_EXE,
       .args = {Host(""), "plan", std::to_string(2 * MiB), "0", "repack-locked", "1", "0"},
       .env = {}});
  ASSERT_TRUE(c) << c.error().Message();
  std::optional<testsupport::ExitStatus> st = (*c)->Wait(std::chrono::seconds(60));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_TRUE(fs::exists(Host("tree.db.lock")));
  Result<RepackPlan> p = RepackPlanOf(o);
  ASSERT_TRUE(p) << p.error().Message();
  // 5 MiB at 2 MiB is 2 full segments and a tail of 1 MiB.
  EXPECT_EQ(p->Segments, 2);
  EXPECT_EQ(p->TailBytes, MiB);
  EXPECT_FALSE(fs::exists(Host("tree.db.lock")));
  // The hash was taken before the kill, so it covers both the killed run and the one that
  // followed.
  EXPECT_EQ(Shell("sha256sum < '" + Host("tree.db") + "'"), hash);
}

TEST(RepackSpace, Formula) {
  const std::vector<RepackCatalogue> one = {{.Name = "a", .Bytes = 2 * GiB, .Partial = false}};
  RepackSpace s = repackSpaceFor(2 * GiB, one, 25 * GiB, false);
  EXPECT_EQ(s.RequiredBytes, 39 * GiB);
  EXPECT_EQ(s.ScratchNeed, 12 * GiB);
  // Scratch on the same volume raises the need from 39 to 41 GiB, not by the full 12 GiB of
  // scratch.
  EXPECT_EQ(repackSpaceFor(2 * GiB, one, 25 * GiB, true).RequiredBytes, 41 * GiB);
  EXPECT_EQ(repackSpaceFor(0, {}, 0, true).RequiredBytes, 0);
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Both sums would pass the largest 64-bit value and must stop there instead of wrapping to a
  // negative need.
  RepackSpace big = repackSpaceFor(kMax - 5, {{.Name = "b", .Bytes = kMax, .Partial = false}}, kMax, true);
  EXPECT_EQ(big.RequiredBytes, kMax);
  EXPECT_EQ(big.ScratchNeed, kMax);
}

TEST(RepackCatalogueRead, DsnAndReadOnlyOpen) {
  EXPECT_EQ(catalogueReadOnlyDSN("C:\\data\\tree.db"),
            "file:///C:/data/tree.db?mode=ro&_pragma=busy_timeout(10000)");
  // A bare # or ? would end the path part of the URI and a bare % would start an escape, so all
  // three are encoded, as is the space. The drive colon stays, and backslashes become slashes.
  EXPECT_EQ(catalogueReadOnlyDSN("C:\\a #b?c%\\t.db"),
            "file:///C:/a%20%23b%3Fc%25/t.db?mode=ro&_pragma=busy_timeout(10000)");
  testsupport::TempDir tmp;
  // The same characters in a real folder name show that the encoded form opens the intended file.
  const std::string dir = tmp.path() + "/a #b?c%";
  fs::create_directories(dir);
  Result<Catalog> made = OpenCatalog(dir + "/tree.db");
  ASSERT_TRUE(made);
  ASSERT_FALSE(made->Close());
  Result<std::unique_ptr<Db>> db = openCatalogueSnapshotSource(dir + "/tree.db");
  ASSERT_TRUE(db) << db.error().Message();
  // The insert must fail on this handle, while the read of the build marker below still works and
  // finds none set.
  Result<int64_t> w = (*db)->Exec("INSERT INTO meta (key, value) VALUES ('x', 'y')");
  EXPECT_FALSE(w);
  Result<BuildMarker> m = buildIncompleteDB(**db);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->set);
  EXPECT_FALSE((*db)->Close());
}

}  // namespace
}  // namespace vellbrim::dirbackup
