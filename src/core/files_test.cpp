#include "core/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace vellbrim {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vb-files-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const char* name) const { return (dir_ / name).string(); }
  static mode_t ModeOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  fs::path dir_;
};

TEST_F(FilesTest, ReplacesContentAndMode) {
  const std::string p = Path("state.json");
  ASSERT_FALSE(WriteFileAtomic(p, "{\"a\": 1}", 0644));
  EXPECT_EQ(ReadFile(p).value(), "{\"a\": 1}");
  EXPECT_EQ(ModeOf(p), 0644u);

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

  err = WriteFileAtomic(Path("missing/x.json"), "data", 0644);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("create"), std::string::npos) << err.Message();
}

TEST_F(FilesTest, ReadFileErrors) {
  auto missing = ReadFile(Path("nope"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  EXPECT_NE(missing.error().Message().find("nope"), std::string::npos);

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
  std::string big(300 * 1024 + 7, 'x');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i / 4096);
  const std::string p = Path("big.bin");
  ASSERT_FALSE(WriteFileAtomic(p, big, 0600));
  EXPECT_EQ(ReadFile(p).value(), big);
}

}  // namespace
}  // namespace vellbrim
