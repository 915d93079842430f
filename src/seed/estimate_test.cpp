/*
 * Checks the seed estimate from three sides: which time stamp is taken from a reason text, when no
 * estimate is made, and what rates, hours and texts come out. The last test runs each row through
 * EstimateFor and compares the fields, LogArgs and Warning of the same result, so a change of
 * wording or rounding shows up in one table.
 */
#include "seed/estimate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vellbrim::seed {
namespace {

constexpr uint64_t kMiB = 1 << 20;
// Built from a 64-bit one, since shifting a plain int by 40 is undefined.
constexpr uint64_t kTiB = uint64_t{1} << 40;

// The blanks in front and the newline behind are there to be trimmed from Reason.
const std::string kReason =
    "  400 Bad Request: unable to open fixed index for drive-scsi0.img.fidx in "
    "vm/web01/2024-05-01T22:00:00Z\n";

// The near misses each break one part of the pattern: the Z has to follow the seconds directly,
// and \d in RE2 takes ASCII digits only.
TEST(SnapshotTried, LastStrictMatch) {
  struct Case {
    std::string reason, want;
  };
  const Case cases[] = {
      {"tried 2024-05-01T22:00:00Z after 2024-04-30T22:00:00Z, then 2024-05-02T01:02:03Z",
       "2024-05-02T01:02:03Z"},
      {kReason, "2024-05-01T22:00:00Z"},
      {"no Z: 2024-05-01T22:00:00", ""},
      {"fraction: 2024-05-01T22:00:00.5Z", ""},
      {"offset: 2024-05-01T22:00:00+02:00", ""},
      {"non-ASCII digits: \xd9\xa2\xd9\xa0\xd9\xa2\xd9\xa4-05-01T22:00:00Z", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(SnapshotTried(c.reason), c.want) << c.reason;
}

TEST(EstimateFor, NoSnapshotNoEstimate) {
  // Both rates are given, so the missing time stamp alone causes the empty result.
  EXPECT_FALSE(EstimateFor("d.fidx", kTiB, "400 no valid previous backup", 100, 50));
}

TEST(EstimateFor, BasisRatesAndTexts) {
  struct Case {
    std::string name;
    uint64_t size;
    double full, send;
    std::string gib;
    double hours, rate;
    std::string basis, est_hours, rate_text, tail;
  };
  // 1 TiB is 1048576 MiB: at 100 MiB/s that takes 10485.76 s or 2.91 h, at 50 MiB/s 5.83 h. The
  // first row gives both rates to show that full-read wins. 180 MiB is 0.176 GiB, shown as 0.2,
  // and 144 MiB is 0.141 GiB, shown as 0.1.
  const Case cases[] = {
      {"full read", kTiB, 100, 50, "1024.0", 2.9, 100, "full_read", "2.9", "100.0",
       "; about 2.9 h at this group's last full-read rate (100.0 MiB/s)"},
      {"send", kTiB, 0, 50, "1024.0", 5.8, 50, "send", "5.8", "50.0",
       "; about 5.8 h at this group's last send rate (50.0 MiB/s), an upper bound because PBS "
       "discards chunks it already stores"},
      {"no rate", kTiB, 0, 0, "1024.0", 0, 0, "", "unknown", "0.0",
       "; no rate has been measured in this group yet, so the hours are unknown"},
      {"negative rates", kTiB, -1, -1, "1024.0", 0, 0, "", "unknown", "0.0",
       "; no rate has been measured in this group yet, so the hours are unknown"},
      // 0.05 h rounds up, 0.04 h down.
      {"half a tenth", 180 * kMiB, 1, 0, "0.2", 0.1, 1, "full_read", "0.1", "1.0",
       "; about 0.1 h at this group's last full-read rate (1.0 MiB/s)"},
      {"under half a tenth", 144 * kMiB, 1, 0, "0.1", 0.0, 1, "full_read", "0.0", "1.0",
       "; about 0.0 h at this group's last full-read rate (1.0 MiB/s)"},
      {"empty image", 0, 100, 0, "0.0", 0.0, 100, "full_read", "0.0", "100.0",
       "; about 0.0 h at this group's last full-read rate (100.0 MiB/s)"},
  };
  for (const Case& c : cases) {
    std::optional<Estimate> e =
        EstimateFor("drive-scsi0.img.fidx", c.size, kReason, c.full, c.send);
    // Stops the test on an empty result, as the lines below dereference e.
    ASSERT_TRUE(e) << c.name;
    EXPECT_EQ(e->Archive, "drive-scsi0.img.fidx") << c.name;
    EXPECT_DOUBLE_EQ(e->DiskGiB, std::stod(c.gib)) << c.name;
    EXPECT_DOUBLE_EQ(e->EstHours, c.hours) << c.name;
    EXPECT_DOUBLE_EQ(e->RateMiBps, c.rate) << c.name;
    EXPECT_EQ(e->Basis, c.basis) << c.name;
    EXPECT_EQ(e->SnapshotTried, "2024-05-01T22:00:00Z") << c.name;
    const std::string reason =
        "400 Bad Request: unable to open fixed index for drive-scsi0.img.fidx in "
        "vm/web01/2024-05-01T22:00:00Z";
    EXPECT_EQ(e->Reason, reason) << c.name;
    EXPECT_EQ(e->LogArgs(),
              (std::vector<std::string>{"archive", "drive-scsi0.img.fidx", "disk_gib", c.gib,
                                        "snapshot_tried", "2024-05-01T22:00:00Z", "reason", reason,
                                        "est_hours", c.est_hours, "rate_mib_s", c.rate_text,
                                        "rate_basis", c.basis}))
        << c.name;
    EXPECT_EQ(e->Warning(), "drive-scsi0.img.fidx: full seed, " + c.gib +
                                " GiB re-read; the newest snapshot (2024-05-01T22:00:00Z) does not "
                                "carry it" +
                                c.tail)
        << c.name;
  }
}

}  // namespace
}  // namespace vellbrim::seed
