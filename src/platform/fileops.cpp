/*
 * Turns Linux calls for flushing, timestamps, free space, renaming, sparse ranges and file
 * identity into Error and Result values. Functions given a path look it up themselves; those given
 * a descriptor leave it open for the caller, who still owns it. RenameNoReplace first asks the
 * kernel to refuse a taken name and falls back to a hard link where that is not supported.
 * SupportsSparse tries the same kind of punch that PunchHole makes, on a scratch file in the
 * folder in question.
 */
#include "platform/fileops.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "core/syserror.h"
#include "platform/winpath.h"

namespace vellbrim::platform {
namespace {

// Closes its descriptor on scope exit. A negative value is held but not closed, so the result of
// an open can be wrapped before it is checked.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ~ScopedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// fsync works on a read-only descriptor, so no write permission is needed. FlushDir adds
// O_DIRECTORY through flags, which makes a path that is not a folder fail at the open.
Error FlushPath(const std::string& path, int flags, std::string_view what) {
  ScopedFd fd(::open(path.c_str(), flags | O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return ErrnoError(errno, fmt::format("flush {} {}: open", what, path));
  if (::fsync(fd.get()) != 0) return ErrnoError(errno, fmt::format("flush {} {}", what, path));
  return {};
}

// Only EEXIST becomes the sentinel, so callers can tell a taken name from other failures with Is.
Error RenameError(int e, const std::string& from, const std::string& to) {
  if (e == EEXIST) return ErrTargetExists.Wrapf("rename {} to {}", from, to);
  return ErrnoError(e, fmt::format("rename {} to {}", from, to));
}

// An unnamed scratch file in dir, removed when closed.
Result<int> ScratchFile(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // These codes can mean that the kernel or file system lacks O_TMPFILE, so a named file, unlinked
  // at once, is tried instead. Others, such as a missing folder, are final.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return Fail(ErrnoError(errno, fmt::format("create scratch file in {}", dir)));
  }
  std::string tmpl = dir + "/.sparse-probe-XXXXXX";
  fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError(errno, fmt::format("create scratch file in {}", dir)));
  ::unlink(tmpl.c_str());
  return fd;
}

// Division truncates toward zero, yet tv_nsec must lie in 0..999999999, so a time before the epoch
// borrows a second: -1500000000 ns splits into -1 s and -500000000 ns, then becomes -2 s and
// 500000000 ns.
timespec TimeSpecOf(Clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += 1000000000;
    --ts.tv_sec;
  }
  return ts;
}

}  // namespace

Error Flush(int fd, std::string_view name) {
  if (::fsync(fd) != 0) return ErrnoError(errno, fmt::format("flush {}", name));
  return {};
}

Error FlushFile(const std::string& path) { return FlushPath(path, 0, "file"); }

Error FlushDir(const std::string& path) { return FlushPath(path, O_DIRECTORY, "directory"); }

Error SetFileTimes(const std::string& path, Clock::time_point t) {
  Result<std::string> host = HostFile(path);
  if (!host) return host.error();
  const timespec times[2] = {TimeSpecOf(t), TimeSpecOf(t)};
  if (::utimensat(AT_FDCWD, host->c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    return ErrnoError(errno, "set the times of", *host);
  }
  return {};
}

Error SetOpenFileTimes(int fd, std::string_view name, Clock::time_point t) {
  const timespec times[2] = {TimeSpecOf(t), TimeSpecOf(t)};
  if (::futimens(fd, times) != 0) return ErrnoError(errno, "set the times of", name);
  return {};
}

uint32_t FileCreationMask() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // For a line such as "Umask:", a tab and "0022", the text after the six-character label is
    // parsed as octal, with the tab skipped, giving 18 decimal.
    if (line.starts_with("Umask:")) return static_cast<uint32_t>(std::stoul(line.substr(6), nullptr, 8));
  }
  // Kernels before 4.7 do not show it: read it by setting it back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

Result<SpaceInfo> FreeSpace(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) {
    return Fail(ErrnoError(errno, fmt::format("free space of {}", path)));
  }
  // statvfs counts blocks in units of f_frsize; f_bsize is used only when that is 0. With a unit
  // of 4096, 1000 blocks make 4096000 bytes.
  const uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  return SpaceInfo{.available = st.f_bavail * unit, .free = st.f_bfree * unit, .total = st.f_blocks * unit};
}

Error RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int e = errno;
  // A file system without RENAME_NOREPLACE answers EINVAL, a kernel without renameat2 ENOSYS. Both
  // lead to the link method, which also refuses a taken name.
  if (e == EINVAL || e == ENOSYS) return fileops_internal::RenameByLink(from, to);
  return RenameError(e, from, to);
}

namespace fileops_internal {

// link itself fails with EEXIST when to is taken, so no separate check is needed that another
// process could race. Between the two calls the file has both names.
Error RenameByLink(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) != 0) return RenameError(errno, from, to);
  if (::unlink(from.c_str()) != 0) {
    // Kept because the unlink below may overwrite errno.
    const int e = errno;
    // Leave the names as they were rather than the file under both.
    ::unlink(to.c_str());
    return ErrnoError(e, fmt::format("rename {} to {}: remove old name", from, to));
  }
  return {};
}

}  // namespace fileops_internal

Error PunchHole(int fd, int64_t offset, int64_t length) {
  // fallocate rejects a length of 0 with EINVAL, so an empty range counts as done here.
  if (length <= 0) return {};
  if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, length) != 0) {
    return ErrnoError(errno, fmt::format("punch hole at {} length {}", offset, length));
  }
  return {};
}

Result<std::optional<int64_t>> NextData(int fd, int64_t offset) {
  off_t at = ::lseek(fd, offset, SEEK_DATA);
  if (at >= 0) return std::optional<int64_t>(at);
  // ENXIO means that no data follows or that offset is at or past the end: an answer, not a
  // failure.
  if (errno == ENXIO) return std::optional<int64_t>();
  return Fail(ErrnoError(errno, fmt::format("find data from {}", offset)));
}

Result<int64_t> NextHole(int fd, int64_t offset) {
  off_t at = ::lseek(fd, offset, SEEK_HOLE);
  if (at >= 0) return static_cast<int64_t>(at);
  if (errno == ENXIO) return offset;
  return Fail(ErrnoError(errno, fmt::format("find hole from {}", offset)));
}

Result<bool> SupportsSparse(const std::string& dir) {
  Result<int> scratch = ScratchFile(dir);
  if (!scratch) return Fail(scratch.error().Wrap("check sparse files"));
  ScopedFd fd(*scratch);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(ErrnoError(errno, fmt::format("check sparse files in {}", dir)));
  const size_t block = st.st_blksize > 0 ? static_cast<size_t>(st.st_blksize) : 4096;
  // Real data is written so that the punch below has blocks to free; it takes the first of the two
  // and so stays inside the file.
  std::vector<char> data(2 * block, 'x');
  if (::pwrite(fd.get(), data.data(), data.size(), 0) != static_cast<ssize_t>(data.size())) {
    return Fail(ErrnoError(errno, fmt::format("check sparse files in {}: write", dir)));
  }
  if (::fallocate(fd.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(block)) == 0) {
    return true;
  }
  // Only this code answers no. Other failures leave the question open and are returned as errors.
  if (errno == EOPNOTSUPP) return false;
  return Fail(ErrnoError(errno, fmt::format("check sparse files in {}", dir)));
}

Result<FileID> FileIdentity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(ErrnoError(errno, fmt::format("identify {}", path)));
  return FileID{.device = st.st_dev, .inode = st.st_ino};
}

Result<FileID> FileIdentity(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(ErrnoError(errno, fmt::format("identify open file {}", fd)));
  return FileID{.device = st.st_dev, .inode = st.st_ino};
}

Result<bool> SameFile(const std::string& a, const std::string& b) {
  Result<FileID> ia = FileIdentity(a);
  if (!ia) return Fail(ia.error());
  Result<FileID> ib = FileIdentity(b);
  if (!ib) return Fail(ib.error());
  // Device and inode must both match, since inode numbers are unique only within one file system.
  return *ia == *ib;
}

}  // namespace vellbrim::platform
