#include "dirbackup/space.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>

#include <gtest/gtest.h>

#include "dirbackup/fixture_test.h"

namespace vellbrim::dirbackup {
namespace {

constexpr int64_t kGiB = int64_t{1} << 30;
constexpr int64_t kMiB = int64_t{1} << 20;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(Space, HumanBytes) {
  struct Case {
    int64_t n;
    std::string_view want;
  } cases[] = {
      {-5, "0 B"},           {0, "0 B"},
      {1023, "1023 B"},      {1024, "1.0 KiB"},
      {1280, "1.2 KiB"},     {1331, "1.3 KiB"},
      {10240, "10 KiB"},     {10752, "10 KiB"},
      {11776, "12 KiB"},     {1048575, "1024 KiB"},
      {1610612736, "1.5 GiB"}, {10737418240, "10 GiB"},
      {int64_t{1} << 60, "1024 PiB"}, {kMax, "8192 PiB"},
  };
  for (const Case& c : cases) EXPECT_EQ(HumanBytes(c.n), c.want) << c.n;
}

TEST(Space, CheckAppend) {
  EXPECT_FALSE(CheckAppend(0, 0, ""));
  EXPECT_FALSE(CheckAppend(-1, 0, ""));
  EXPECT_FALSE(CheckAppend(kGiB, uint64_t(11 * kGiB), "C:\\"));
  Error short_one = CheckAppend(kGiB, uint64_t(11 * kGiB - 1), "C:\\");
  EXPECT_EQ(short_one.Message(),
            "needs 1.0 GiB for the pack on C:\\ but only 11 GiB is free (keeping a 10 GiB / 10% "
            "margin): nothing was written");
  EXPECT_FALSE(CheckAppend(200 * kGiB, uint64_t(220 * kGiB), "C:\\"));
  EXPECT_TRUE(CheckAppend(200 * kGiB, uint64_t(220 * kGiB - 1), "C:\\"));
  EXPECT_NE(CheckAppend(1, 0, "").Message().find("on the pack's volume but"), std::string::npos);
  // The largest request saturates instead of wrapping to a small one.
  EXPECT_TRUE(CheckAppend(kMax, uint64_t(kMax) - 1, "C:\\"));
  EXPECT_FALSE(CheckAppend(kMax, uint64_t(kMax), "C:\\"));
  EXPECT_FALSE(CheckAppend(kMax, std::numeric_limits<uint64_t>::max(), "C:\\"));
  Error huge_free = CheckAppend(kMax - 1, uint64_t(kMax) - 1, "C:\\");
  EXPECT_NE(huge_free.Message().find("only 8192 PiB is free"), std::string::npos);
}

TEST(Space, Estimates) {
  auto entries = [](std::initializer_list<int64_t> sizes) {
    std::vector<Entry> out;
    for (int64_t s : sizes) {
      Entry e;
      e.Size = s;
      out.push_back(e);
    }
    return out;
  };
  EXPECT_EQ(EstimateAppend(entries({64 * kMiB}), 1), 64 * kMiB + 4 * kMiB - 1);
  EXPECT_EQ(EstimateAppend(entries({64 * kMiB}), 4 * kMiB), 64 * kMiB);
  EXPECT_EQ(EstimateAppend(entries({10, 64 * kMiB - 1}), 0), 64 * kMiB + 9);
  EXPECT_EQ(EstimateAppend(entries({}), 5), 0);

  EXPECT_EQ(EstimateAppendV2(entries({1})), 129);
  EXPECT_EQ(EstimateAppendV2(entries({kMiB})), 1048704);
  EXPECT_EQ(EstimateAppendV2(entries({kMiB + 1})), 1048833);
  EXPECT_EQ(EstimateAppendV2(entries({0})), 0);
  EXPECT_EQ(EstimateAppendV2(entries({kMax, kMax})), kMax);
  EXPECT_EQ(addSaturating(std::numeric_limits<int64_t>::min(), -1),
            std::numeric_limits<int64_t>::min());

  TestVolumes vols({"C:"});
  auto write = [&](const std::string& rel, size_t n) {
    int fd = ::open(vols.Host("C", rel).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t(n)), 0);
    ::close(fd);
  };
  write("a", 1);
  write("b", size_t(kMiB));
  ASSERT_EQ(::mkdir(vols.Host("C", "dir").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("b", vols.Host("C", "link").c_str()), 0);
  const std::vector<std::string> paths = {"C:\\a", "C:\\b", "C:\\dir", "C:\\gone", "C:\\link"};
  EXPECT_EQ(EstimateChangeAppend(paths), 1 + 2 * kMiB);
  EXPECT_EQ(EstimateChangeAppendV2(paths), 129 + 2 * 1048704);
}

TEST(Space, PreflightAndAncestor) {
  TestVolumes vols({"C:"});
  ASSERT_EQ(::mkdir(vols.Host("C", "a").c_str(), 0755), 0);
  EXPECT_EQ(existingAncestorOn(nullptr, "C:\\a\\b\\c").value(), "C:\\a");
  EXPECT_EQ(existingAncestorOn(nullptr, "Z:\\a\\b").error().Message(),
            "cannot find a directory above Z:\\a\\b to read the free space from");

  int queries = 0;
  Dest d;
  d.FreeSpace = [&](const std::string&) -> Result<FreeBytes> {
    ++queries;
    return FreeBytes{.free = uint64_t(11 * kGiB - 1), .where = "\\\\nas\\s\\"};
  };
  EXPECT_FALSE(preflightOn(&d, "\\\\nas\\s\\tree.pack", 0));
  EXPECT_EQ(queries, 0);
  Error refused = preflightOn(&d, "\\\\nas\\s\\tree.pack", kGiB);
  EXPECT_NE(refused.Message().find("for the pack on \\\\nas\\s\\ but only 11 GiB"),
            std::string::npos);
  EXPECT_EQ(queries, 1);
  d.FreeSpace = [](const std::string&) -> Result<FreeBytes> {
    return Fail(Error::New("share gone"));
  };
  EXPECT_EQ(preflightOn(&d, "x", 1).Message(), "share gone");
}

}  // namespace
}  // namespace vellbrim::dirbackup
