/*
 * Runs the whole self-test against the volumes of a VolumeFixture, with E: as the volume that can
 * hold a store and X: as one that is refused. Run() collects the log lines for checking, and
 * LeftOver() looks at the host folder behind E: to see what the run left there. The helper
 * functions have a test of their own that needs no volume.
 */
#include "local/selftest.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "local/volume_fixture_test.h"
#include "platform/winfs.h"

namespace vellbrim::local {
namespace {

namespace fs = std::filesystem;

class SelfTestTest : public ::testing::Test {
 protected:
  Error Run(std::string_view root, bool keep = false) {
    // Drops the lines of an earlier Run in the same test, so the checks see only the latest one.
    lines.clear();
    return SelfTest(root, keep, [&](std::string_view l) { lines.emplace_back(l); });
  }
  // The folders the test left under E:.
  std::vector<std::string> LeftOver() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(fx.Host("e"))) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }

  // GoogleTest builds a new fixture object for each test, so no test sees another's volumes or
  // lines.
  VolumeFixture fx;
  std::vector<std::string> lines;
};

TEST_F(SelfTestTest, PassesAndLogsEveryStepInOrder) {
  Error e = Run("E:\\");
  ASSERT_FALSE(e) << e.Message();
  // Only the beginnings are compared, because sizes, timings and rates vary between runs. The
  // fixed figures follow from the 9 MiB image: gen1 writes 4 + 1 MiB, since its middle block is
  // zero.
  const std::vector<std::string> want = {
      "volume      : \\\\?\\Volume{0d5c1e2a-8f3b-4c6d-9e7f-11223344556a}\\",
      "filesystem  : NTFS (fixed)",
      "free / total: ",
      "absent test : Z: reported ErrTargetAbsent, as intended",
      "gen1 full   : 2 blocks, 5.0 MiB written in ",
      "flush       : 4 MiB + FlushFileBuffers takes ",
      "image       : logical 9.00 MiB, allocated ",
      "gen2 change : 2 written, 1 skipped, ",
      "point reads : gen1 and gen2 both byte-identical",
      "crash       : 1 blocks replayed, gen2 intact, txn cleared",
      "gen3 re-run : clean, content verified",
      "prune       : removed [1 2], oldest restorable 2",
      "total       : ",
  };
  // Has to stop the test on a mismatch, as the loop below indexes lines by want's size.
  ASSERT_EQ(lines.size(), want.size()) << testing::PrintToString(lines);
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_TRUE(lines[i].starts_with(want[i])) << lines[i] << "\nwant " << want[i];
  }
  EXPECT_TRUE(LeftOver().empty()) << testing::PrintToString(LeftOver());
}

TEST_F(SelfTestTest, KeepLeavesTheFolderAtGeneration3) {
  ASSERT_FALSE(Run("E:\\", true));
  std::vector<std::string> left = LeftOver();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with("selftest-")) << left[0];
  // "selftest-" has 9 characters and randomHex(4) adds 8.
  EXPECT_EQ(left[0].size(), 17u);
  const std::string dir = fx.Host("e/" + left[0]);
  for (const char* f : {"vm.json", "points.json", "scsi0-0/store.json"}) {
    EXPECT_TRUE(fs::exists(dir + "/" + f)) << f;
  }
  std::vector<std::string> rbs;
  for (const auto& e : fs::directory_iterator(dir + "/scsi0-0")) {
    if (e.path().filename().string().starts_with("rb-")) rbs.push_back(e.path().filename());
  }
  // The prune reported [1 2] as removed, so only the file numbered 3 is left, and generation 2 is
  // still restorable.
  EXPECT_EQ(rbs, std::vector<std::string>{"rb-000003.dat"});
}

// With hole punching made to fail, the zero block takes up real space. Apply itself still
// succeeds, and the allocation check is what ends the run.
TEST_F(SelfTestTest, WrittenZeroBlocksFailTheHoleCheck) {
  auto saved = platform::zero_data_call;
  platform::zero_data_call = [](int, int64_t, int64_t) { return Error::New("no holes here"); };
  Error e = Run("E:\\");
  // Restored before the assertions: a failing ASSERT returns at once and would leave the replaced
  // call in place for later tests.
  platform::zero_data_call = saved;
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Message().starts_with("image allocated ")) << e.Message();
  EXPECT_TRUE(e.Message().ends_with(
      " bytes for 9437184 logical: zero blocks are being written, not hole punched"))
      << e.Message();
  EXPECT_TRUE(LeftOver().empty());
}

TEST_F(SelfTestTest, NoAbsentDriveToProbe) {
  for (const char* d : {"z", "y"}) fs::create_directories(fx.Host(d));
  // Maps all three candidate letters to folders that exist, so the probe finds no absent drive.
  // Doubled braces are literal JSON braces to fmt, and {0} is the fixture's directory.
  Result<platform::VolumeMap> m = platform::VolumeMap::Parse(fmt::format(R"([
      {{"volume": "E:", "path": "{0}/e"}},
      {{"volume": "X:", "path": "{0}/x", "filesystem": "exFAT"}},
      {{"volume": "Y:", "path": "{0}/y"}},
      {{"volume": "Z:", "path": "{0}/z"}}
    ])", fx.dir()));
  ASSERT_TRUE(m) << m.error().Message();
  platform::ScopedVolumeMap scoped(*m);
  Error e = Run("E:\\");
  ASSERT_FALSE(e) << e.Message();
  for (const std::string& l : lines) EXPECT_FALSE(l.starts_with("absent test")) << l;
}

TEST_F(SelfTestTest, RefusesAVolumeThatCannotHoldAStore) {
  Error e = Run("X:\\");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Message().starts_with("inspect volume: ")) << e.Message();
  // The refusal comes before the first line is logged.
  EXPECT_TRUE(lines.empty());
}

TEST(SelfTestHelpers, ImagesAndFigures) {
  std::string img = selImage(3, 1 << 20, [](int i, std::span<uint8_t> b) {
    if (i != 1) std::fill(b.begin(), b.end(), static_cast<uint8_t>(16 + i));
  });
  ASSERT_EQ(img.size(), 9u << 20);
  EXPECT_EQ(img[0], 0x10);
  EXPECT_EQ(img[(4 << 20) + 7], 0);
  EXPECT_EQ(img.back(), 0x12);
  // A tail of 0 makes the last block a full one: 2 × 4 = 8 MiB.
  EXPECT_EQ(selImage(2, 0, [](int, std::span<uint8_t>) {}).size(), 8u << 20);

  std::string h = randomHex(4);
  EXPECT_EQ(h.size(), 8u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(randomHex(8), randomHex(8));
  EXPECT_DOUBLE_EQ(mib(3 << 20), 3.0);
  EXPECT_DOUBLE_EQ(rate(10 << 20, std::chrono::seconds(2)), 5.0);
  EXPECT_EQ(rate(10 << 20, Duration::zero()), 0);

  memChange cs(std::string(5, 'a'), std::nullopt, "r");
  // Filled with 0xFF so that the trailing zeros can only come from ReadBlock.
  std::vector<uint8_t> buf(8, 0xFF);
  ASSERT_FALSE(cs.ReadBlock(0, buf));
  // The explicit length keeps the three zero bytes, where a plain literal would end at the first
  // of them.
  EXPECT_EQ(std::string(buf.begin(), buf.end()), std::string("aaaaa\0\0\0", 8));
}

}  // namespace
}  // namespace vellbrim::local
