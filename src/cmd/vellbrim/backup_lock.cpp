/*
 * Guards backups with an flock on a file, plus a count for nested use within the process.
 * lockBackupAt resolves the path, then either raises the count or creates the folder and calls
 * openAndLock. Each success returns an unlock function that gives back one acquisition, and the
 * last one removes and closes the file. The state below describes the one lock held and is read
 * and changed under lockMu.
 */
#include "cmd/vellbrim/backup_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>

#include "core/files.h"
#include "core/syserror.h"
#include "platform/unicode.h"
#include "platform/winpath.h"

namespace vellbrim::cli {
namespace {

constexpr const char* kLockName = "backup.lock";

// One lock per process, whatever its path.
std::mutex lockMu;
// Acquisitions not yet released. While it is zero, lockHandle is -1 and both paths are empty.
int lockHeld = 0;
int lockHandle = -1;
std::string lockPath;
std::string lockHostPath;

// Opens and locks the file at host path, making sure that the file locked is
// the one the path names: a holder that released in between removed it.
Result<int> openAndLock(const std::string& host, const std::string& shown) {
  for (;;) {
    int fd = ::open(host.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EACCES || errno == EPERM || errno == EROFS) {
        return Fail(Errorf(
            "cannot open the backup lock {}: access denied (the folder may be read-only, or another "
            "program holds the file)",
            shown));
      }
      return Fail(ErrnoError(errno, "open").Wrapf("backup lock {}", shown));
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      if (e == EWOULDBLOCK) {
        return Fail(Error::New(
            "another backup is already running on this host (manual run or the vellbrim service)"));
      }
      return Fail(ErrnoError(e, "lock").Wrapf("backup lock {}", shown));
    }
    // Example: we open inode 1, its holder unlinks and closes it, and our flock on inode 1 then
    // succeeds. The path is now gone or names inode 2, where another process could hold a lock
    // too, so the loop opens it afresh.
    struct stat held, named;
    if (::fstat(fd, &held) == 0 && ::stat(host.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      return fd;
    }
    ::close(fd);
  }
}

void release() {
  std::lock_guard lock(lockMu);
  if (lockHeld > 0) lockHeld--;
  if (lockHeld == 0 && lockHandle >= 0) {
    // Removed while still locked, so that no other process locks a file that
    // the path no longer names.
    ::unlink(lockHostPath.c_str());
    ::close(lockHandle);
    lockHandle = -1;
    lockPath.clear();
    lockHostPath.clear();
  }
}

// Copies of the returned function share the flag, and exchange lets a single call through even
// when several threads race.
UnlockFunc releaseOnce() {
  auto done = std::make_shared<std::atomic<bool>>(false);
  return [done] {
    if (!done->exchange(true)) release();
  };
}

}  // namespace

std::string backupLockPath(const std::string& dir) {
  if (platform::IsWindowsForm(dir)) return platform::Join({dir, kLockName});
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(std::filesystem::path(dir), ec);
  if (ec) p = std::filesystem::path(dir);
  return (p / kLockName).lexically_normal().string();
}

Result<UnlockFunc> lockBackupAt(const std::string& dir) {
  std::string path = backupLockPath(dir);
  std::lock_guard lock(lockMu);
  // An flock belongs to the open file, so opening it again here would be refused just as for
  // another process. Nested use is therefore counted without touching the file.
  if (lockHeld > 0) {
    if (platform::EqualFold(path, lockPath)) {
      lockHeld++;
      return releaseOnce();
    }
    return Fail(Errorf("a backup is already running in this process for {}, so {} cannot be locked too",
                       lockPath, path));
  }
  // c_str() would end at an embedded NUL and lock a different path.
  if (path.find('\0') != std::string::npos) return Fail(ErrnoError(EINVAL, "lock path"));
  auto host = platform::HostFile(path);
  if (!host) return Fail(host.error());
  std::string host_dir = std::filesystem::path(*host).parent_path().string();
  if (Error err = MakeDirs(host_dir, 0755)) return Fail(err);
  auto fd = openAndLock(*host, path);
  if (!fd) return Fail(fd.error());
  // Set after every step that can fail, so an error leaves the process holding nothing.
  lockHeld = 1;
  lockHandle = *fd;
  lockPath = path;
  lockHostPath = *host;
  return releaseOnce();
}

}  // namespace vellbrim::cli
