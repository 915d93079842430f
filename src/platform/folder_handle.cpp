/*
 * Keeps a folder open by descriptor and does its work through the *at calls relative to it, so a
 * renamed or replaced path does not redirect later operations. Open follows links to the place the
 * caller named; Child goes one level down and refuses links. OpenMaking joins the two: it walks up
 * to the nearest existing folder, opens that, then descends with Child, making what is missing.
 * The stored path serves to build error texts and the paths of children, not to reach the folder
 * again.
 */
#include "platform/folder_handle.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "core/syserror.h"
#include "platform/fileops.h"
#include "platform/winpath.h"

namespace vellbrim::platform {
namespace {

// O_NOFOLLOW together with O_DIRECTORY makes the open fail on a link, even one that leads to a
// folder.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

FolderEntry entryOf(std::string name, const struct stat& st) {
  return {.name = std::move(name),
          .regular = S_ISREG(st.st_mode),
          .size = static_cast<int64_t>(st.st_size),
          .modified = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
              std::chrono::seconds(st.st_mtim.tv_sec) +
              std::chrono::nanoseconds(st.st_mtim.tv_nsec)))};
}

// The last element of path in its own form.
std::string lastElement(const std::string& path) {
  if (IsWindowsForm(path)) return Base(path);
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

FolderHandle& FolderHandle::operator=(FolderHandle&& o) noexcept {
  // Without this check a self-move would close the descriptor it is about to keep. The -1 left in
  // o stops its destructor from closing the one handed over.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

FolderHandle::~FolderHandle() {
  if (fd_ >= 0) ::close(fd_);
}

std::string FolderHandle::PathOf(std::string_view name) const { return JoinPath(path_, name); }

Result<FolderHandle> FolderHandle::Open(const std::string& path) {
  Result<std::string> host = HostFile(path);
  if (!host) return Fail(host.error());
  const int fd = ::open(host->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError(errno, "open the folder", path));
  return FolderHandle(fd, path);
}

Result<FolderHandle> FolderHandle::OpenMaking(const std::string& path, uint32_t perm, bool* made) {
  if (made != nullptr) *made = false;
  // The missing folders at the end of path, the last first.
  std::vector<std::string> missing;
  // For /a/b/c with only /a present, the walk collects c, then b, and stops at /a. The loop
  // further down takes names from the back, so b is made before c.
  std::string at = CleanPath(path);
  while (true) {
    Result<std::string> host = HostFile(at);
    if (!host) return Fail(host.error());
    struct stat st {};
    if (::stat(host->c_str(), &st) == 0) break;
    if (errno != ENOENT) return Fail(ErrnoError(errno, "stat", at));
    const std::string parent = DirPath(at);
    // The root is its own parent; without this stop the walk would never end when even the root is
    // missing.
    if (parent == at) return Fail(ErrnoError(ENOENT, "open the folder", at));
    missing.push_back(lastElement(at));
    at = parent;
  }
  Result<FolderHandle> h = Open(at);
  while (h && !missing.empty()) {
    bool one = false;
    // The child is opened through the parent's descriptor before the assignment closes the parent.
    // If a step fails, folders made so far stay, and made still reports them.
    h = h->Child(missing.back(), true, perm, &one);
    missing.pop_back();
    if (one && made != nullptr) *made = true;
  }
  // Named as the caller named it, not as the walk up spelled it.
  if (h) h->path_ = CleanPath(path);
  return h;
}

Result<FolderHandle> FolderHandle::Child(std::string_view name, bool create, uint32_t perm,
                                         bool* made) const {
  if (made != nullptr) *made = false;
  const std::string n(name);
  const std::string path = PathOf(name);
  // Two passes at most: the first may create the folder, the second enters it. If it vanishes in
  // between, attempt is 1 and the ENOENT is returned instead of creating it again.
  for (int attempt = 0;; ++attempt) {
    const int fd = ::openat(fd_, n.c_str(), kFolderFlags);
    if (fd >= 0) return FolderHandle(fd, path);
    const int open_errno = errno;
    if (open_errno == ENOENT && create && attempt == 0) {
      if (::mkdirat(fd_, n.c_str(), perm) == 0) {
        if (made != nullptr) *made = true;
        continue;
      }
      if (errno != EEXIST) return Fail(ErrnoError(errno, "create the folder", path));
      continue;  // made meanwhile by someone else: enter it as it is
    }
    // The open's error code does not say clearly whether a link or a file stood in the way, so the
    // entry itself is examined. open_errno was saved because this call may change errno.
    struct stat st {};
    if (::fstatat(fd_, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) {
        return Fail(Error::WithCause(fmt::format("{} is a link", path), ErrIsLink));
      }
      if (!S_ISDIR(st.st_mode)) {
        return Fail(Error::WithCause(fmt::format("{} is not a folder", path), ErrNotFolder));
      }
    }
    return Fail(ErrnoError(open_errno, "open the folder", path));
  }
}

Result<int> FolderHandle::CreateFile(std::string_view name, uint32_t perm) const {
  const std::string n(name);
  // O_EXCL makes a name that is taken, even by a dangling link, fail with EEXIST. The caller owns
  // the returned descriptor and must close it.
  const int fd = ::openat(fd_, n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          perm);
  if (fd < 0) {
    if (errno == EEXIST) return Fail(ErrTargetExists.Wrapf("create {}", PathOf(name)));
    return Fail(ErrnoError(errno, "create", PathOf(name)));
  }
  return fd;
}

Error FolderHandle::Rename(std::string_view from, std::string_view to) const {
  const std::string f(from);
  const std::string t(to);
  if (::renameat(fd_, f.c_str(), fd_, t.c_str()) != 0) {
    return ErrnoError(errno, "rename", PathOf(from));
  }
  return {};
}

Error FolderHandle::Remove(std::string_view name) const {
  const std::string n(name);
  // With flags 0, unlinkat removes files and links but refuses folders.
  if (::unlinkat(fd_, n.c_str(), 0) != 0) return ErrnoError(errno, "remove", PathOf(name));
  return {};
}

Result<FolderEntry> FolderHandle::Entry(std::string_view name) const {
  const std::string n(name);
  struct stat st {};
  if (::fstatat(fd_, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(ErrnoError(errno, "stat", PathOf(name)));
  }
  return entryOf(n, st);
}

Result<std::vector<FolderEntry>> FolderHandle::List(std::string_view prefix) const {
  // Opening "." anew gives a read position of its own, so each listing starts at the beginning; a
  // dup of fd_ would share its offset. After fdopendir succeeds, closedir closes this descriptor.
  const int dup = ::openat(fd_, ".", kFolderFlags);
  if (dup < 0) return Fail(ErrnoError(errno, "list", path_));
  DIR* dir = ::fdopendir(dup);
  if (dir == nullptr) {
    const int e = errno;
    ::close(dup);
    return Fail(ErrnoError(e, "list", path_));
  }
  std::vector<FolderEntry> out;
  // readdir returns null both at the end and on failure, and only errno tells them apart. It is
  // cleared here and again after each entry, as fstatat may have set it.
  errno = 0;
  while (const dirent* d = ::readdir(dir)) {
    const std::string_view name = d->d_name;
    if (!name.starts_with(prefix) || name == "." || name == "..") continue;
    struct stat st {};
    // An entry gone since it was listed is simply not there.
    if (::fstatat(fd_, d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      out.push_back(entryOf(std::string(name), st));
    }
    errno = 0;
  }
  // Read before closedir can change it. A failure partway drops the entries gathered so far.
  const int e = errno;
  ::closedir(dir);
  if (e != 0) return Fail(ErrnoError(e, "list", path_));
  return out;
}

Error FolderHandle::Flush() const {
  if (::fsync(fd_) != 0) return ErrnoError(errno, "flush the folder", path_);
  return {};
}

}  // namespace vellbrim::platform
