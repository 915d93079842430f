/*
 * Runs whole builds against real files on two mapped volumes and checks what they leave: the pack,
 * the catalogue's rows and meta keys, the lock file, the incomplete marker and the restore points.
 * The fixture keeps one open catalogue that the builds share, so the tests that repeat a build per
 * pack format call Fresh first to drop the state of the pass before. Failures are scripted by
 * swapping hooks such as freeSpace or openForReading for one scope. Contents are proved by
 * restoring from the pack and comparing with the sources. Builds get Windows paths, while direct
 * file checks go through vols_.Host.
 */
#include "dirbackup/build.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/log.h"
#include "dirbackup/appender.h"
#include "dirbackup/blockwriter.h"
#include "dirbackup/copies.h"
#include "dirbackup/fixture_test.h"
#include "dirbackup/packformat.h"
#include "dirbackup/packset.h"
#include "dirbackup/restore.h"
#include "dirbackup/rootpath.h"
#include "platform/winerror.h"
#include "testing/support/data.h"

namespace vellbrim::dirbackup {
namespace {

using testsupport::ReadText;

// Matches may overlap, because the search resumes one character after each hit: "aa" is found
// twice in "aaa".
int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Sources on D:, the job folder on E:.
class BuildTest : public ::testing::Test {
 protected:
  // Later totals rest on these sizes: 3000 + 5000 + 1 = 8001 bytes in three files, with one folder
  // below a root. The job folder comes before Reopen because the catalogue lives in it.
  void SetUp() override {
    std::filesystem::create_directories(vols_.Host("E", "job"));
    Write("one/a.txt", testsupport::RandomBytes(3000, 1));
    Write("one/sub/b.txt", std::string(5000, 'b'));
    Write("two/c.txt", "c");
    Reopen();
  }
  // An Error converts to true when it holds a failure, so EXPECT_FALSE here means that the close
  // succeeded.
  void TearDown() override { EXPECT_FALSE(cat_.Close()); }

  void Reopen() {
    // The first call, from SetUp, finds no database open. Later calls must close the old
    // connection before the member is overwritten.
    if (cat_.db) {
      ASSERT_FALSE(cat_.Close());
    }
    Result<Catalog> c = OpenCatalog(kCatalogue);
    ASSERT_TRUE(c) << c.error().Message();
    cat_ = std::move(*c);
  }
  // An empty job folder and a fresh catalogue.
  void Fresh() {
    // Closing comes first, since tree.db lies in the folder that is about to be removed. The
    // sources on D: stay as they are.
    ASSERT_FALSE(cat_.Close());
    std::filesystem::remove_all(vols_.Host("E", "job"));
    std::filesystem::create_directories(vols_.Host("E", "job"));
    Reopen();
  }
  void Write(const std::string& rel, const std::string& content) {
    const std::string host = vols_.Host("D", rel);
    std::filesystem::create_directories(std::filesystem::path(host).parent_path());
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before a build reads it. Writing the same path again replaces the content.
    std::ofstream(host, std::ios::binary) << content;
  }
  BuildOutcome Build(const std::vector<Root>& roots, BuildOptions opts = {}) {
    return BuildRootsWith(Context::Background(), cat_, kPack, roots, opts);
  }
  // Gives a marker text in place of an error, so a key that is absent can be told from one that
  // holds an empty string.
  std::string Meta(const std::string& key) {
    Result<std::string> v = cat_.Meta(key);
    return v ? *v : "<none>";
  }
  // The outer value() is the outcome of the read; the inner has_value() says whether the marker is
  // there.
  bool Marked() { return cat_.BuildIncomplete().value().has_value(); }
  bool Locked() const { return std::filesystem::exists(vols_.Host("E", "job/tree.db.lock")); }
  // Every walked file restores byte for byte from the pack.
  void ExpectRestores(const std::vector<std::pair<std::string, std::string>>& files) {
    Result<std::unique_ptr<PackSet>> set = OpenPackSet(kPack);
    ASSERT_TRUE(set) << set.error().Message();
    // A key is the root's index, a slash and the path below that root: "1/sub/b.txt" comes from
    // one/sub/b.txt, since kOne has index 1.
    for (const auto& [key, rel] : files) {
      // The output lies outside the job folder, so Fresh leaves it alone and the second format
      // restores to the same names as the first.
      const std::string out = vols_.Host("E", "out/" + key);
      ReadCount r = RestoreFrom(**set, cat_, key, out);
      ASSERT_FALSE(r.err) << key << ": " << r.err.Message();
      EXPECT_EQ(ReadText(out), ReadText(vols_.Host("D", rel))) << key;
    }
    EXPECT_FALSE((*set)->Close());
  }

  const std::string kCatalogue = "E:\\job\\tree.db";
  const std::string kPack = "E:\\job\\tree.pack";
  const std::string kCopies = "E:\\job\\catalog";
  const Root kOne{1, "D:\\one", ""};
  const Root kTwo{2, "D:\\two", ""};
  TestVolumes vols_{{"D:", "E:"}};
  Catalog cat_;
};

// The refusal comes before any trace is left: no lock file remains and no pack format is recorded.
TEST_F(BuildTest, NoRootsTakesNoLock) {
  BuildOutcome b = Build({});
  EXPECT_EQ(b.err.Message(), "no roots to build");
  EXPECT_FALSE(Locked());
  EXPECT_EQ(Meta(kMetaPackFormat), "<none>");
}

TEST_F(BuildTest, BuildsRootsInIndexOrderInBothFormats) {
  for (int format : {PackFormatV1, PackFormatV2}) {
    SCOPED_TRACE(format);
    Fresh();
    // Plants a value that a build of two roots must leave untouched; the one-root build after the
    // loop must replace it.
    ASSERT_FALSE(cat_.setMeta(kMetaRoot, "left by a one-root build"));
    std::vector<std::pair<int, int>> progress;
    BuildOptions opts;
    opts.PackFormat = format;
    opts.Progress = [&](int done, int total) { progress.emplace_back(done, total); };
    // Passed in reverse on purpose: the results and the recorded list below must still come in
    // index order, 1 before 2.
    BuildOutcome b = Build({kTwo, kOne}, opts);
    ASSERT_FALSE(b.err) << b.err.Message();
    const Stats& s = b.result.Stats;
    EXPECT_EQ(s.PackFormat, format);
    EXPECT_EQ(s.Files, 3);
    // Only one/sub counts as a folder; the roots themselves do not.
    EXPECT_EQ(s.Dirs, 1);
    EXPECT_EQ(s.Bytes, 8001);
    EXPECT_EQ(s.Generation, Meta(kMetaPackGeneration));
    EXPECT_EQ(s.PackBytes,
              static_cast<int64_t>(testsupport::FileSize(vols_.Host("E", "job/tree.pack"))));
    EXPECT_GT(s.Duration.count(), 0);
    EXPECT_EQ(progress.back(), std::make_pair(3, 3));
    ASSERT_EQ(b.result.Roots.size(), 2u);
    EXPECT_EQ(b.result.Roots[0].Root.Index, 1);
    EXPECT_EQ(b.result.Roots[1].Root.Index, 2);
    // The pack started empty, so what this build appended is the whole pack.
    EXPECT_EQ(AppendedBytes(b.result), s.PackBytes);
    EXPECT_EQ(Meta(kMetaRoots), "D:\\one\nD:\\two");
    EXPECT_EQ(Meta(kMetaRoot), "left by a one-root build");
    EXPECT_EQ(Meta(kMetaPackBytes), std::to_string(s.PackBytes));
    // Twenty characters is the length of a UTC time to the second, such as 2026-01-01T00:00:00Z.
    EXPECT_EQ(Meta(kMetaBuiltAt).size(), 20u);
    EXPECT_EQ(Meta(kMetaPackFormat), std::to_string(format));
    EXPECT_EQ(Meta(kMetaACLIncomplete), "0");
    EXPECT_FALSE(Marked());
    EXPECT_FALSE(Locked());
    ExpectRestores(
        {{"1/a.txt", "one/a.txt"}, {"1/sub/b.txt", "one/sub/b.txt"}, {"2/c.txt", "two/c.txt"}});
  }
  // Runs on the pack and catalogue left by the last pass of the loop. With a single root both meta
  // keys name it.
  BuildOutcome one = Build({kTwo});
  ASSERT_FALSE(one.err) << one.err.Message();
  EXPECT_EQ(Meta(kMetaRoots), "D:\\two");
  EXPECT_EQ(Meta(kMetaRoot), "D:\\two");
}

TEST_F(BuildTest, FailuresBeforeTheMarkerLeaveTheCatalogueAlone) {
  // A finished build first, so that there are three rows and a generation for the failing builds
  // to damage. The cases share this state without Fresh, because each one must leave it as it was.
  ASSERT_FALSE(Build({kOne, kTwo}).err);
  const std::string gen = Meta(kMetaPackGeneration);
  struct Case {
    std::string name;
    std::vector<Root> roots;
    uint64_t free;
    std::string err;
  };
  // Each case can fail for one reason only: the walk case gets 2^50 bytes free, so space cannot
  // stop it, and the space case has valid roots but 1000 bytes for 8001 bytes of sources.
  const std::vector<Case> cases = {
      {"walk", {kOne, Root{3, "D:\\gone", ""}}, uint64_t{1} << 50, "walk D:\\gone: "},
      {"space", {kOne, kTwo}, 1000, "but only 1000 B is free"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Swap<FreeSpaceFunc> space(freeSpace, [&](const std::string&) -> Result<FreeBytes> {
      return FreeBytes{c.free, "E:\\"};
    });
    BuildOptions opts;
    opts.Resume.Dir = kCopies;
    BuildOutcome b = Build(c.roots, opts);
    ASSERT_TRUE(b.err);
    EXPECT_NE(b.err.Message().find(c.err), std::string::npos) << b.err.Message();
    EXPECT_FALSE(Marked());
    EXPECT_FALSE(Locked());
    EXPECT_EQ(cat_.Count().value(), 3);
    EXPECT_EQ(Meta(kMetaPackGeneration), gen);
    // Resume.Dir was set, yet no restore point folder appears, since a build that stops this early
    // has changed nothing worth copying.
    EXPECT_FALSE(std::filesystem::exists(vols_.Host("E", "job/catalog")));
  }
}

TEST_F(BuildTest, EveryFileUnreadableKeepsTheMarkerAndWritesARestorePoint) {
  LogCapture log;
  BuildOptions opts;
  opts.Resume.Dir = kCopies;
  {
    // Each open fails alike, so the walk still finds three files but none can be read. The swap
    // ends with this block, which lets the last build of the test succeed.
    Swap<decltype(openForReading)> locked(
        openForReading, [](const std::string&) -> Result<std::unique_ptr<PackFile>> {
          return Fail(Error::Of(platform::WinError{32}));
        });
    BuildOutcome b = Build({kOne, kTwo}, opts);
    ASSERT_TRUE(b.err);
    EXPECT_TRUE(b.err.Message().starts_with(
        "every one of the 3 files was unreadable, so this build captured nothing: "))
        << b.err.Message();
    EXPECT_EQ(b.result.Stats.PackBytes, 0);
    EXPECT_EQ(b.result.Stats.Duration.count(), 0);
    // The whole build's skips go with the first root.
    std::vector<RootContribution> contrib = Contributions(b.result);
    // Both roots get an entry although nothing was captured, and the three skips are counted once,
    // not once per root.
    ASSERT_EQ(contrib.size(), 2u);
    EXPECT_EQ(contrib[0].Skipped.Count, 3);
    EXPECT_EQ(contrib[1].Skipped.Count, 0);
    EXPECT_EQ(contrib[1].Root.Index, 2);
  }
  // Unlike the failures before the marker, this one leaves it set, so the next run can tell that
  // the rows are not complete.
  EXPECT_TRUE(Marked());
  EXPECT_FALSE(Locked());
  Result<std::vector<std::string>> points = ListPartialCatalogueCopiesOn(nullptr, kCopies);
  ASSERT_TRUE(points);
  ASSERT_EQ(points->size(), 1u);
  // The copy is queried as a database of its own. The reason for the failure is stored in that
  // copy alone; the live catalogue must not carry the incomplete key.
  const std::string copy = vols_.Host("E", "job/catalog/" + (*points)[0]);
  EXPECT_TRUE(Cli(copy, "SELECT value FROM meta WHERE key = 'incomplete_why'")
                  .starts_with("every one of the 3 files was unreadable"));
  EXPECT_EQ(Meta(kMetaIncomplete), "<none>");
  EXPECT_NE(log.Text().find("the build did not finish, so an incomplete restore point was "
                            "written beside the pack"),
            std::string::npos);

  // The next build finishes and removes the restore point.
  BuildOutcome b = Build({kOne, kTwo}, opts);
  ASSERT_FALSE(b.err) << b.err.Message();
  EXPECT_TRUE(ListPartialCatalogueCopiesOn(nullptr, kCopies)->empty());
  EXPECT_NE(log.Text().find("the build finished, so its incomplete restore points were removed"),
            std::string::npos);
}

TEST_F(BuildTest, ResumesAfterACancelledBuildAndCutsTheSurplus) {
  // Differing lengths and letters, 1000 times 'a' up to 1005 times 'f', make a restore that mixes
  // up two files show.
  for (int i = 0; i < 6; ++i) Write("one/f" + std::to_string(i), std::string(1000 + i, 'a' + i));
  // Shrinks both batch limits so that something is committed before the sixth file cancels the
  // build; the check that p.Committed is above 0 depends on it.
  Swap<int> files(writerBatchFiles, 2);
  Swap<int64_t> bytes(v2CommitBatchBytes, 1);
  for (int format : {PackFormatV1, PackFormatV2}) {
    SCOPED_TRACE(format);
    Fresh();
    auto [ctx, cancel] = WithCancel(Context::Background());
    BuildOptions opts;
    opts.PackFormat = format;
    int seen = 0;
    opts.OnFile = [&, c = cancel](const std::string&, int64_t) {
      // Fires once, from inside the build's own callback, so the cancel lands at the same file in
      // each run.
      if (++seen == 6) c(Error());
    };
    BuildOutcome first = BuildRootsWith(ctx, cat_, kPack, {kOne, kTwo}, opts);
    ASSERT_TRUE(Is(first.err, ErrCanceled)) << first.err.Message();
    ASSERT_TRUE(Marked());
    const Prefix p = cat_.PrefixFor(1).value().prefix;
    ASSERT_GT(p.Committed, 0);
    // The file copied after the last commit, and bytes of a batch that
    // failed after appending, lie past the commit.
    const std::string tail_path = vols_.Host("E", "job/tree.pack");
    std::ofstream(tail_path, std::ios::app | std::ios::binary) << std::string(100, 'x');
    // Everything past the commit counts, not only the 100 bytes added here: with 9000 committed
    // and a file of 9600 bytes, the surplus would be 600.
    const int64_t surplus = static_cast<int64_t>(testsupport::FileSize(tail_path)) - p.Committed;
    EXPECT_GE(surplus, 100);
    LogCapture log;
    BuildOutcome second = Build({kOne, kTwo}, BuildOptions{.PackFormat = format});
    ASSERT_FALSE(second.err) << second.err.Message();
    EXPECT_EQ(second.result.Resume.ResumedFrom, p.Committed);
    EXPECT_EQ(second.result.Resume.Refusal, "");
    // The same generation shows that the pack was continued and not started afresh.
    EXPECT_EQ(second.result.Stats.Generation, p.Generation);
    // Files covers the whole tree, 3 + 6 = 9, including those the first build had already
    // committed.
    EXPECT_EQ(second.result.Stats.Files, 9);
    EXPECT_NE(
        log.Text().find("msg=\"truncated bytes a failed batch appended beyond its last "
                        "commit\" bytes=" +
                        std::to_string(surplus) + " committed=" + std::to_string(p.Committed)),
        std::string::npos)
        << log.Text();
    // Only what this build appended counts.
    EXPECT_EQ(AppendedBytes(second.result), second.result.Stats.PackBytes - p.Committed);
    // The sources add up to 8001 + 6015 = 14016 bytes, so a figure below 9000 proves that the
    // committed files were not copied again.
    EXPECT_LT(second.result.Stats.Bytes, 9000);
    EXPECT_FALSE(Marked());
    std::vector<std::pair<std::string, std::string>> all = {
        {"1/a.txt", "one/a.txt"}, {"1/sub/b.txt", "one/sub/b.txt"}, {"2/c.txt", "two/c.txt"}};
    for (int i = 0; i < 6; ++i) {
      all.emplace_back("1/f" + std::to_string(i), "one/f" + std::to_string(i));
    }
    // Restoring all nine files reads across the join between the committed part and the resumed
    // part.
    ExpectRestores(all);
    EXPECT_EQ(cat_.Count().value(), 9);
  }
}

// The second call asks for V2 on a V1 pack: it must succeed, stay with V1 and report the mismatch
// both in its stats and in the log.
TEST_F(BuildTest, BuildFormatKeepsTheRecordedFormatAndWarnsTwice) {
  // SetUp makes neither E:\cli nor the folder new below it, so the first build has to create them.
  const std::string catalogue = "E:\\cli\\new\\tree.db";
  const std::string pack = "E:\\cli\\tree.pack";
  FormatOutcome first = BuildFormat("D:\\one", pack, catalogue, PackFormatV1, nullptr);
  ASSERT_FALSE(first.err) << first.err.Message();
  EXPECT_EQ(first.stats.Files, 2);
  LogCapture log;
  int calls = 0;
  FormatOutcome second =
      BuildFormat("D:\\one", pack, catalogue, PackFormatV2, [&](int, int) { ++calls; });
  ASSERT_FALSE(second.err) << second.err.Message();
  EXPECT_EQ(second.stats.PackFormat, PackFormatV1);
  ASSERT_FALSE(second.stats.FormatWarning.empty());
  EXPECT_EQ(Count(log.Text(), "catalogue=" + catalogue), 2) << log.Text();
  // One progress call is expected although the root holds two files, both already in the pack.
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace vellbrim::dirbackup
