/*
 * Exercises the file helpers against a real temporary folder: content and mode after a replace,
 * what a failed or crashed write leaves behind, and how reads fail. The crash and failure tests
 * walk kSteps, which pairs the crash points of WriteFileAtomic with the expected error text and
 * the content expected at the target. An Error converts to true when it holds a failure, so
 * ASSERT_FALSE around a write means that the write worked.
 */
#include "core/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testing/support/crash.h"
#include "testing/support/data.h"
#include "testing/support/temp_dir.h"

namespace vellbrim {
namespace {

namespace fs = std::filesystem;

// tmp_ must stay declared before dir_, since members are initialized in declaration order and dir_
// reads tmp_.path().
class FilesTest : public ::testing::Test {
 protected:
  std::string Path(const char* name) const { return (dir_ / name).string(); }
  static mode_t ModeOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    // Drops the file type bits, so the result compares directly with a mode such as 0644.
    return st.st_mode & 07777;
  }

  testsupport::TempDir tmp_;
  const fs::path dir_{tmp_.path()};
};

TEST_F(FilesTest, ReplacesContentAndMode) {
  const std::string p = Path("state.json");
  ASSERT_FALSE(WriteFileAtomic(p, "{\"a\": 1}", 0644));
  EXPECT_EQ(ReadFile(p).value(), "{\"a\": 1}");
  EXPECT_EQ(ModeOf(p), 0644u);

  // Writing no data still replaces the file: WriteAll returns at once, and the rename brings in
  // the empty file with its new mode.
  ASSERT_FALSE(WriteFileAtomic(p, "", 0600));
  EXPECT_EQ(ReadFile(p).value(), "");
  EXPECT_EQ(ModeOf(p), 0600u);
  EXPECT_FALSE(fs::exists(p + ".tmp"));
}

TEST_F(FilesTest, StaleTempDoesNotLeakItsMode) {
  const std::string p = Path("config.json");
  {
    // A crash left a world-readable .tmp behind.
    ASSERT_FALSE(WriteFileAtomic(p + ".tmp", "old", 0666));
  }
  // Succeeds because WriteTemp unlinks the stale name before it opens with O_EXCL; reusing that
  // file would meet its old content and mode.
  ASSERT_FALSE(WriteFileAtomic(p, "secret", 0600));
  EXPECT_EQ(ModeOf(p), 0600u);
  EXPECT_EQ(ReadFile(p).value(), "secret");
  EXPECT_FALSE(fs::exists(p + ".tmp"));
}

TEST_F(FilesTest, FailureLeavesTargetAndNoTemp) {
  // Renaming a file over a non-empty folder fails after the .tmp is written.
  const std::string folder = Path("occupied");
  fs::create_directories(fs::path(folder) / "inside");
  Error err = WriteFileAtomic(folder, "data", 0644);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("rename"), std::string::npos) << err.Message();
  EXPECT_FALSE(fs::exists(folder + ".tmp"));
  EXPECT_TRUE(fs::is_directory(fs::path(folder) / "inside"));

  // The parent folder is missing, so the open fails before created is set and there is no
  // temporary file to remove.
  err = WriteFileAtomic(Path("missing/x.json"), "data", 0644);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("create"), std::string::npos) << err.Message();
}

// The old content, bigger than the new one, so that a mix would show.
const std::string kOld = testsupport::Pattern(200000, 1);
const std::string kNew = testsupport::Pattern(150000, 2);

struct StepCase {
  const char* point;
  const char* step;  // the start of the error text when the step fails
  bool replaced;     // whether the new content is in place once the step is reached
};
// In the order WriteFileAtomic reaches them. The rename lies between the last two, so flush-folder
// alone expects the new content.
const StepCase kSteps[] = {
    {"WriteFileAtomic/write", "write", false},
    {"WriteFileAtomic/flush", "flush", false},
    {"WriteFileAtomic/close", "close", false},
    {"WriteFileAtomic/rename", "rename", false},
    {"WriteFileAtomic/flush-folder", "flush folder", true},
};

TEST_F(FilesTest, ACrashAtAnyStepLeavesTheOldOrTheNewContent) {
  const std::string p = Path("state.json");
  for (const StepCase& c : kSteps) {
    // Puts the old content back, because the round before ended with kNew in place.
    ASSERT_FALSE(WriteFileAtomic(p, kOld, 0600));
    ASSERT_FALSE(testsupport::CrashAt(c.point, [&] { return WriteFileAtomic(p, kNew, 0600); }));
    auto got = ReadFile(p);
    ASSERT_TRUE(got) << c.point << ": " << got.error().Message();
    // Compares inside EXPECT_TRUE so that a mismatch prints the size and not two strings of 150000
    // bytes or more.
    EXPECT_TRUE(*got == (c.replaced ? kNew : kOld)) << c.point << ": " << got->size() << " bytes";
    // The next run writes over whatever the crash left.
    ASSERT_FALSE(WriteFileAtomic(p, kNew, 0600)) << c.point;
    EXPECT_EQ(ReadFile(p).value(), kNew);
    EXPECT_FALSE(fs::exists(p + ".tmp"));
  }
}

TEST_F(FilesTest, AFailedStepNamesItselfAndLeavesNoTemp) {
  const std::string p = Path("state.json");
  for (const StepCase& c : kSteps) {
    ASSERT_FALSE(WriteFileAtomic(p, kOld, 0600));
    {
      // The braces confine the injected failure to one write; the next round's first write has to
      // succeed.
      testsupport::FailAt fail(c.point, EIO);
      Error err = WriteFileAtomic(p, kNew, 0600);
      ASSERT_TRUE(err) << c.point;
      EXPECT_TRUE(err.Message().starts_with(std::string(c.step) + " ")) << err.Message();
      EXPECT_TRUE(err.Message().ends_with(": Input/output error")) << err.Message();
    }
    // For flush-folder the call reports an error although the new content is already in place: the
    // rename is not undone.
    EXPECT_TRUE(ReadFile(p).value() == (c.replaced ? kNew : kOld)) << c.point;
    EXPECT_FALSE(fs::exists(p + ".tmp")) << c.point;
  }
}

TEST_F(FilesTest, ReadFileErrors) {
  auto missing = ReadFile(Path("nope"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  EXPECT_NE(missing.error().Message().find("nope"), std::string::npos);

  // Opening a folder read-only works on Linux; it is the read that fails, so the error is not
  // ErrNotExist.
  auto folder = ReadFile(dir_.string());
  ASSERT_FALSE(folder.has_value());
  EXPECT_FALSE(Is(folder.error(), ErrNotExist));

  // A file where a folder should be: the path does not exist either.
  ASSERT_FALSE(WriteFileAtomic(Path("file"), "x", 0644));
  auto below_file = ReadFile(Path("file") + "/x.json");
  ASSERT_FALSE(below_file.has_value());
  EXPECT_TRUE(Is(below_file.error(), ErrNotExist)) << below_file.error().Message();
}

TEST_F(FilesTest, ReadsLargeFile) {
  // 307207 bytes: four full 64 KiB buffers and a rest of 45063, so ReadFile has to loop and append
  // a partial buffer.
  std::string big(300 * 1024 + 7, 'x');
  // Marks the start of each 4096-byte block with its number, 0 to 75, so lost or swapped blocks
  // show. The first mark is a zero byte, which must not end the content.
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i / 4096);
  const std::string p = Path("big.bin");
  ASSERT_FALSE(WriteFileAtomic(p, big, 0600));
  EXPECT_EQ(ReadFile(p).value(), big);
}

}  // namespace
}  // namespace vellbrim
