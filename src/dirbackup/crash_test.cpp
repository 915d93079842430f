// The pack and its catalogue after the crash child was killed at each
// durable step of a batch commit, a seal and a seal's recovery.
#include <gtest/gtest.h>

#include "dirbackup/appender.h"
#include "dirbackup/blockreader.h"
#include "dirbackup/packformat.h"
#include "dirbackup/prefix.h"
#include "dirbackup/restore.h"
#include "testing/support/child.h"
#include "testing/support/temp_dir.h"

namespace vellbrim::dirbackup {
namespace {

using testsupport::ReadText;
using testsupport::TempDir;

constexpr char kSeal[] = "3145728";   // 3 MiB
constexpr char kBatch[] = "2097152";  // 2 MiB
constexpr char kFiles[] = "7";

// Runs the child; its exit status.
testsupport::ExitStatus RunChild(const std::string& dir, const std::string& mode,
                                 const std::string& point, int k,
                                 const std::string& batch = kBatch) {
  Result<std::unique_ptr<testsupport::Child>> c = testsupport::Child::Start(
      {.program = VB_DIRBACKUP_CRASH_EXE,
       .args = {dir, mode, kSeal, batch, point, std::to_string(k), kFiles}});
  if (!c) return {};
  std::optional<testsupport::ExitStatus> st = (*c)->Wait(std::chrono::seconds(60));
  return st.value_or(testsupport::ExitStatus{});
}

// The next open for appending, which finishes or refuses what the crash
// left, succeeds.
void ExpectReopens(const std::string& dir, Catalog& cat) {
  Result<std::unique_ptr<packAppender>> app =
      setOpenAppender(nullptr, dir + "/tree.pack", &cat, 0, false);
  ASSERT_TRUE(app) << app.error().Message();
  ASSERT_FALSE((*app)->Close());
}

// The next open for appending succeeds; the set then agrees with its rows,
// holds every block that was committed, and every committed file restores
// to its source.
void ExpectConsistent(const std::string& dir) {
  Result<Catalog> cat = OpenCatalog(dir + "/tree.db");
  ASSERT_TRUE(cat);
  ASSERT_NO_FATAL_FAILURE(ExpectReopens(dir, *cat));
  Result<std::unique_ptr<PackSet>> set = OpenPackSet(dir + "/tree.pack");
  if (!set) {
    // Killed before anything reached the pack.
    EXPECT_EQ(PackCoverage(*cat).value(), 0);
    EXPECT_FALSE(cat->Close());
    return;
  }
  EXPECT_FALSE((*set)->CheckAgainst(*cat));
  Result<SegmentRows> rows = cat->Segments();
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->rows.size(), static_cast<size_t>((*set)->SegmentCount()));
  const int64_t coverage = PackCoverage(*cat).value();
  EXPECT_LE(coverage, (*set)->Size());
  Result<PrefixResult> prefix = cat->PrefixFor(1);
  ASSERT_TRUE(prefix);
  if (prefix->found) {
    EXPECT_EQ(prefix->prefix.Committed, coverage);
  }
  ASSERT_FALSE(setPackFormat(*cat, PackFormatV2));
  ASSERT_FALSE(cat->Walk([&](const File& f) -> Error {
    const std::string name = f.Path.substr(2);
    const std::string out = dir + "/out-" + name;
    ReadCount r = restoreV2File(**set, *cat, f, out);
    EXPECT_FALSE(r.err) << f.Path << ": " << r.err.Message();
    EXPECT_EQ(ReadText(out), ReadText(dir + "/src/" + name)) << f.Path;
    return {};
  }));
  EXPECT_FALSE((*set)->Close());
  EXPECT_FALSE(cat->Close());
}

// Format 1: the next open for appending succeeds, and every committed row
// lies inside the committed prefix and restores to its source.
void ExpectConsistentV1(const std::string& dir) {
  Result<Catalog> cat = OpenCatalog(dir + "/tree.db");
  ASSERT_TRUE(cat);
  ASSERT_NO_FATAL_FAILURE(ExpectReopens(dir, *cat));
  Result<std::unique_ptr<PackSet>> set = OpenPackSet(dir + "/tree.pack");
  if (!set) {
    EXPECT_EQ(cat->Count().value(), 0);
    EXPECT_FALSE(cat->Close());
    return;
  }
  EXPECT_FALSE((*set)->CheckAgainst(*cat));
  Result<PrefixResult> prefix = cat->PrefixFor(1);
  ASSERT_TRUE(prefix);
  ASSERT_FALSE(cat->Walk([&](const File& f) -> Error {
    EXPECT_TRUE(prefix->found);
    EXPECT_LE(f.Offset + f.Length, prefix->prefix.Committed) << f.Path;
    const std::string out = dir + "/out-" + f.Path.substr(2);
    ReadCount r = RestoreFrom(**set, *cat, f.Path, out);
    EXPECT_FALSE(r.err) << f.Path << ": " << r.err.Message();
    EXPECT_EQ(ReadText(out), ReadText(dir + "/src/" + f.Path.substr(2))) << f.Path;
    return {};
  }));
  if (prefix->found) {
    EXPECT_LE(prefix->prefix.Committed, (*set)->Size());
  }
  EXPECT_FALSE((*set)->Close());
  EXPECT_FALSE(cat->Close());
}

TEST(CrashChild, FormatOneKilledAtEachDurableStep) {
  struct Case {
    std::string point;
    int k;
  };
  const std::vector<Case> cases = {
      {"batch-synced", 1},    {"batch-synced", 3}, {"batch-committed", 1},
      {"batch-committed", 2}, {"seal-recorded", 1}, {"seal-renamed", 1},
      {"none", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point + " #" + std::to_string(c.k));
    TempDir dir;
    testsupport::ExitStatus st = RunChild(dir.path(), "v1", c.point, c.k, "2");
    if (c.point == "none") {
      ASSERT_EQ(st.code, 0);
    } else {
      ASSERT_EQ(st.signal, SIGKILL) << "exit " << st.code;
    }
    ExpectConsistentV1(dir.path());
    Result<Catalog> cat = OpenCatalog(dir / "tree.db");
    ASSERT_TRUE(cat);
    // Two files a batch: the k-th commit carries 2k rows.
    if (c.point == "batch-committed") {
      EXPECT_EQ(cat->Count().value(), 2 * c.k);
    }
    if (c.point == "none") {
      EXPECT_EQ(cat->Count().value(), 7);
    }
    EXPECT_FALSE(cat->Close());
  }
}

TEST(CrashChild, KilledAtEachDurableStep) {
  struct Case {
    std::string point;
    int k;
  };
  const std::vector<Case> cases = {
      {"batch-synced", 1},    {"batch-synced", 3},  {"batch-committed", 1},
      {"batch-committed", 2}, {"seal-recorded", 1}, {"seal-recorded", 2},
      {"seal-tail-closed", 1}, {"seal-renamed", 1}, {"seal-fresh-tail", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point + " #" + std::to_string(c.k));
    TempDir dir;
    testsupport::ExitStatus st = RunChild(dir.path(), "append", c.point, c.k);
    ASSERT_EQ(st.signal, SIGKILL) << "exit " << st.code;
    ExpectConsistent(dir.path());
  }
}

TEST(CrashChild, KilledWhileFinishingASeal) {
  TempDir dir;
  ASSERT_EQ(RunChild(dir.path(), "append", "seal-recorded", 1).signal, SIGKILL);
  // The next open renames the recorded tail and is killed right after.
  ASSERT_EQ(RunChild(dir.path(), "open", "seal-recovery-renamed", 1).signal, SIGKILL);
  ExpectConsistent(dir.path());
}

TEST(CrashChild, RunsThroughWithoutACrash) {
  TempDir dir;
  testsupport::ExitStatus st = RunChild(dir.path(), "append", "none", 1);
  ASSERT_EQ(st.code, 0);
  ExpectConsistent(dir.path());
  Result<Catalog> cat = OpenCatalog(dir / "tree.db");
  ASSERT_TRUE(cat);
  EXPECT_EQ(cat->Count().value(), 7);
  EXPECT_GE(cat->Segments()->rows.size(), 2u);
  EXPECT_FALSE(cat->Close());
}

}  // namespace
}  // namespace vellbrim::dirbackup
