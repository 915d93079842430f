// Splits and scrubs killed at each durable step (the first, a middle and
// the last time the crash child reaches it). After a split's kill every
// byte of the pack is still in the tail or in a recorded segment at its
// place, and the next call finishes the split; after a scrub's kill the
// pack and its rows are untouched and the next scrub resumes where the
// last note says.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>

#include "dirbackup/appender.h"
#include "dirbackup/fixture_test.h"
#include "dirbackup/maint_fixture_test.h"
#include "dirbackup/packformat.h"
#include "dirbackup/scrub.h"
#include "dirbackup/split.h"
#include "testing/support/child.h"
#include "testing/support/temp_dir.h"

namespace vellbrim::dirbackup {
namespace {

using testsupport::ReadText;

// The random half of a 16-file tree is 8 x 256 KiB = 2 MiB that compression can't shrink, so this
// size gives at least four segments in either format.
constexpr int64_t kSeal = 512 * 1024;

// Names the k-th time the child reaches point, counted from 1.
struct Kill {
  std::string point;
  int k = 1;
  // A kill that comes first, leaving what the recovery finishes.
  std::string after{};
};

class MaintCrashTest : public ::testing::Test {
 protected:
  // Runs the crash child on job; its exit status. Its standard output goes
  // to out.
  testsupport::ExitStatus RunChild(const std::string& job, const std::string& mode,
                                   int64_t a, int64_t b, const Kill& kill,
                                   const std::string& out) {
    Result<std::unique_ptr<testsupport::Child>> c = testsupport::Child::Start(
        {.program = VB_DIRBACKUP_CRASH_EXE,
         .args = {job, mode, std::to_string(a), std::to_string(b), kill.point,
                  std::to_string(kill.k), "0"},
         .stdout_file = out,
         .stderr_file = out + ".err"});
    // A child that doesn't start, or that Wait gives no status for within 60 seconds, yields a
    // default ExitStatus; the callers' asserts on code or signal are what judge the run.
    if (!c) return {};
    return (*c)->Wait(std::chrono::seconds(60)).value_or(testsupport::ExitStatus{});
  }

  // Every point a run through reaches, each at its first, middle and last
  // occurrence.
  std::vector<Kill> Kills(const std::string& from, const std::string& mode, int64_t a,
                          int64_t b) {
    // The counting run changes the job it works on, so it gets its own copy and from stays as the
    // starting state for the kills.
    const std::string job = Fresh(from, "count");
    const std::string out = tmp_.path() + "/count.txt";
    EXPECT_EQ(RunChild(job, mode, a, b, {"count", 1}, out).code, 0) << ReadText(out + ".err");
    std::vector<Kill> kills;
    std::istringstream in(ReadText(out));
    std::string point;
    int n = 0;
    // The child prints each point with the number of times it was reached, as "point n".
    while (in >> point >> n) {
      // The set drops repeats: n = 1 gives {1}, n = 2 gives {1, 2} and n = 5 gives {1, 3, 5}.
      for (int k : std::set<int>{1, (n + 1) / 2, n}) kills.push_back({point, k});
    }
    return kills;
  }

  // A copy of the job folder from.
  std::string Fresh(const std::string& from, const std::string& name) {
    const std::string job = tmp_.path() + "/" + name;
    // Names are reused from kill to kill, so what the last one left has to go first or it would
    // mix with the new copy.
    std::filesystem::remove_all(job);
    std::filesystem::copy(from, job, std::filesystem::copy_options::recursive);
    return job;
  }

  testsupport::TempDir tmp_;
};

TEST_F(MaintCrashTest, SplitKilledAtEachStepLosesNoByteAndFinishesOnTheNextCall) {
  Swap<int64_t> min_seal(MinSealBytes, kSeal);
  // Reports 2^50 free bytes, so that the outcome of the split in this process doesn't depend on
  // the test machine's disk.
  Swap<FreeSpaceFunc> space(splitFreeSpace, [](const std::string&) -> Result<FreeBytes> {
    return FreeBytes{uint64_t{1} << 50, "J:\\"};
  });
  for (int format : {PackFormatV1, PackFormatV2}) {
    SCOPED_TRACE(format);
    const bool hook = format == PackFormatV2;
    MaintPack p(tmp_.path() + "/tree" + std::to_string(format));
    p.Tree(16, 256 * 1024);
    // A seal size of 2^40 bytes is far above the tree's size, so the build seals nothing and
    // tree.pack alone is the whole pack that later checks compare with.
    ASSERT_FALSE(p.Build(format, int64_t{1} << 40));
    const std::string whole = ReadText(p.Pack());
    const int64_t total = static_cast<int64_t>(whole.size());
    // Rounds up, since a remainder needs a segment of its own.
    const int n = static_cast<int>((total + kSeal - 1) / kSeal);
    ASSERT_GE(n, 4);
    // Segment k's bytes in the pack.
    auto range = [&](int k) {
      // Cuts are counted back from the end, which makes segment 1 the odd-sized one. With
      // 2,100,000 bytes and 524,288 per segment, n is 5, segment 1 is the first 2,848 bytes and
      // segment 5 ends at the last byte. Taking pieces off the end is what keeps the remaining
      // tail a prefix of the pack.
      const int64_t end = total - int64_t{n - k} * kSeal;
      const int64_t begin = k == 1 ? 0 : end - kSeal;
      return whole.substr(begin, end - begin);
    };
    std::vector<Kill> kills = Kills(p.Job(), "split", kSeal, hook ? 1 : 0);
    // Exact for both formats, although their segment counts may differ: a point reached once adds
    // one kill and one reached three times or more adds three. A durable step added to the split
    // or removed from it changes this number.
    ASSERT_EQ(kills.size(), 24u);
    // Recovery steps need a half-done split to work on, so these pairs take two kills: the first
    // child stops at the left point, and the second dies at the right one while repairing that.
    // With them each format runs 31 kills.
    for (const auto& [after, point] : std::vector<std::pair<std::string, std::string>>{
             {"split-segment-flushed", "split-recovery-removed"},
             {"split-segment-recorded", "split-recovery-truncated"},
             {"split-head-recorded", "split-recovery-renamed"},
             {"split-head-recorded", "split-recovery-tail-created"},
             {"split-head-renamed", "split-recovery-tail-created"},
             {"split-head-renamed", "split-recovery-cleared"},
             {"split-new-tail", "split-recovery-cleared"},
         }) {
      kills.push_back({point, 1, after});
    }
    for (const Kill& kill : kills) {
      SCOPED_TRACE(kill.after + " " + kill.point + " " + std::to_string(kill.k));
      const std::string job = Fresh(p.Job(), "split");
      const std::string out = tmp_.path() + "/split.txt";
      if (!kill.after.empty()) {
        // Both children run on the same copy; a fresh one in between would wipe the state the
        // second has to recover.
        testsupport::ExitStatus first =
            RunChild(job, "split", kSeal, hook ? 1 : 0, {kill.after, 1}, out);
        ASSERT_EQ(first.signal, SIGKILL) << ReadText(out + ".err");
      }
      testsupport::ExitStatus st = RunChild(job, "split", kSeal, hook ? 1 : 0, kill, out);
      // Without this a child that never reached the point would finish normally, and the checks
      // below would prove nothing about a kill.
      ASSERT_EQ(st.signal, SIGKILL) << ReadText(out + ".err");
      // What the kill left: the tail is a prefix of the pack and every
      // recorded segment with its file holds its own range.
      if (std::filesystem::exists(job + "/tree.pack")) {
        const std::string tail = ReadText(job + "/tree.pack");
        EXPECT_EQ(tail, whole.substr(0, tail.size()));
      }
      std::istringstream rows(Cli(job + "/tree.db", "SELECT idx FROM pack_segments"));
      for (int k = 0; rows >> k;) {
        const std::string seg = job + "/" + SegmentName(k);
        // A segment can be recorded before its file is in place. Such a row is passed over here,
        // but the finished split below must have every file.
        if (std::filesystem::exists(seg)) {
          EXPECT_EQ(ReadText(seg), range(k)) << k;
        }
      }
      // Gets default options, not kSeal, and still has to arrive at the same n segments with the
      // same ranges.
      SplitOutcome again = SplitPack(job + "/tree.pack", job + "/tree.db", SplitOptions{});
      ASSERT_FALSE(again.err) << again.err.Message();
      EXPECT_EQ(again.stats.Segments, n);
      std::string want_rows;
      for (int k = 1; k <= n; ++k) {
        EXPECT_EQ(ReadText(job + "/" + SegmentName(k)), range(k)) << k;
        want_rows += std::to_string(k) + "|" + std::to_string(range(k).size()) + "\n";
      }
      // When the split is done every byte is in a segment, and an empty tail stands ready for the
      // next append.
      EXPECT_EQ(ReadText(job + "/tree.pack"), "");
      EXPECT_EQ(Cli(job + "/tree.db", "SELECT idx, length FROM pack_segments ORDER BY idx"),
                want_rows);
      // Two empty lines are two rows with empty values: the split's notes are blanked, not
      // deleted.
      EXPECT_EQ(Cli(job + "/tree.db",
                    "SELECT value FROM meta WHERE key LIKE 'pack_split%' ORDER BY key"),
                "\n\n");
    }
    // One of the finished splits restores every file.
    std::filesystem::remove_all(p.Job());
    // ExpectRestores reads through p's own paths, so the last finished copy has to take the place
    // of the original job folder.
    std::filesystem::rename(tmp_.path() + "/split", p.Job());
    p.ExpectRestores();
  }
}

TEST_F(MaintCrashTest, ScrubKilledAtEachStepChangesNothingAndResumes) {
  Swap<int64_t> min_seal(MinSealBytes, kSeal);
  for (int format : {PackFormatV1, PackFormatV2}) {
    SCOPED_TRACE(format);
    MaintPack p(tmp_.path() + "/tree" + std::to_string(format));
    p.Tree(16, 256 * 1024);
    ASSERT_FALSE(p.Build(format, kSeal));
    // Both queries are ordered, so equal tables give equal text and one string compare covers all
    // the columns.
    const std::string rows_sql =
        "SELECT path, size, archive_offset, archive_length, sha256 FROM files ORDER BY path;"
        "SELECT id, hex(sha256), raw_len, offset, stored_len, codec FROM blocks ORDER BY id;";
    const std::string rows = Cli(p.Catalogue(), rows_sql);
    const std::string pack = p.PackHash();
    // A quarter of a full segment, so the scrub passes several ranges, and so several places to be
    // killed, inside one segment.
    const int64_t range = 128 * 1024;
    const std::vector<Kill> kills = Kills(p.Job(), "scrub", range, int64_t{1} << 40);
    ASSERT_GE(kills.size(), 4u);
    for (const Kill& kill : kills) {
      SCOPED_TRACE(kill.point + " " + std::to_string(kill.k));
      const std::string job = Fresh(p.Job(), "scrub");
      const std::string out = tmp_.path() + "/scrub.txt";
      testsupport::ExitStatus st = RunChild(job, "scrub", range, int64_t{1} << 40, kill, out);
      ASSERT_EQ(st.signal, SIGKILL) << ReadText(out + ".err");
      EXPECT_EQ(Cli(job + "/tree.db", rows_sql), rows);
      EXPECT_EQ(Cli(job + "/tree.db", "PRAGMA integrity_check"), "ok\n");
      // Six-digit names sort in number order, so this joins segments and tail in pack order, the
      // same way PackHash does.
      EXPECT_EQ(Shell("cd '" + job + "' && cat $(ls tree-0*.pack) tree.pack | sha256sum"), pack);
      // Read before the next scrub, which may change these notes; the oldest note comes first.
      const std::string noted =
          Cli(job + "/tree.db", "SELECT idx, offset FROM segment_scrub ORDER BY updated_at");
      // The scrub in this process must use the same range size as the child had.
      Swap<int64_t> span(ScrubRangeBytes, range);
      Result<Catalog> cat = OpenCatalog(job + "/tree.db");
      ASSERT_TRUE(cat);
      LogCapture log;
      ScrubOutcome again = ScrubPack(job + "/tree.pack", *cat, ScrubOptions{});
      EXPECT_FALSE(again.err) << again.err.Message();
      EXPECT_TRUE(again.stats.Mismatches.empty());
      EXPECT_FALSE(cat->Close());
      // A kill before the first note leaves nothing to resume from, so there is no starting offset
      // to check.
      if (noted.empty()) continue;
      // The first segment scrubbed is the one noted, from its offset.
      const size_t bar = noted.find('|');
      // A note of "2|131072" has its bar at position 1 and becomes segment=tree-000002.pack
      // offset=131072.
      const std::string want = "msg=\"scrub starting\" segment=" +
                               SegmentName(std::stoi(noted.substr(0, bar))) + " offset=" +
                               noted.substr(bar + 1, noted.find('\n') - bar - 1);
      const std::string text = log.Text();
      const size_t first = text.find("msg=\"scrub starting\"");
      ASSERT_NE(first, std::string::npos);
      EXPECT_EQ(text.substr(first, want.size()), want);
      EXPECT_NE(text.find("resumed=true", first), std::string::npos);
    }
  }
}

// The sha256sum lines of the job's files and its working catalogue.
std::string SourceHashes(const std::string& dir) {
  // Changing into dir keeps the printed paths relative, so copies in different folders give equal
  // text; sort is needed because find promises no order.
  return Shell("cd '" + dir + "' && find job -type f | sort | xargs sha256sum && sha256sum tree.db");
}

// The new set holds the pack's bytes and intact catalogues.
void ExpectRepacked(const std::string& dir, const std::string& pack) {
  // Repacking moves the cuts between files, not the bytes, so the joined hash must equal that of
  // the source.
  EXPECT_EQ(Shell("cd '" + dir + "/job-new' && cat $(ls tree-0*.pack) tree.pack | sha256sum"), pack);
  for (const char* db : {"working/tree.db", "catalog/tree-20260105T031500Z.db"}) {
    EXPECT_EQ(Cli(dir + "/job-new/" + db, "PRAGMA integrity_check"), "ok\n") << db;
  }
}

TEST_F(MaintCrashTest, RepackKilledAtEachStepKeepsTheSourceAndARerunPublishes) {
  // Differs from the 128 KiB the source is built with, so the repack really has to cut anew.
  constexpr int64_t seal = 200 * 1024;
  const std::string from = tmp_.path() + "/tree";
  MaintPack p(from);
  p.Tree(10, 64 * 1024);
  ASSERT_FALSE(p.Build(PackFormatV2, 128 * 1024));
  const std::string pack = p.PackHash();
  // Here the working catalogue sits beside the job folder and the child is given their parent.
  // p.Catalogue() names nothing from here on.
  std::filesystem::rename(p.Catalogue(), from + "/tree.db");
  std::filesystem::create_directories(p.Job() + "/catalog");
  // VACUUM INTO writes a complete, consistent copy of the database, which serves as the job's
  // dated restore point.
  Cli(from + "/tree.db", "VACUUM INTO '" + p.Job() + "/catalog/tree-20260105T031500Z.db'");
  const std::string hashes = SourceHashes(from);
  const std::vector<Kill> kills = Kills(from, "repack", seal, 0);
  std::set<std::string> points;
  for (const Kill& k : kills) points.insert(k.point);
  // Pins the full set of steps, so a renamed or dropped crash point fails here and doesn't quietly
  // go untested.
  EXPECT_EQ(points, (std::set<std::string>{"repack-folders-flushed", "repack-locked",
                                           "repack-published", "repack-restore-point-staged",
                                           "repack-set-verified", "repack-stage-created",
                                           "repack-target-closed", "repack-working-staged"}));
  for (const Kill& kill : kills) {
    SCOPED_TRACE(kill.point + " " + std::to_string(kill.k));
    const std::string dir = Fresh(from, "repack");
    const std::string out = tmp_.path() + "/repack.txt";
    testsupport::ExitStatus st = RunChild(dir, "repack", seal, 0, kill, out);
    ASSERT_EQ(st.signal, SIGKILL) << ReadText(out + ".err");
    EXPECT_EQ(SourceHashes(dir), hashes);
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      const std::string n = e.path().filename().string();
      if (n.starts_with("job-new")) left.push_back(n);
    }
    // By this point the new set is in place, so it must be complete with no stage folder beside
    // it, and no rerun is needed.
    if (kill.point == "repack-published") {
      EXPECT_EQ(left, std::vector<std::string>{"job-new"});
      ExpectRepacked(dir, pack);
      continue;
    }
    // None is there if the kill came before the stage was created; a second would mean that
    // leftovers pile up.
    ASSERT_LE(left.size(), 1u);
    if (!left.empty()) {
      // job-new.incomplete-<pid>-<ns>
      const std::string rest = left[0].substr(std::min(left[0].size(), sizeof("job-new.incomplete-") - 1));
      const size_t dash = rest.find('-');
      // Accepts two non-empty numbers with one dash between them, such as "4121-17000", and
      // nothing more.
      EXPECT_TRUE(left[0].starts_with("job-new.incomplete-") && dash != std::string::npos && dash > 0 &&
                  dash + 1 < rest.size() &&
                  rest.find_first_not_of("0123456789-") == std::string::npos &&
                  rest.find('-', dash + 1) == std::string::npos)
          << left[0];
    }
    // The rerun takes the dead run's lock over and publishes.
    ASSERT_EQ(RunChild(dir, "repack", seal, 0, {"none", 1}, out).code, 0) << ReadText(out + ".err");
    ExpectRepacked(dir, pack);
    EXPECT_EQ(SourceHashes(dir), hashes);
  }
}

}  // namespace
}  // namespace vellbrim::dirbackup
