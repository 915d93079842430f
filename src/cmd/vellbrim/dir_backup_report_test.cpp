/*
 * Compares the printed text byte for byte with what is wanted, so a change in spacing, rounding or
 * line order fails here. The progress test moves a substituted clock by hand instead of sleeping.
 * The summary tests fill the stats structs directly, with sizes and times picked to land on
 * rounding edges and on the optional lines.
 */
#include "cmd/vellbrim/dir_backup_report.h"

#include <sstream>

#include <gtest/gtest.h>

namespace vellbrim::cli {
namespace {

TEST(BuildProgressTest, AtMostOneLineEveryTwoSecondsAndTheLastOnce) {
  // Must exist before progress is made, because the constructor already reads Now() as the start
  // of the first interval.
  ScopedClock clock(Clock::time_point(std::chrono::hours(1000)));
  std::ostringstream out;
  buildProgress progress(out);
  progress(1000, 5000);  // too soon after the start
  clock.Advance(std::chrono::seconds(2));
  progress(2000, 5000);
  // 1999 ms after the 2000 line is still too soon, so 3000 is dropped.
  clock.Advance(std::chrono::milliseconds(1999));
  progress(3000, 5000);
  // Now exactly 2 s since the 2000 line. 4000 prints, which shows that the dropped call did not
  // restart the interval and that the limit itself is enough.
  clock.Advance(std::chrono::milliseconds(1));
  progress(4000, 5000);
  // No time has passed, yet the end prints; the identical second call is dropped by the remembered
  // counts.
  progress(5000, 5000);
  progress(5000, 5000);
  EXPECT_EQ(out.str(),
            "  packed 2000/5000 files\n"
            "  packed 4000/5000 files\n"
            "  packed 5000/5000 files\n");
}

TEST(BuildSummaryTest, Lines) {
  dirbackup::Stats v1;
  v1.Files = 3;
  v1.Dirs = 2;
  // The 64-bit type is needed: 3 << 30 does not fit a 32-bit int.
  v1.Bytes = int64_t{3} << 30;
  v1.AlignedPad = int64_t{3} << 19;
  // Data plus 1.5 MiB of padding is about 3.0015 GiB, which still prints as 3.00.
  v1.PackBytes = (int64_t{3} << 30) + (int64_t{3} << 19);
  v1.Duration = std::chrono::milliseconds(61500);
  v1.PackFormat = 1;

  dirbackup::Stats v2 = v1;
  v2.PackFormat = 2;
  // Leaves out the rate line, while the pack line still prints 0s.
  v2.Duration = Duration::zero();
  // The wanted percentages match (400 - 300) / 400 = 25% for dedup and 150 / 300 = 50% for zstd.
  v2.Blocks.LogicalBytes = 400;
  v2.Blocks.UniqueBytes = 300;
  v2.Blocks.StoredBytes = 150;
  v2.Blocks.BlocksNew = 3;
  v2.Blocks.BlocksReused = 1;

  // With all counters at zero, the percentages must come out as 0.0 and not as the NaN of 0/0.
  dirbackup::Stats empty;
  empty.PackFormat = 2;

  const struct {
    const char* name;
    dirbackup::Stats s;
    std::string want;
  } cases[] = {
      {"format 1 with a rate", v1,
       "\npacked 3 files, 2 directories\n"
       "  data      3.00 GiB\n"
       "  alignment 1.5 MiB of padding\n"
       "  pack      3.00 GiB in 1m2s (format 1)\n"
       "  rate      50.0 MiB/s\n"},
      {"format 2 without time", v2,
       "\npacked 3 files, 2 directories\n"
       "  data      3.00 GiB\n"
       "  alignment 1.5 MiB of padding\n"
       "  pack      3.00 GiB in 0s (format 2)\n"
       "  dedup     25.0% (blocks 3 new, 1 reused)\n"
       "  zstd      50.0% of the new blocks' raw bytes\n"},
      {"format 2 of nothing", empty,
       "\npacked 0 files, 0 directories\n"
       "  data      0.00 GiB\n"
       "  alignment 0.0 MiB of padding\n"
       "  pack      0.00 GiB in 0s (format 2)\n"
       "  dedup     0.0% (blocks 0 new, 0 reused)\n"
       "  zstd      0.0% of the new blocks' raw bytes\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    printBuildSummary(out, c.s);
    EXPECT_EQ(out.str(), c.want) << c.name;
  }
}

TEST(BuildSummaryTest, ReconcileAndIncrement) {
  dirbackup::ReconcileStats rs;
  rs.OnDisk = 10;
  rs.InCatalog = 9;
  rs.Applied.Rewritten = 2;
  rs.Applied.Unchanged = 8;
  rs.Applied.Deleted = 1;
  rs.Applied.Reused = 1;
  rs.Applied.BytesRead = 3 << 20;
  rs.Applied.BytesAppend = 1 << 19;
  std::ostringstream out;
  printReconcileSummary(out, rs, std::chrono::milliseconds(65600));
  EXPECT_EQ(out.str(),
            "reconciled: 10 on disk, 9 were in the catalogue\n"
            "  changed or added 2, unchanged 8, forgotten 1, extents reused 1\n"
            "  read 3.0 MiB, appended 0.5 MiB in 1m6s\n");

  // The counts and byte totals carry over from the reconcile; only the fields set below differ.
  dirbackup::IncrementStats is = rs.Applied;
  is.Considered = 4;
  is.Renamed = 3;
  // One millisecond short of 3 s, to pin that this summary cuts to 2s where the reconcile's 65.6 s
  // rounds up to 1m6s.
  is.Elapsed = std::chrono::milliseconds(2999);
  // Empties the stream, so the next comparison sees the increment's lines alone.
  out.str("");
  printIncrementSummary(out, 17, is);
  EXPECT_EQ(out.str(),
            "incremental: 17 record(s), 4 file(s) considered, 2 rewritten, 8 unchanged, 1 deleted, "
            "3 renamed\n"
            "  read 3.0 MiB, appended 0.5 MiB in 2s\n");
}

}  // namespace
}  // namespace vellbrim::cli
