#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace vellbrim {
namespace {

std::string ParentDir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Closes on scope exit unless released.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

Error WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError(errno, "write", path);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Sets created once the file exists, so that only a file of ours is removed
// on failure.
Error WriteTemp(const std::string& tmp, std::string_view data, mode_t mode, bool& created) {
  // A .tmp left by a crash may carry another mode or be a link elsewhere;
  // start from a fresh file of our own.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return ErrnoError(errno, "remove stale", tmp);
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (fd.get() < 0) return ErrnoError(errno, "create", tmp);
  created = true;
  // The umask may have dropped bits the caller asked for.
  if (::fchmod(fd.get(), mode) != 0) return ErrnoError(errno, "chmod", tmp);
  if (Error e = WriteAll(fd.get(), data, tmp)) return e;
  if (::fsync(fd.get()) != 0) return ErrnoError(errno, "flush", tmp);
  if (::close(fd.Release()) != 0) return ErrnoError(errno, "close", tmp);
  return {};
}

}  // namespace

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  const std::string tmp = path + ".tmp";
  bool created = false;
  Error err = WriteTemp(tmp, data, mode, created);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = ErrnoError(errno, "rename", tmp);
  if (err) {
    if (created) ::unlink(tmp.c_str());
    return err;
  }
  const std::string dir = ParentDir(path);
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() < 0) return ErrnoError(errno, "open folder", dir);
  if (::fsync(dfd.get()) != 0) return ErrnoError(errno, "flush folder", dir);
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(ErrnoError(errno, "open", path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(ErrnoError(errno, "stat", path));
  std::string out;
  if (S_ISREG(st.st_mode)) out.reserve(static_cast<size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError(errno, "read", path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace vellbrim
