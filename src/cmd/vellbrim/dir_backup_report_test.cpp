#include "cmd/vellbrim/dir_backup_report.h"

#include <sstream>

#include <gtest/gtest.h>

namespace vellbrim::cli {
namespace {

TEST(BuildProgressTest, AtMostOneLineEveryTwoSecondsAndAlwaysTheLast) {
  ScopedClock clock(Clock::time_point(std::chrono::hours(1000)));
  std::ostringstream out;
  buildProgress progress(out);
  progress(1000, 5000);  // too soon after the start
  clock.Advance(std::chrono::seconds(2));
  progress(2000, 5000);
  clock.Advance(std::chrono::milliseconds(1999));
  progress(3000, 5000);
  clock.Advance(std::chrono::milliseconds(1));
  progress(4000, 5000);
  progress(5000, 5000);
  progress(5000, 5000);
  EXPECT_EQ(out.str(),
            "  packed 2000/5000 files\n"
            "  packed 4000/5000 files\n"
            "  packed 5000/5000 files\n"
            "  packed 5000/5000 files\n");
}

TEST(BuildSummaryTest, Lines) {
  dirbackup::Stats v1;
  v1.Files = 3;
  v1.Dirs = 2;
  v1.Bytes = int64_t{3} << 30;
  v1.AlignedPad = int64_t{3} << 19;
  v1.PackBytes = (int64_t{3} << 30) + (int64_t{3} << 19);
  v1.Duration = std::chrono::milliseconds(61500);
  v1.PackFormat = 1;

  dirbackup::Stats v2 = v1;
  v2.PackFormat = 2;
  v2.Duration = Duration::zero();
  v2.Blocks.LogicalBytes = 400;
  v2.Blocks.UniqueBytes = 300;
  v2.Blocks.StoredBytes = 150;
  v2.Blocks.BlocksNew = 3;
  v2.Blocks.BlocksReused = 1;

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

}  // namespace
}  // namespace vellbrim::cli
