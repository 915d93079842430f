// dir-backup killed with SIGKILL at the engine's named commit steps, then
// run again: the next run goes on from what was committed, and every file
// restores byte for byte.
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/vellbrim/commands.h"
#include "core/log.h"
#include "dirbackup/appender.h"
#include "dirbackup/blockwriter.h"
#include "dirbackup/writer.h"
#include "platform/volumes.h"
#include "testing/support/child.h"
#include "testing/support/data.h"
#include "testing/support/temp_dir.h"

namespace vellbrim::cli {
namespace {

// Searched for in the log of the second run, so it must match the engine's wording. Otherwise the
// cases that resume would fail.
constexpr char kResumed[] = "a previous build did not finish, and its committed prefix can be resumed";

// Maps the volume C: to a temporary folder, so the commands can be given Windows paths, and fills
// a tree there with files whose contents the test remembers for comparison.
class DirBackupCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir((tmp_ / "C").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((tmp_ / "C/tree").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((tmp_ / "C/tree/sub").c_str(), 0755), 0);
    platform::VolumeMap m;
    ASSERT_FALSE(m.Put(platform::Volume{.volume = "C:", .path = tmp_ / "C", .filesystem = "NTFS",
                                        .serial = 1}));
    map_ = std::make_unique<platform::ScopedVolumeMap>(std::move(m));
    // Twelve files of 300 KiB and more, which do not compress: two to a
    // batch in either format with the child's batch sizes.
    for (int i = 0; i < 12; i++) {
      const std::string key = (i % 2 ? "sub/f" : "f") + std::to_string(i) + ".bin";
      // Sizes run from 307200 to 307211 bytes and each file has its own seed, so a mix-up between
      // files shows in the content.
      files_[key] = testsupport::RandomBytes(300 * 1024 + static_cast<size_t>(i), i + 1);
      tmp_.Write("C/tree/" + key, files_[key]);
    }
  }

  Args Backup(int format) const {
    return {"-root", "C:\\tree", "-pack", "C:\\job\\tree.pack", "-catalog", "C:\\job\\tree.db",
            "-format", std::to_string(format)};
  }

  testsupport::TempDir tmp_;
  std::unique_ptr<platform::ScopedVolumeMap> map_;
  std::map<std::string, std::string> files_;
};

TEST_F(DirBackupCrashTest, KilledAtACommitStepThenRunAgain) {
  const struct {
    int format;
    const char* point;
    int hit;
    bool resumes;  // whether a prefix was committed before the kill
  } cases[] = {
      {1, "build-marked", 1, false},
      {1, "batch-synced", 2, true},
      {1, "batch-committed", 3, true},
      {2, "batch-synced", 1, false},
      {2, "batch-committed", 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.point) + " format " + std::to_string(c.format));
    testsupport::TempDir job;
    ASSERT_EQ(::rmdir((tmp_ / "C/job").c_str()) == 0 || errno == ENOENT, true);
    // Each case gets a new folder behind the same C:\job path, so no pack or catalogue is carried
    // over from the case before.
    ASSERT_EQ(::symlink(job.path().c_str(), (tmp_ / "C/job").c_str()), 0);

    auto child = testsupport::Child::Fork([&] {
      if (std::freopen("/dev/null", "w", stdout) == nullptr) return 3;
      dirbackup::writerBatchFiles = 2;
      // Any two of the files exceed this limit of 614400 bytes (307200 + 307201 = 614401), while
      // one alone stays below it. Both settings change only the forked child, and the second run
      // in the parent keeps its own.
      dirbackup::v2CommitBatchBytes = 600 * 1024;
      int hits = 0;
      dirbackup::crashPoint = [&](std::string_view p) {
        // SIGKILL cannot be caught, so no destructor or clean-up runs in the child. Only hits of
        // the named step are counted.
        if (p == c.point && ++hits == c.hit) ::raise(SIGKILL);
      };
      return dirBackupCommand(Backup(c.format));
    });
    ASSERT_TRUE(child);
    std::optional<testsupport::ExitStatus> st = (*child)->Wait();
    ASSERT_TRUE(st);
    // Fails when the step was not reached often enough, because the child then ends normally with
    // an exit code.
    ASSERT_EQ(st->signal, SIGKILL) << "exit " << st->code;

    auto records = std::make_shared<CaptureHandler>();
    const Logger saved = Logger::Default();
    Logger::SetDefault(Logger(records));
    ::testing::internal::CaptureStdout();
    const int code = dirBackupCommand(Backup(c.format));
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(code, 0) << out << records->Text();
    // Checked in both directions: a run with no committed prefix must not claim to resume one.
    EXPECT_EQ(records->Text().find(kResumed) != std::string::npos, c.resumes) << records->Text();
    // The total has to be 12 for a resumed build as well as for a fresh one.
    EXPECT_NE(out.find("  packed 12/12 files\n"), std::string::npos) << out;

    for (const auto& [key, content] : files_) {
      const std::string dest = job / ("out/" + key);
      ::testing::internal::CaptureStdout();
      // Every file is restored by itself, so those packed before the kill and those packed after
      // it are both read back.
      const int restored = dirRestoreCommand(
          {"-pack", "C:\\job\\tree.pack", "-catalog", "C:\\job\\tree.db", "-path", key, "-out", dest});
      ::testing::internal::GetCapturedStdout();
      ASSERT_EQ(restored, 0) << key;
      EXPECT_EQ(testsupport::ReadText(dest), content) << key;
    }
    Logger::SetDefault(saved);
    // Removes only the link, which frees the path for the next case's folder.
    ASSERT_EQ(::unlink((tmp_ / "C/job").c_str()), 0);
  }
}

}  // namespace
}  // namespace vellbrim::cli
