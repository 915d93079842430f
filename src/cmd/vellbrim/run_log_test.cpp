/*
 * Checks run log naming, the numbering of runs that start in the same second, the file mode and
 * the failure when the folder cannot be made. The fixture fixes both the time zone and the start
 * time, so the expected names are constants, and the tests that create files do so in temporary
 * folders.
 */
#include "cmd/vellbrim/run_log.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "testing/support/env.h"
#include "testing/support/temp_dir.h"

namespace vellbrim::cli {
namespace {

namespace fs = std::filesystem;

class RunLogTest : public ::testing::Test {
 protected:
  // runLogName formats local time, so without a fixed zone the expected hour would depend on the
  // machine.
  testsupport::ScopedTZ tz_{"UTC"};
  // 2024-01-31 22:00:00 UTC
  const Clock::time_point start_ = Clock::from_time_t(1706738400);
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(RunLogTest, NameHasTheCommandAndTheLocalStartTime) {
  EXPECT_EQ(runLogName("backup", start_), "backup-20240131-220000.log");
}

TEST_F(RunLogTest, RunsInTheSameSecondKeepTheirOwnFiles) {
  testsupport::TempDir tmp;
  // Neither level of this path exists yet, so the first call must also create the parents.
  std::string dir = tmp / "logs/deeper";
  auto first = createRunLog(dir, "backup", start_);
  ASSERT_TRUE(first) << first.error().Message();
  (*first)->Write("first\n");
  auto second = createRunLog(dir, "backup", start_);
  ASSERT_TRUE(second) << second.error().Message();
  (*second)->Write("second\n");
  auto third = createRunLog(dir, "backup", start_);
  ASSERT_TRUE(third);
  (*first)->Close();
  (*second)->Close();
  (*third)->Close();

  EXPECT_EQ((*first)->path(), dir + "/backup-20240131-220000.log");
  EXPECT_EQ((*second)->path(), dir + "/backup-20240131-220000-2.log");
  EXPECT_EQ((*third)->path(), dir + "/backup-20240131-220000-3.log");
  EXPECT_EQ(Slurp((*first)->path()), "first\n");
  EXPECT_EQ(Slurp((*second)->path()), "second\n");
}

TEST_F(RunLogTest, FileIsNotReadableByOthers) {
  testsupport::TempDir tmp;
  // With umask 022 the requested 0640 comes through whole; a stricter mask such as 077 would leave
  // 0600 and fail the comparison.
  mode_t old = ::umask(022);
  auto f = createRunLog(tmp.path(), "restore", start_);
  ::umask(old);
  ASSERT_TRUE(f);
  struct stat st;
  ASSERT_EQ(::stat((*f)->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(RunLogTest, FolderThatCannotBeMadeFails) {
  testsupport::TempDir tmp;
  // A regular file stands where a parent folder is needed.
  std::ofstream(tmp / "file") << "x";
  auto f = createRunLog(tmp / "file/logs", "backup", start_);
  EXPECT_FALSE(f);
}

}  // namespace
}  // namespace vellbrim::cli
