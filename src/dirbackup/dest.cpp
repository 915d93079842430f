/*
 * Runs file operations on a destination, either through the operations set in a Dest or with POSIX
 * calls on this host. The path operations that take a Dest choose between the two inside a
 * callback handed to within, which passes it to the Dest's In when one is set, so the local
 * fallback runs under In as well. Local operations first turn the given name into a host path and
 * normally report errors under the name as given. Free space is measured through replaceable hooks
 * that start out as PackVolume. flushFolder is the exception: it works on this host without going
 * through In.
 */
#include "dirbackup/dest.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "core/block_image.h"
#include "core/syserror.h"
#include "dirbackup/space.h"
#include "platform/fileops.h"
#include "platform/winpath.h"

namespace vellbrim::dirbackup {
namespace {

// The host path of name. A NUL would cut the name short at the system
// call, so it is refused before any file call.
Result<std::string> HostName(const std::string& name, std::string_view op) {
  if (name.find('\0') != std::string::npos) return Fail(ErrnoError(EINVAL, op, name));
  return platform::HostFile(name);
}

// The S_IS macros compare the whole type field of the mode, so at most one matches and the order
// of the tests does not matter.
FileType TypeOf(mode_t m) {
  if (S_ISREG(m)) return FileType::kRegular;
  if (S_ISDIR(m)) return FileType::kDir;
  if (S_ISLNK(m)) return FileType::kLink;
  if (S_ISFIFO(m)) return FileType::kPipe;
  if (S_ISSOCK(m)) return FileType::kSocket;
  if (S_ISBLK(m)) return FileType::kDevice;
  if (S_ISCHR(m)) return FileType::kCharDevice;
  return FileType::kIrregular;
}

// The name comes from the caller because struct stat holds none. Masking with 0777 drops the type
// along with the setuid, setgid and sticky bits: mode 0100640 gives Perm 0640 and kRegular.
FileInfo InfoOf(std::string name, const struct stat& st) {
  return FileInfo{
      .Name = std::move(name),
      .Size = static_cast<int64_t>(st.st_size),
      .ModTime = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec))),
      .Perm = static_cast<uint32_t>(st.st_mode & 0777),
      .Type = TypeOf(st.st_mode),
  };
}

// Owns one descriptor, and -1 in fd_ marks it as closed. Write uses the descriptor's file
// position, while ReadAt and WriteAt carry their own offsets and leave that position alone.
class LocalFile final : public PackFile {
 public:
  LocalFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~LocalFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Error Close() override {
    if (fd_ < 0) return ErrnoError(EBADF, "close", name_);
    int fd = fd_;
    // Cleared before the call so that the destructor does not close again after a failure. Linux
    // frees the descriptor even when close fails, and the number may by then belong to another
    // open file.
    fd_ = -1;
    if (::close(fd) != 0) return ErrnoError(errno, "close", name_);
    return {};
  }

  std::string Name() const override { return name_; }

  // Loops because pread may return less than was asked. With an 11-byte file, a buffer of 8 and
  // offset 4, the first call gives 7 bytes and the next, at offset 11, gives 0, so the result is 7
  // with ErrEndOfData. A buffer that ends exactly at the end of the file is filled without an
  // error, and an empty one makes no call at all.
  IOResult ReadAt(std::span<uint8_t> buf, int64_t off) override {
    IOResult r;
    while (r.n < buf.size()) {
      ssize_t got = ::pread(fd_, buf.data() + r.n, buf.size() - r.n, off + int64_t(r.n));
      if (got < 0) {
        // A signal arrived before any byte was moved, so the same range is asked for again.
        if (errno == EINTR) continue;
        r.err = ErrnoError(errno, "read", name_);
        return r;
      }
      if (got == 0) {
        r.err = ErrEndOfData;
        return r;
      }
      r.n += size_t(got);
    }
    return r;
  }

  Result<int64_t> Seek(int64_t offset, int whence) override {
    off_t at = ::lseek(fd_, offset, whence);
    if (at < 0) return Fail(ErrnoError(errno, "seek", name_));
    return int64_t(at);
  }

  // Asks the descriptor, not the path, so it still describes the opened file after a rename or
  // removal. Name stays the one given at open.
  Result<FileInfo> Stat() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return Fail(ErrnoError(errno, "stat", name_));
    return InfoOf(platform::Base(name_), st);
  }

  Error Sync() override { return platform::Flush(fd_, name_); }

  // Leaves the file position where it was. A Write from a position beyond the new end therefore
  // leaves a gap that reads as zeros.
  Error Truncate(int64_t size) override {
    if (::ftruncate(fd_, size) != 0) return ErrnoError(errno, "truncate", name_);
    return {};
  }

  IOResult Write(std::span<const uint8_t> buf) override {
    // Only the buffer pointer moves on here, since write advances the file position itself.
    // WriteAt has to add done to the offset as well.
    return WriteAll(buf, [&](size_t done) {
      return ::write(fd_, buf.data() + done, buf.size() - done);
    });
  }

  IOResult WriteAt(std::span<const uint8_t> buf, int64_t off) override {
    return WriteAll(buf, [&](size_t done) {
      return ::pwrite(fd_, buf.data() + done, buf.size() - done, off + int64_t(done));
    });
  }

 private:
  // Repeats put(bytes done so far) until buf is written or put fails.
  template <class Put>
  IOResult WriteAll(std::span<const uint8_t> buf, Put put) {
    // r.n is both the progress and the count reported on failure. If the first put takes 4 of 10
    // bytes, the second is called with 4 and offers the other 6; should that fail, the caller gets
    // n = 4 with the error.
    IOResult r;
    while (r.n < buf.size()) {
      ssize_t n = put(r.n);
      if (n < 0) {
        if (errno == EINTR) continue;
        r.err = ErrnoError(errno, "write", name_);
        return r;
      }
      r.n += size_t(n);
    }
    return r;
  }

  int fd_;
  std::string name_;
};

// Translates the package's flags into those of open. kOpenReadOnly is 0 and so is recognised by
// the absence of kOpenReadWrite; read-write, create and exclusive together are 1 + 2 + 4 = 7 and
// become O_RDWR, O_CREAT and O_EXCL. perm counts only when the file is created, and the process
// umask is taken off it.
Result<std::unique_ptr<PackFile>> LocalOpen(const std::string& name, int flag, uint32_t perm) {
  Result<std::string> host = HostName(name, "open");
  if (!host) return Fail(host.error());
  // O_CLOEXEC keeps the descriptor from leaking into programs started by this process.
  int oflag = O_CLOEXEC | ((flag & kOpenReadWrite) ? O_RDWR : O_RDONLY);
  if (flag & kOpenCreate) oflag |= O_CREAT;
  if (flag & kOpenExclusive) oflag |= O_EXCL;
  if (flag & kOpenTruncate) oflag |= O_TRUNC;
  int fd;
  do {
    fd = ::open(host->c_str(), oflag, perm);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(ErrnoError(errno, "open", name));
  // The file keeps the caller's name, not the host path, so Name() and later errors show the form
  // the caller knows.
  return std::unique_ptr<PackFile>(std::make_unique<LocalFile>(fd, name));
}

// follow decides whether a link is described by its target or as itself. For a link whose target
// is gone, stat fails with ENOENT while lstat succeeds.
Result<FileInfo> LocalStat(const std::string& name, bool follow) {
  const char* op = follow ? "stat" : "lstat";
  Result<std::string> host = HostName(name, op);
  if (!host) return Fail(host.error());
  struct stat st {};
  int rc = follow ? ::stat(host->c_str(), &st) : ::lstat(host->c_str(), &st);
  if (rc != 0) return Fail(ErrnoError(errno, op, name));
  return InfoOf(platform::Base(name), st);
}

// Creates a single level and fails if the name is taken, even by a folder; LocalMkdirAll accepts
// that case.
Error LocalMkdir(const std::string& path, uint32_t perm) {
  Result<std::string> host = HostName(path, "mkdir");
  if (!host) return host.error();
  if (::mkdir(host->c_str(), perm) != 0) return ErrnoError(errno, "mkdir", path);
  return {};
}

// Climbs until it meets an existing folder, then creates the levels on the way back. For /v/a/b
// with only /v present, the calls for /v/a/b and /v/a recurse, /v returns at once, and then /v/a
// and /v/a/b are made in that order. A failing parent is reported under its host path, because
// shown describes only the full path.
Error HostMkdirAll(const std::string& host, const std::string& shown, uint32_t perm) {
  struct stat st {};
  // stat follows links, so a link to a folder counts as the folder. Any failure of stat, not just
  // an absent entry, falls through to mkdir, which then supplies the error.
  if (::stat(host.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return ErrnoError(ENOTDIR, "mkdir", shown);
  }
  std::filesystem::path parent = std::filesystem::path(host).parent_path();
  // These two tests end the climb: the parent of a bare name is empty, and the parent of / is /
  // itself.
  if (!parent.empty() && parent != std::filesystem::path(host)) {
    if (Error e = HostMkdirAll(parent.string(), parent.string(), perm)) return e;
  }
  if (::mkdir(host.c_str(), perm) != 0) {
    // Saved because the stat below may overwrite errno. Another process may have created the
    // folder since the first check, and a folder that is there now counts as success.
    const int e = errno;
    if (::stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return ErrnoError(e, "mkdir", shown);
  }
  return {};
}

Error LocalMkdirAll(const std::string& path, uint32_t perm) {
  Result<std::string> host = HostName(path, "mkdir");
  if (!host) return host.error();
  // Trailing slashes come off because parent_path of /v/a/ is /v/a, the same folder once more. A
  // lone / is kept.
  std::string h = *host;
  while (h.size() > 1 && h.back() == '/') h.pop_back();
  return HostMkdirAll(h, path, perm);
}

// Tries unlink first and rmdir second, so no check of the entry's kind can go stale in between. A
// link is removed itself, not its target, and a folder must be empty.
Error LocalRemove(const std::string& name) {
  Result<std::string> host = HostName(name, "remove");
  if (!host) return host.error();
  if (::unlink(host->c_str()) == 0) return {};
  const int unlink_err = errno;
  if (::rmdir(host->c_str()) == 0) return {};
  // A folder that still has entries fails both calls, and rmdir's ENOTEMPTY is reported. ENOTDIR
  // from rmdir means the entry is no folder, so unlink's reason is used instead.
  const int rmdir_err = errno;
  // Whichever call fits the kind of entry explains the failure.
  return ErrnoError(rmdir_err != ENOTDIR ? rmdir_err : unlink_err, "remove", name);
}

// Wraps the cause with both paths as the caller gave them. Is still matches the cause, through
// LinkError::Is.
Error LinkErr(const std::string& oldpath, const std::string& newpath, Error cause) {
  return Error::Of(LinkError{.Op = "rename", .Old = oldpath, .New = newpath, .Err = cause});
}

// The plain system error of cause when it has one, so that the message
// names the paths once.
Error PlainCause(const Error& cause) {
  if (const SysError* s = As<SysError>(cause)) return Error::Of(*s);
  return cause;
}

struct HostPair {
  std::string from, to;
};

// The host paths of both names of a rename, or its error.
Result<HostPair> RenameHosts(const std::string& oldpath, const std::string& newpath) {
  // HostName is not used here because its error names one path, while a rename error has to name
  // both. Both names are checked before either is mapped.
  for (const std::string* p : {&oldpath, &newpath}) {
    if (p->find('\0') != std::string::npos) {
      return Fail(LinkErr(oldpath, newpath, Error::Of(SysError{EINVAL})));
    }
  }
  Result<std::string> from = platform::HostFile(oldpath);
  if (!from) return Fail(LinkErr(oldpath, newpath, from.error()));
  Result<std::string> to = platform::HostFile(newpath);
  if (!to) return Fail(LinkErr(oldpath, newpath, to.error()));
  return HostPair{.from = std::move(*from), .to = std::move(*to)};
}

// Replaces an existing target in one step. Unlike renameNoReplace it does not flush the target's
// folder; flushFolder is there for that.
Error LocalRename(const std::string& oldpath, const std::string& newpath) {
  Result<HostPair> hosts = RenameHosts(oldpath, newpath);
  if (!hosts) return hosts.error();
  if (::rename(hosts->from.c_str(), hosts->to.c_str()) != 0) {
    return LinkErr(oldpath, newpath, Error::Of(SysError{errno}));
  }
  return {};
}

Result<std::vector<FileInfo>> LocalReadDir(const std::string& name) {
  Result<std::string> host = HostName(name, "open");
  if (!host) return Fail(host.error());
  DIR* dir = ::opendir(host->c_str());
  if (dir == nullptr) return Fail(ErrnoError(errno, "open", name));
  std::vector<FileInfo> out;
  Error err;
  // Borrowed from dir and released by closedir, so it must not be closed separately.
  const int fd = ::dirfd(dir);
  errno = 0;
  while (struct dirent* e = ::readdir(dir)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st {};
    // Looked up relative to the open folder, so the entry is found even if the folder is renamed
    // meanwhile. Links are described as themselves, as lstatPath does.
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry removed since the listing is left out.
      if (errno == ENOENT) continue;
      err = ErrnoError(errno, "lstat", platform::JoinPath(name, n));
      break;
    }
    out.push_back(InfoOf(std::string(n), st));
    errno = 0;
  }
  if (!err && errno != 0) err = ErrnoError(errno, "readdir", name);
  ::closedir(dir);
  // A listing that broke off is dropped, so the caller gets the complete list or an error.
  if (err) return Fail(err);
  // Compares bytes, so "B" comes before "a". readdir itself promises no order.
  std::sort(out.begin(), out.end(),
            [](const FileInfo& a, const FileInfo& b) { return a.Name < b.Name; });
  return out;
}

// In can pass on only an Error, so the value travels through the captured out. An error from In
// wins even when op succeeded. out starts as a failure, so no value appears if In never runs op.
// Both are captured by reference, which means In has to run the callback before it returns and
// must not keep it.
template <class T, class F>
Result<T> RunWithin(const Dest* d, F&& op) {
  Result<T> out = Fail(Error());
  Error err = within(d, [&]() -> Error {
    out = op();
    return out ? Error() : out.error();
  });
  if (err) return Fail(err);
  return out;
}

}  // namespace

std::string LinkError::Text() const {
  return Op + " " + Old + " " + New + ": " + Err.Message();
}

// The namespace must be spelled out, because inside the struct the member Is hides the free
// function.
bool LinkError::Is(const Error& target) const { return vellbrim::Is(Err, target); }

FreeSpaceFunc freeSpace = PackVolume;
FreeSpaceFunc splitFreeSpace = PackVolume;
FreeSpaceFunc repackFreeSpace = PackVolume;
// A lambda is needed because renameNoReplace has two overloads and its bare name would be
// ambiguous.
std::function<Error(const Dest*, const std::string&, const std::string&)> repackRename =
    [](const Dest* d, const std::string& oldpath, const std::string& newpath) {
      return renameNoReplace(d, oldpath, newpath);
    };
std::function<Error(PackFile&)> packSync = [](PackFile& f) { return f.Sync(); };

// Keeps no track of nesting: an operation started inside fn enters In again, so In has to allow
// that.
Error within(const Dest* d, const DestOp& fn) {
  if (d != nullptr && d->In) return d->In(fn);
  return fn();
}

Result<std::unique_ptr<PackFile>> openFile(const Dest* d, const std::string& name, int flag,
                                           uint32_t perm) {
  std::unique_ptr<PackFile> file;
  Error err = within(d, [&]() -> Error {
    auto r = d != nullptr && d->OpenFile ? d->OpenFile(name, flag, perm)
                                         : LocalOpen(name, flag, perm);
    if (!r) return r.error();
    file = std::move(*r);
    return {};
  });
  // In may fail after the callback has already opened the file, for instance while ending its
  // session. The file is then closed here, so that an error never comes with an open file.
  if (err) {
    if (file) (void)file->Close();
    return Fail(err);
  }
  return file;
}

Result<FileInfo> stat(const Dest* d, const std::string& name) {
  return RunWithin<FileInfo>(d, [&] {
    return d != nullptr && d->Stat ? d->Stat(name) : LocalStat(name, true);
  });
}

Result<FileInfo> StatPath(const Dest* d, const std::string& name) { return stat(d, name); }

Result<FileInfo> lstatPath(const Dest* d, const std::string& name) {
  return RunWithin<FileInfo>(d, [&] {
    return d != nullptr && d->Lstat ? d->Lstat(name) : LocalStat(name, false);
  });
}

// Only the local listing is sorted here; the result of d's own ReadDir is passed on as it comes.
Result<std::vector<FileInfo>> readDir(const Dest* d, const std::string& name) {
  return RunWithin<std::vector<FileInfo>>(d, [&] {
    return d != nullptr && d->ReadDir ? d->ReadDir(name) : LocalReadDir(name);
  });
}

Error mkdirAll(const Dest* d, const std::string& path, uint32_t perm) {
  return within(d, [&] {
    return d != nullptr && d->MkdirAll ? d->MkdirAll(path, perm) : LocalMkdirAll(path, perm);
  });
}

Error mkdir(const Dest* d, const std::string& path, uint32_t perm) {
  return within(d, [&] {
    return d != nullptr && d->Mkdir ? d->Mkdir(path, perm) : LocalMkdir(path, perm);
  });
}

// The fallback is the two-argument overload, which also flushes the target's folder. Nothing is
// flushed here after d's own operation.
Error renameNoReplace(const Dest* d, const std::string& oldpath, const std::string& newpath) {
  return within(d, [&] {
    return d != nullptr && d->RenameNoReplace ? d->RenameNoReplace(oldpath, newpath)
                                              : renameNoReplace(oldpath, newpath);
  });
}

// Shares LocalRemove with remove, so on this host either one deletes a file or an empty folder.
// The two differ only for a Dest that sets them separately.
Error removeDir(const Dest* d, const std::string& name) {
  return within(d, [&] {
    return d != nullptr && d->RemoveDir ? d->RemoveDir(name) : LocalRemove(name);
  });
}

Error rename(const Dest* d, const std::string& oldpath, const std::string& newpath) {
  return within(d, [&] {
    return d != nullptr && d->Rename ? d->Rename(oldpath, newpath) : LocalRename(oldpath, newpath);
  });
}

Error remove(const Dest* d, const std::string& name) {
  return within(d, [&] {
    return d != nullptr && d->Remove ? d->Remove(name) : LocalRemove(name);
  });
}

Error truncatePath(const Dest* d, const std::string& name, int64_t size) {
  // Without kOpenCreate an absent file is an error instead of a new empty one, and the perm of 0
  // is never applied. Only this open goes through In, not the Truncate that follows.
  Result<std::unique_ptr<PackFile>> f = openFile(d, name, kOpenReadWrite, 0);
  if (!f) return f.error();
  Error err = (*f)->Truncate(size);
  (void)(*f)->Close();
  return err;
}

// d's own FreeSpace takes precedence, and fallback is then not called.
Result<FreeBytes> freeBytesWith(const Dest* d, const std::string& path,
                                const FreeSpaceFunc& fallback) {
  if (d != nullptr && d->FreeSpace) {
    return RunWithin<FreeBytes>(d, [&] { return d->FreeSpace(path); });
  }
  if (d != nullptr && d->In) return RunWithin<FreeBytes>(d, [&] { return fallback(path); });
  return fallback(path);
}

Result<FreeBytes> freeBytes(const Dest* d, const std::string& path) {
  return freeBytesWith(d, path, freeSpace);
}

Error flushFolder(const Dest* d, const std::string& dir) {
  // A set Rename marks a destination that moves files by its own means. A Dest with only In uses
  // the host's rename, so its folder is still flushed.
  if (d != nullptr && d->Rename) return {};
  Result<std::string> host = platform::HostFile(dir);
  if (!host) return host.error();
  return platform::FlushDir(*host);
}

Error renameNoReplace(const std::string& oldpath, const std::string& newpath) {
  Result<HostPair> hosts = RenameHosts(oldpath, newpath);
  if (!hosts) return hosts.error();
  if (Error err = platform::RenameNoReplace(hosts->from, hosts->to)) {
    // A taken target is reported as this package's ErrFileExists, so callers can test for it
    // without knowing the platform's error.
    return LinkErr(oldpath, newpath, Is(err, platform::ErrTargetExists) ? ErrFileExists
                                                                         : PlainCause(err));
  }
  // The move is done only once the target's folder records it.
  std::string folder = std::filesystem::path(hosts->to).parent_path().string();
  // At this point the rename has already happened, so an error from the flush does not mean that
  // the old name still exists. A bare file name has no parent part, and its folder is the working
  // folder.
  if (Error err = platform::FlushDir(folder.empty() ? "." : folder)) {
    return LinkErr(oldpath, newpath, err);
  }
  return {};
}

Result<std::string> existingAncestor(const std::string& path) {
  return existingAncestorOn(nullptr, path);
}

Result<FreeBytes> PackVolume(const std::string& path) {
  // path need not exist yet: free space can be read only at something that does, so the nearest
  // existing folder stands in for it.
  Result<std::string> dir = existingAncestor(path);
  if (!dir) return Fail(dir.error());
  std::string where = platform::VolumeName(*dir);
  // A host path is used as it stands: its free space is that of its own
  // file system, read at the deepest folder that exists.
  if (where.empty() && !platform::IsWindowsForm(*dir)) {
    // A relative one is taken from the working folder, as its file
    // operations take it.
    std::error_code ec;
    // The overload with ec does not throw. If it fails, the relative path is kept and the check
    // below turns it into an error.
    std::filesystem::path abs = std::filesystem::absolute(*dir, ec);
    where = ec ? *dir : platform::CleanPath(abs.string());
  }
  if (!where.starts_with('/') && !platform::IsWindowsForm(where)) where.clear();
  if (where.empty()) return Fail(Errorf("cannot tell which volume {} is on", path));
  // C: alone means the current folder of that drive, not its root, so the backslash is added
  // before the path is mapped.
  if (platform::IsWindowsForm(where) && !where.ends_with('\\')) where += '\\';
  Result<std::string> host = platform::HostFile(where);
  // A failed mapping and a failed measurement are joined into one result, so that both get the
  // same message naming the volume.
  Result<platform::SpaceInfo> space =
      host ? platform::FreeSpace(*host) : Result<platform::SpaceInfo>(Fail(host.error()));
  if (!space) return Fail(space.error().Wrapf("cannot read the free space on {}", where));
  return FreeBytes{.free = space->available, .where = where};
}

}  // namespace vellbrim::dirbackup
