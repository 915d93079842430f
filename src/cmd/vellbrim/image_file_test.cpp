/*
 * Checks what a restore leaves behind at the points where a run can stop: the final name shows
 * either the old state or the complete new content, not a part of it. The step tables pair a crash
 * point with whether the rename has happened by then, and each step runs in a fresh temporary
 * folder. After a crash the restore is repeated to show that leftovers do not block it. The last
 * tests read a small file to its end and compare a block device's size with the kernel's figure.
 */
#include "cmd/vellbrim/image_file.h"

#include <sys/stat.h>

#include <cerrno>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/files.h"
#include "testing/support/crash.h"
#include "testing/support/data.h"
#include "testing/support/temp_dir.h"

namespace vellbrim::cli {
namespace {

namespace fs = std::filesystem;

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(RestoreOutput, PublishesTheWholeFileUnderItsName) {
  testsupport::TempDir tmp;
  std::string path = tmp / "disk.img";
  auto out = RestoreOutput::Create(path, 8);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_FALSE(fs::exists(path)) << "nothing carries the name before the end";
  ASSERT_FALSE((*out)->WriteAt(Bytes("cd"), 2));
  ASSERT_FALSE((*out)->Publish());
  // The checks below run after the destructor, which must leave a published file alone.
  out->reset();
  auto data = ReadFile(path);
  ASSERT_TRUE(data);
  // Two bytes at offset 2 of an 8-byte file leave zeros at 0 to 1 and 4 to 7; the explicit length
  // keeps the literal's NULs.
  EXPECT_EQ(*data, std::string("\0\0cd\0\0\0\0", 8));
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

TEST(RestoreOutput, AnUnfinishedRestoreLeavesNothing) {
  testsupport::TempDir tmp;
  {
    auto out = RestoreOutput::Create(tmp / "disk.img", 1 << 20);
    ASSERT_TRUE(out);
    ASSERT_FALSE((*out)->WriteAt(Bytes("x"), 0));
  }
  // The output has gone out of scope here, and its destructor unlinks the temporary file because
  // nothing was published.
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(RestoreOutput, AnExistingFileIsRefusedAndKept) {
  testsupport::TempDir tmp;
  std::string path = tmp / "disk.img";
  std::ofstream(path) << "keep";
  auto out = RestoreOutput::Create(path, 8);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "open " + path + ": File exists");
  EXPECT_EQ(*ReadFile(path), "keep");
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

// A replacing output takes an existing file's place only when published: a
// crash or failure at any earlier step leaves the old file whole.
TEST(RestoreOutput, AReplacingOutputKeepsTheOldFileUntilPublished) {
  const std::string data = testsupport::Pattern(3 << 16, 3);
  struct Step {
    const char* point;
    bool replaced;
  };
  constexpr Step kSteps[] = {
      {"RestoreOutput/write", false},  {"RestoreOutput/flush", false},
      {"RestoreOutput/rename", false}, {"RestoreOutput/flush-folder", true},
  };
  auto restore = [&](const std::string& path) -> Error {
    // Size 0 starts an empty file that grows with the write, and true lets Create accept the name
    // that is already taken.
    auto out = RestoreOutput::Create(path, 0, true);
    if (!out) return out.error();
    if (Error err = (*out)->WriteAt(Bytes(data), 0)) return err;
    return (*out)->Publish();
  };
  for (const Step& c : kSteps) {
    testsupport::TempDir tmp;
    const std::string path = tmp / "disk.vhd";
    std::ofstream(path) << "old";
    ASSERT_FALSE(testsupport::CrashAt(c.point, [&] { return restore(path); })) << c.point;
    EXPECT_EQ(*ReadFile(path), c.replaced ? data : "old") << c.point;
    {
      testsupport::FailAt fail(c.point, EIO);
      // At flush-folder the restore reports an error although the rename is done, so the new data
      // is in place even then.
      EXPECT_TRUE(restore(path)) << c.point;
    }
    EXPECT_EQ(*ReadFile(path), c.replaced ? data : "old") << c.point;
    // The fault has ended with its scope, and a partial file left by the crash is no obstacle,
    // since mkstemp picks an unused name.
    ASSERT_FALSE(restore(path)) << c.point;
    EXPECT_TRUE(ReadFile(path).value_or("") == data) << c.point;
  }
}

// The publish steps, and whether the output carries its name once a step is
// reached.
struct PublishStep {
  const char* point;
  bool published;
};
constexpr PublishStep kPublishSteps[] = {
    {"RestoreOutput/write", false}, {"RestoreOutput/flush", false},
    {"RestoreOutput/close", false}, {"RestoreOutput/rename", false},
    {"RestoreOutput/flush-folder", true},
};

// Writes data in three blocks and publishes it.
Error Restore(const std::string& path, const std::string& data) {
  auto out = RestoreOutput::Create(path, data.size());
  if (!out) return out.error();
  const size_t block = data.size() / 3;
  // For 196608 bytes the block is 65536 and the writes start at 0, 65536 and 131072. Data of 1 or
  // 2 bytes would give a block of 0, which never advances.
  for (size_t off = 0; off < data.size(); off += block) {
    std::string_view part = std::string_view(data).substr(off, block);
    if (Error err = (*out)->WriteAt(Bytes(part), off)) return err;
  }
  return (*out)->Publish();
}

TEST(RestoreOutput, ACrashNeverShowsAPartialFileUnderItsName) {
  const std::string data = testsupport::Pattern(3 << 16, 1);
  for (const PublishStep& c : kPublishSteps) {
    testsupport::TempDir tmp;
    const std::string path = tmp / "disk.img";
    // At the second write one block is in the partial file.
    const int hit = std::string_view(c.point) == "RestoreOutput/write" ? 2 : 1;
    ASSERT_FALSE(testsupport::CrashAt(c.point, [&] { return Restore(path, data); }, hit));
    if (c.published) {
      EXPECT_TRUE(ReadFile(path).value_or("") == data) << c.point;
    } else {
      EXPECT_FALSE(fs::exists(path)) << c.point;
    }
    // A retry of the restore publishes the whole image.
    fs::remove(path);
    // Restore creates its output without replace, so the name must be free; after the flush-folder
    // crash it was taken.
    ASSERT_FALSE(Restore(path, data)) << c.point;
    EXPECT_TRUE(ReadFile(path).value_or("") == data) << c.point;
  }
}

TEST(RestoreOutput, AFailedPublishStepLeavesNoPartialFile) {
  const std::string data = testsupport::Pattern(3 << 16, 2);
  for (const PublishStep& c : kPublishSteps) {
    testsupport::TempDir tmp;
    const std::string path = tmp / "disk.img";
    {
      testsupport::FailAt fail(c.point, ENOSPC);
      Error err = Restore(path, data);
      ASSERT_TRUE(err) << c.point;
      EXPECT_TRUE(err.Message().ends_with(": No space left on device")) << err.Message();
    }
    const auto entries = std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator());
    // A failure after the rename keeps the whole file as the folder's one entry; before it, the
    // destructor empties the folder.
    if (c.published) {
      EXPECT_TRUE(ReadFile(path).value_or("") == data) << c.point;
      EXPECT_EQ(entries, 1) << c.point;
    } else {
      EXPECT_EQ(entries, 0) << c.point;
    }
  }
}

TEST(ImageFile, ReadsToTheEnd) {
  testsupport::TempDir tmp;
  std::ofstream(tmp / "img") << "abcdef";
  auto f = ImageFile::Open(tmp / "img");
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)->size(), 6u);
  uint8_t buf[4];
  auto whole = (*f)->ReadAt(buf, 1);
  EXPECT_EQ(whole.n, 4u);
  EXPECT_FALSE(whole.err);
  // Offset 4 of 6 leaves 2 bytes, so the short count comes together with ErrEndOfData.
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
    // Devices without a medium, such as an unused loop device, show 0 sectors and would prove
    // nothing.
    if (!(sectors >> count) || count == 0) continue;
    auto f = ImageFile::Open("/dev/" + e.path().filename().string());
    if (!f) continue;
    // The kernel counts in 512-byte sectors here whatever the device's own block size, so 2048
    // means 1048576 bytes.
    EXPECT_EQ((*f)->size(), count * 512) << e.path();
    return;
  }
  GTEST_SKIP() << "no readable block device";
}

}  // namespace
}  // namespace vellbrim::cli
