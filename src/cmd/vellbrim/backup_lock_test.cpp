/*
 * Tests the lock from inside one process and, through OtherProcess, from a second one. The cases
 * follow the lock file from creation to removal, since its presence shows whether the lock is
 * held, and they compare the refusal texts exactly. Every test that takes the lock releases it,
 * because the lock state is shared by the whole process.
 */
#include "cmd/vellbrim/backup_lock.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "cmd/vellbrim/backup_lock_test.h"
#include "testing/support/temp_dir.h"

namespace vellbrim::cli {
namespace {

namespace fs = std::filesystem;

std::string Upper(std::string s) {
  // Taking unsigned char keeps bytes above 127 from reaching toupper as negative values, which is
  // undefined.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

TEST(BackupLock, HeldFileExistsUntilTheLastReleaseAndRefusesOtherProcesses) {
  testsupport::TempDir tmp;
  std::string dir = tmp / "new/folder";
  std::string file = dir + "/backup.lock";
  // Forked before the lock is taken; otherwise the child would inherit the held count and re-enter
  // instead of being refused.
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
  // The other process created the file again to take the lock and removed it on release.
  EXPECT_FALSE(fs::exists(file));
}

TEST(BackupLock, SpellingsOfTheSameFolderReenter) {
  testsupport::TempDir tmp;
  std::string dir = tmp / "locks";
  auto first = lockBackupAt(dir);
  ASSERT_TRUE(first) << first.error().Message();
  // The paths match after lexical cleaning and without regard to case, so the folder x need not
  // exist. Each pass releases its own acquisition and leaves the first in place.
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
  // The refusal comes before the folder is created.
  EXPECT_FALSE(fs::exists(tmp / "b"));
  (*held)();
  auto now = lockBackupAt(tmp / "b");
  ASSERT_TRUE(now) << now.error().Message();
  (*now)();
}

TEST(BackupLock, RelativeFolderIsMadeAbsolute) {
  EXPECT_EQ(backupLockPath("x/../y"), (fs::current_path() / "y/backup.lock").string());
  // A Windows path is cleaned as such and doesn't get the current folder put in front.
  EXPECT_EQ(backupLockPath("C:\\ProgramData\\.\\vellbrim\\x\\..\\"),
            "C:\\ProgramData\\vellbrim\\backup.lock");
  // The parent step cannot climb above the share, so srv and share both remain.
  EXPECT_EQ(backupLockPath("\\\\srv\\share\\..\\d"), "\\\\srv\\share\\d\\backup.lock");
}

TEST(BackupLock, UnwritableFolderIsReportedWithThePath) {
  if (::geteuid() == 0) GTEST_SKIP() << "root opens any file";
  testsupport::TempDir tmp;
  fs::create_directories(tmp / "ro");
  // Without write permission the folder can be entered, but creating the lock file in it fails
  // with EACCES.
  fs::permissions(tmp / "ro", fs::perms::owner_read | fs::perms::owner_exec);
  auto r = lockBackupAt(tmp / "ro");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "cannot open the backup lock " + (tmp / "ro/backup.lock") +
                                     ": access denied (the folder may be read-only, or another "
                                     "program holds the file)");
}

}  // namespace
}  // namespace vellbrim::cli
