/*
 * Runs whole repacks over a job built by the fixture and judges them from outside: the files on
 * the host, the returned stats, the progress calls and the log text. The tests cover a normal
 * publish in both pack formats, seal sizes at the edges of the layout together with unusual
 * catalogues, and exits that must leave no new folder. Each test calls Make first to build the
 * source, then adds restore points where it needs them, and passes options from Opt to RepackPack.
 * An output folder must be gone before the next run, because a repack refuses a taken name.
 */
#include "dirbackup/repack_run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "dirbackup/packformat.h"
#include "dirbackup/repack_fixture_test.h"
#include "dirbackup/space.h"

namespace vellbrim::dirbackup {
namespace {

namespace fs = std::filesystem;
constexpr int64_t kBuildSeal = 128 * 1024;
// Differs from the seal the source is built with, so the run has to cut the pack anew and does not
// stop as already laid out.
constexpr int64_t kSeal = 200 * 1024;

class RepackRunTest : public ::testing::Test, public RepackFixture {};

TEST_F(RepackRunTest, PublishesACheckedCopyWithItsCatalogues) {
  for (int format : {PackFormatV1, PackFormatV2}) {
    SCOPED_TRACE(format);
    // The second format starts from an empty folder; the set published in the first pass would
    // otherwise still hold the output name.
    fs::remove_all(Host("w"));
    progress_.clear();
    Make(format, kBuildSeal);
    RestorePoint(kRestorePoint1);
    RestorePoint(kRestorePoint2);
    // An older restore point with scrub bookkeeping the rewrite forgets.
    Cli(JobHost() + "/catalog/" + kRestorePoint1,
        "UPDATE pack_segments SET scrubbed_at = 5; INSERT INTO segment_scrub VALUES (1, 1, 1, 1)");
    LogCapture log;
    RepackOutcome out = RepackPack(Opt(kSeal));
    ExpectPublished(out, {kRestorePoint1, kRestorePoint2});
    EXPECT_EQ(out.stats.Catalogues, 2);
    EXPECT_EQ(out.stats.WorkingCopy, "working\\tree.db");
    EXPECT_EQ(out.stats.Copied, total_);
    EXPECT_TRUE(out.stats.Verified);
    // The plan's figure for the working catalogue must equal the size of the copy actually
    // published, not merely bound it.
    EXPECT_EQ(out.stats.Plan.WorkingCatalogueBytes,
              static_cast<int64_t>(fs::file_size(OutHost() + "/working/tree.db")));
    // Progress: a copy per new file, a verify per non-empty one, a catalogue
    // per restore point.
    std::string phases;
    // Phases are cut to three letters, so two segments with a non-empty tail and two restore
    // points read as cop cop cop ver ver ver cat cat.
    for (const RepackProgress& p : progress_) phases += p.Phase.substr(0, 3) + " ";
    const int files = out.stats.Plan.Segments + 1;
    std::string want;
    for (int i = 0; i < files; ++i) want += "cop ";
    // An empty tail is created and so has its copy step, but the read-back skips it, which leaves
    // one verify fewer.
    for (int i = 0; i < files - (out.stats.Plan.TailBytes == 0 ? 1 : 0); ++i) want += "ver ";
    want += "cat cat ";
    EXPECT_EQ(phases, want);
    EXPECT_EQ(progress_.back().File, kRestorePoint2);
    const std::string text = log.Text();
    for (const char* msg :
         {"msg=\"repacking the pack into a new set\"", "msg=\"the staged set was read back and verified\"",
          "msg=\"copied a restore point into the new set\" catalogue=tree-20260105T031500Z.db",
          "catalogue=tree-20260106T031500Z.partial.db bytes=",
          "msg=\"wrote the working catalogue snapshot into the new set\" path=working\\tree.db",
          "msg=\"published the repacked set\" out=C:\\w\\new"}) {
      EXPECT_NE(text.find(msg), std::string::npos) << msg << "\n" << text;
    }
    EXPECT_NE(text.find("partial=true"), std::string::npos);
    // The lock is gone with the run.
    EXPECT_FALSE(fs::exists(WorkingHost() + ".lock"));
  }
}

TEST_F(RepackRunTest, EdgeLayoutsAndCatalogueShapes) {
  Make(PackFormatV2, kBuildSeal);
  // A restore point from before segment tables, and one with no files rows
  // to restore through.
  RestorePoint(kRestorePoint1);
  Cli(JobHost() + "/catalog/" + kRestorePoint1, "DROP TABLE pack_segments; DROP TABLE segment_scrub");
  RestorePoint(kRestorePoint2);
  Cli(JobHost() + "/catalog/" + kRestorePoint2, "UPDATE files SET size = 0");
  // A seal of total_ gives one segment and an empty tail, and total_ + 1 gives no segment at all.
  // A third gives three segments and a tail of at most 2 bytes: 300001 bytes at a seal of 100000
  // leave 1.
  for (int64_t seal : {total_, total_ + 1, total_ / 3}) {
    SCOPED_TRACE(seal);
    fs::remove_all(OutHost());
    RepackOutcome out = RepackPack(Opt(seal));
    ASSERT_FALSE(out.err) << out.err.Message();
    EXPECT_TRUE(out.stats.Published);
    // Segments in name order followed by the tail must hash to the source's digest. The error
    // output of ls is dropped because the largest seal leaves no segment to list.
    EXPECT_EQ(Shell("cd '" + OutHost() + "' && cat $(ls tree-0*.pack 2>/dev/null) tree.pack | sha256sum"),
              source_hash_);
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(OutHost() + "/tree.pack")), total_ % seal);
    // The rewrite must not add a segment table to a restore point that never had one.
    EXPECT_EQ(Cli(OutHost() + "/catalog/" + kRestorePoint1,
                  "SELECT COUNT(*) FROM sqlite_master WHERE name = 'pack_segments'"),
              "0\n");
  }
  // Without restore points: no catalog folder, no catalogue progress, the
  // working catalogue still travels.
  fs::remove_all(JobHost() + "/catalog");
  // The last pass of the loop left its output in place, and publishing would be refused.
  fs::remove_all(OutHost());
  progress_.clear();
  RepackOutcome out = RepackPack(Opt(kSeal));
  ExpectPublished(out, {});
  EXPECT_FALSE(fs::exists(OutHost() + "/catalog"));
  EXPECT_EQ(out.stats.Catalogues, 0);
  for (const RepackProgress& p : progress_) EXPECT_NE(p.Phase, "catalogue");
}

TEST_F(RepackRunTest, RefusalsCreateNothing) {
  // With one segment and a shorter tail, a seal equal to that segment's length yields the same
  // cut. For example, 130 KiB sealed and 50 KiB of tail are what 180 KiB gives at a seal of 130
  // KiB.
  Make(PackFormatV2, kBuildSeal);
  // The build sealed one segment longer than its tail: that is the layout
  // at a seal of its length.
  const int64_t sealed = static_cast<int64_t>(fs::file_size(JobHost() + "/" + SegmentName(1)));
  ASSERT_FALSE(fs::exists(JobHost() + "/" + SegmentName(2)));
  ASSERT_LT(static_cast<int64_t>(fs::file_size(JobHost() + "/tree.pack")), sealed);
  const std::string laid = "the pack already has the requested layout, so there is nothing to do";
  struct Case {
    std::string name;
    std::function<void(RepackOptions&)> set;
    std::string err;  // "" for success
    std::string log{};
  };
  std::vector<Case> cases = {
      {"plan only", [](RepackOptions& o) { o.PlanOnly = true; }, ""},
      {"laid out", [&](RepackOptions& o) { o.SealBytes = sealed; }, "", laid},
      {"cancelled",
       [](RepackOptions& o) {
         // Cancelled before the run starts, so the check ahead of the staging folder is the one
         // that answers.
         auto [ctx, cancel] = WithCancel(Context::Background());
         cancel({});
         o.Ctx = ctx;
       },
       "the pack repack was cancelled: context canceled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RepackOptions o = Opt(kSeal);
    c.set(o);
    LogCapture log;
    RepackOutcome out = RepackPack(o);
    EXPECT_EQ(out.err.Message(), c.err);
    if (out.err) {
      EXPECT_TRUE(Is(out.err, ErrRepackCancelled));
      // The context's text appears in the message, yet the error must match only the repack's own
      // sentinel.
      EXPECT_FALSE(Is(out.err, ErrCanceled));
    }
    // Holds in each case, the cancelled one included, because run fills this field before its
    // first exit.
    EXPECT_EQ(out.stats.WorkingCopy, "working\\tree.db");
    EXPECT_FALSE(out.stats.Published);
    // Neither an output folder nor a staging folder may have appeared beside the job and the
    // source.
    EXPECT_EQ(Beside(), "job src ");
    if (!c.log.empty()) {
      EXPECT_NE(log.Text().find(c.log), std::string::npos);
    }
  }
  {
    Swap<FreeSpaceFunc> tight(freeSpace, FreeOf(1000));
    RepackOutcome out = RepackPack(Opt(kSeal));
    // The refusal comes from run, so the plan is already in the stats and its figures can be used
    // to build the expected text.
    EXPECT_EQ(out.err.Message(),
              fmt::format("a repack needs a whole second set ({} of pack plus {} of catalogues, {} "
                          "with the 10% / 10 GiB headroom) and only 1000 B is free on C:\\w: nothing "
                          "was created",
                          HumanBytes(total_), HumanBytes(out.stats.Plan.WorkingCatalogueBytes),
                          HumanBytes(out.stats.Plan.RequiredBytes)));
    EXPECT_EQ(Beside(), "job src ");
  }
  {
    // Every staging name taken: the pid and the clock fixed.
    Swap<std::function<int()>> pid(repackPid, [] { return 42; });
    RepackOptions o = Opt(kSeal);
    // With the clock held at 7 ns and the pid at 42, every attempt forms the name
    // new.incomplete-42-7, which is created beforehand. All tries collide, and the message carries
    // the error of the last one.
    o.Now = [] { return Clock::time_point(std::chrono::nanoseconds(7)); };
    fs::create_directory(Host("w/new.incomplete-42-7"));
    RepackOutcome out = RepackPack(o);
    EXPECT_EQ(out.err.Message(),
              "could not create a staging directory beside C:\\w\\new: mkdir C:\\w\\new.incomplete-42-7: File exists");
    // The folder that was in the way belongs to someone else as far as the run knows, so it must
    // still be there afterwards.
    EXPECT_EQ(Beside(), "job new.incomplete-42-7 src ");
  }
}

}  // namespace
}  // namespace vellbrim::dirbackup
