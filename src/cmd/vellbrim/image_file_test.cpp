#include "cmd/vellbrim/image_file.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/files.h"
#include "platform/test_tempdir.h"

namespace vellbrim::cli {
namespace {

namespace fs = std::filesystem;

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(RestoreOutput, PublishesTheWholeFileUnderItsName) {
  platform::TempDir tmp;
  std::string path = tmp / "disk.img";
  auto out = RestoreOutput::Create(path, 8);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_FALSE(fs::exists(path)) << "nothing carries the name before the end";
  ASSERT_FALSE((*out)->WriteAt(Bytes("cd"), 2));
  ASSERT_FALSE((*out)->Publish());
  out->reset();
  auto data = ReadFile(path);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, std::string("\0\0cd\0\0\0\0", 8));
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

TEST(RestoreOutput, AnUnfinishedRestoreLeavesNothing) {
  platform::TempDir tmp;
  {
    auto out = RestoreOutput::Create(tmp / "disk.img", 1 << 20);
    ASSERT_TRUE(out);
    ASSERT_FALSE((*out)->WriteAt(Bytes("x"), 0));
  }
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(RestoreOutput, AnExistingFileIsRefusedAndKept) {
  platform::TempDir tmp;
  std::string path = tmp / "disk.img";
  std::ofstream(path) << "keep";
  auto out = RestoreOutput::Create(path, 8);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "open " + path + ": File exists");
  EXPECT_EQ(*ReadFile(path), "keep");
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

TEST(ImageFile, ReadsToTheEnd) {
  platform::TempDir tmp;
  std::ofstream(tmp / "img") << "abcdef";
  auto f = ImageFile::Open(tmp / "img");
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)->size(), 6u);
  uint8_t buf[4];
  auto whole = (*f)->ReadAt(buf, 1);
  EXPECT_EQ(whole.n, 4u);
  EXPECT_FALSE(whole.err);
  auto tail = (*f)->ReadAt(buf, 4);
  EXPECT_EQ(tail.n, 2u);
  EXPECT_TRUE(Is(tail.err, ErrEndOfData));
  EXPECT_FALSE(ImageFile::Open(tmp / "missing"));
}

// A block device reports size 0 in its file status; its size must come from
// the device. Runs on the first device of this machine that can be opened.
TEST(ImageFile, BlockDeviceSizeComesFromTheDevice) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/sys/block", ec)) {
    std::ifstream sectors(e.path() / "size");
    uint64_t count = 0;
    if (!(sectors >> count) || count == 0) continue;
    auto f = ImageFile::Open("/dev/" + e.path().filename().string());
    if (!f) continue;
    EXPECT_EQ((*f)->size(), count * 512) << e.path();
    return;
  }
  GTEST_SKIP() << "no readable block device";
}

}  // namespace
}  // namespace vellbrim::cli
