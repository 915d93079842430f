#include "cmd/vellbrim/backup_lock.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "testing/support/child.h"
#include "testing/support/temp_dir.h"

namespace vellbrim::cli {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOtherProcess =
    "another backup is already running on this host (manual run or the vellbrim service)";

std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// A second process, forked while this one holds no lock, that tries the
// lock on request and answers with the error text ("" when it got it and
// released it again).
class OtherProcess {
 public:
  explicit OtherProcess(std::string dir) {
    int ask[2], answer[2];
    EXPECT_EQ(::pipe(ask), 0);
    EXPECT_EQ(::pipe(answer), 0);
    auto child = testsupport::Child::Fork([&] {
      ::close(ask[1]);
      ::close(answer[0]);
      char c;
      while (::read(ask[0], &c, 1) == 1) {
        auto unlock = lockBackupAt(dir);
        std::string msg = unlock ? "" : unlock.error().Message();
        if (unlock) (*unlock)();
        msg += '\n';
        if (::write(answer[1], msg.data(), msg.size()) != static_cast<ssize_t>(msg.size())) return 1;
      }
      return 0;
    });
    EXPECT_TRUE(child) << child.error().Message();
    if (child) child_ = std::move(*child);
    ::close(ask[0]);
    ::close(answer[1]);
    ask_ = ask[1];
    answer_ = answer[0];
  }
  ~OtherProcess() {
    ::close(ask_);
    ::close(answer_);
    if (!child_) return;
    auto st = child_->Wait();
    EXPECT_TRUE(st && st->code == 0);
  }
  std::string TryLock() {
    EXPECT_EQ(::write(ask_, "x", 1), 1);
    std::string out;
    char c;
    while (::read(answer_, &c, 1) == 1 && c != '\n') out += c;
    return out;
  }

 private:
  std::unique_ptr<testsupport::Child> child_;
  int ask_;
  int answer_;
};

TEST(BackupLock, HeldFileExistsUntilTheLastReleaseAndRefusesOtherProcesses) {
  testsupport::TempDir tmp;
  std::string dir = tmp / "new/folder";
  std::string file = dir + "/backup.lock";
  OtherProcess other(dir);

  auto outer = lockBackupAt(dir);
  ASSERT_TRUE(outer) << outer.error().Message();
  EXPECT_TRUE(fs::exists(file)) << "the missing folder is created and the file is there while held";
  EXPECT_EQ(other.TryLock(), kOtherProcess);

  auto inner = lockBackupAt(dir);
  ASSERT_TRUE(inner) << inner.error().Message();
  (*inner)();
  (*inner)();  // a second call must not release the outer acquisition
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(other.TryLock(), kOtherProcess);

  (*outer)();
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(other.TryLock(), "") << "free again for another process";
  EXPECT_FALSE(fs::exists(file));
}

TEST(BackupLock, SpellingsOfTheSameFolderReenter) {
  testsupport::TempDir tmp;
  std::string dir = tmp / "locks";
  auto first = lockBackupAt(dir);
  ASSERT_TRUE(first) << first.error().Message();
  for (const std::string& same : {Upper(dir), dir + "/", dir + "/./x/..", dir + "//"}) {
    auto again = lockBackupAt(same);
    ASSERT_TRUE(again) << same << ": " << again.error().Message();
    (*again)();
  }
  EXPECT_TRUE(fs::exists(dir + "/backup.lock"));
  (*first)();
  EXPECT_FALSE(fs::exists(dir + "/backup.lock"));
}

TEST(BackupLock, AnotherFolderInTheSameProcessIsRefused) {
  testsupport::TempDir tmp;
  auto held = lockBackupAt(tmp / "a");
  ASSERT_TRUE(held);
  auto other = lockBackupAt(tmp / "b");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "a backup is already running in this process for " +
                                         (tmp / "a/backup.lock") + ", so " + (tmp / "b/backup.lock") +
                                         " cannot be locked too");
  EXPECT_FALSE(fs::exists(tmp / "b"));
  (*held)();
  auto now = lockBackupAt(tmp / "b");
  ASSERT_TRUE(now) << now.error().Message();
  (*now)();
}

TEST(BackupLock, RelativeFolderIsMadeAbsolute) {
  EXPECT_EQ(backupLockPath("x/../y"), (fs::current_path() / "y/backup.lock").string());
  EXPECT_EQ(backupLockPath("C:\\ProgramData\\.\\vellbrim\\x\\..\\"),
            "C:\\ProgramData\\vellbrim\\backup.lock");
  EXPECT_EQ(backupLockPath("\\\\srv\\share\\..\\d"), "\\\\srv\\share\\d\\backup.lock");
}

TEST(BackupLock, UnwritableFolderIsReportedWithThePath) {
  if (::geteuid() == 0) GTEST_SKIP() << "root opens any file";
  testsupport::TempDir tmp;
  fs::create_directories(tmp / "ro");
  fs::permissions(tmp / "ro", fs::perms::owner_read | fs::perms::owner_exec);
  auto r = lockBackupAt(tmp / "ro");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "cannot open the backup lock " + (tmp / "ro/backup.lock") +
                                     ": access denied (the folder may be read-only, or another "
                                     "program holds the file)");
}

}  // namespace
}  // namespace vellbrim::cli
