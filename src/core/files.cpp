#include "core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/crash_point.h"
#include "core/unique_fd.h"

namespace vellbrim {
namespace {

std::string ParentDir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Runs one step behind its crash point, which may fail it with an errno
// value instead; returns 0 or the errno value.
template <class Op>
int Step(std::string_view point, Op op) {
  if (int e = CrashPoint(point)) return e;
  return op() == 0 ? 0 : errno;
}

// Sets created once the file exists, so that only a file of ours is removed
// on failure.
Error WriteTemp(const std::string& tmp, std::string_view data, const AtomicWriteOptions& opts,
                bool& created) {
  // A .tmp left by a crash may carry another mode or be a link elsewhere;
  // start from a fresh file of our own.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return ErrnoError(errno, "remove stale", tmp);
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, opts.mode));
  if (fd.get() < 0) return ErrnoError(errno, "create", tmp);
  created = true;
  // The umask may have dropped bits the caller asked for.
  if (::fchmod(fd.get(), opts.mode) != 0) return ErrnoError(errno, "chmod", tmp);
  if (int e = CrashPoint("WriteFileAtomic/write")) return ErrnoError(e, "write", tmp);
  if (Error e = WriteAll(fd.get(), data, tmp)) return e;
  if (opts.flush) {
    if (int e = Step("WriteFileAtomic/flush", [&] { return ::fsync(fd.get()); })) {
      return ErrnoError(e, "flush", tmp);
    }
  }
  if (int e = Step("WriteFileAtomic/close", [&] { return ::close(fd.Release()); })) {
    return ErrnoError(e, "close", tmp);
  }
  return {};
}

}  // namespace

// Each step keeps the target whole, holding either the old content or the
// new one, whatever point a crash stops at:
//   create, write  the target is untouched; only "<path>.tmp" is partial, and
//                  the next write removes it before it starts.
//   flush, close   the new content is on the disk under the temporary name
//                  before any name points at it, so the rename cannot publish
//                  a file whose data a power loss would drop.
//   rename         atomic: the name moves from the old file to the new one in
//                  one step; a failure removes the temporary file.
//   flush folder   makes the rename itself durable; before it, a power loss
//                  may bring back the old content, never a mix or nothing.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return WriteFileAtomic(path, data, AtomicWriteOptions{.mode = mode});
}

Error WriteFileAtomic(const std::string& path, std::string_view data,
                      const AtomicWriteOptions& opts) {
  const std::string tmp = opts.temp.empty() ? path + ".tmp" : opts.temp;
  bool created = false;
  Error err = WriteTemp(tmp, data, opts, created);
  if (!err) {
    if (int e = Step("WriteFileAtomic/rename",
                     [&] { return ::rename(tmp.c_str(), path.c_str()); })) {
      err = ErrnoError(e, "rename", tmp);
    }
  }
  if (err) {
    if (created) ::unlink(tmp.c_str());
    return err;
  }
  if (!opts.flush) return {};
  const std::string dir = ParentDir(path);
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() < 0) return ErrnoError(errno, "open folder", dir);
  if (int e = Step("WriteFileAtomic/flush-folder", [&] { return ::fsync(dfd.get()); })) {
    return ErrnoError(e, "flush folder", dir);
  }
  return {};
}

Error WriteAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return path.empty() ? ErrnoError(errno, "write") : ErrnoError(errno, "write", path);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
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

Error MakeDirs(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return ErrnoError(ENOTDIR, "mkdir " + path);
  }
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return {};
  size_t cut = path.find_last_of('/', end);
  if (cut != std::string::npos && cut > 0) {
    if (Error err = MakeDirs(path.substr(0, cut), mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return ErrnoError(errno, "mkdir " + path);
  }
  return {};
}

}  // namespace vellbrim
