#include "cmd/vellbrim/image_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "core/crash_point.h"
#include "core/syserror.h"
#include "platform/fileops.h"
#include "platform/winpath.h"

namespace vellbrim::cli {

Result<std::unique_ptr<ImageFile>> ImageFile::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError(errno, "open " + path));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(ErrnoError(e, "stat " + path));
  }
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (S_ISBLK(st.st_mode)) {
    uint64_t dev_size = 0;
    if (::ioctl(fd, BLKGETSIZE64, &dev_size) == 0) {
      size = dev_size;
    } else {
      off_t end = ::lseek(fd, 0, SEEK_END);
      if (end < 0) {
        int e = errno;
        ::close(fd);
        return Fail(ErrnoError(e, "size of device " + path));
      }
      size = static_cast<uint64_t>(end);
    }
  }
  return std::unique_ptr<ImageFile>(new ImageFile(fd, size));
}

ImageFile::~ImageFile() { ::close(fd_); }

ReadAtResult ImageFile::ReadAt(std::span<uint8_t> buf, uint64_t offset) {
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::pread(fd_, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, ErrnoError(errno, "read image")};
    }
    if (n == 0) return {done, ErrEndOfData};
    done += static_cast<size_t>(n);
  }
  return {done, {}};
}

namespace {

// The error of creating a file beside path; a missing folder is named as such.
Error createError(int e, const std::string& path) {
  Error err = ErrnoError(e, "create " + path);
  if (e != ENOENT && e != ENOTDIR) return err;
  std::string dir = std::filesystem::path(path).parent_path().string();
  return Error::WithCause(
      fmt::format("create {}: the folder {} does not exist", path, dir.empty() ? "." : dir), err);
}

}  // namespace

namespace {

// Whether path (Windows-form or host) names a folder.
Result<bool> isFolder(const std::string& path) {
  Result<std::string> host = platform::HostFile(path);
  if (!host) return Fail(host.error());
  struct stat st;
  return ::stat(host->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Error refuseFolderOutput(const std::string& path, std::string_view flag) {
  Result<bool> folder = isFolder(path);
  if (!folder) return folder.error();
  if (*folder) return Errorf("{} {} is a folder: give the path of the file to write", flag, path);
  return {};
}

Error refuseFolderInput(const std::string& path, std::string_view flag) {
  Result<bool> folder = isFolder(path);
  if (!folder) return folder.error();
  if (*folder) return Errorf("{} {} is a folder: give the file or device to read", flag, path);
  return {};
}

Result<std::unique_ptr<RestoreOutput>> RestoreOutput::Create(const std::string& path, uint64_t size,
                                                             bool replace) {
  // The output name is refused when taken, before anything is written.
  struct stat st;
  if (!replace) {
    if (::lstat(path.c_str(), &st) == 0) return Fail(ErrnoError(EEXIST, "open " + path));
    if (errno != ENOENT) return Fail(ErrnoError(errno, "open " + path));
  }

  // The temporary name is this type's own business: messages name the
  // output and its folder, which the user gave. Its length is fixed, so an
  // output with the longest name a folder holds gets one too.
  const size_t slash = path.rfind('/');
  std::string temp =
      (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + ".partial-XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return Fail(createError(errno, path));
  std::unique_ptr<RestoreOutput> out(new RestoreOutput(fd, path, temp, replace));
  if (::fchmod(fd, 0644 & ~platform::FileCreationMask()) != 0) return Fail(ErrnoError(errno, "chmod " + path));
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    return Fail(ErrnoError(errno, "truncate " + path));
  }
  return out;
}

RestoreOutput::~RestoreOutput() {
  if (fd_ >= 0) ::close(fd_);
  if (!published_) ::unlink(temp_.c_str());
}

Error RestoreOutput::WriteAt(std::span<const uint8_t> data, uint64_t offset) {
  if (int e = CrashPoint("RestoreOutput/write")) {
    return ErrnoError(e, fmt::format("write {}", path_));
  }
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n =
        ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError(errno, "write " + path_);
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

// The output carries its own name only once whole: a crash before the rename
// leaves the ".partial-<random>" file and the name as it was; the data
// is flushed before the rename, and unless the output replaces, the rename
// never replaces a file that appeared meanwhile. The folder flush makes the
// name durable.
Error RestoreOutput::Publish() {
  if (int e = CrashPoint("RestoreOutput/flush")) {
    return ErrnoError(e, fmt::format("flush {}", temp_));
  }
  if (Error err = platform::Flush(fd_, temp_)) return err;
  if (int e = CrashPoint("RestoreOutput/close")) {
    return ErrnoError(e, fmt::format("close {}", temp_));
  }
  if (::close(fd_) != 0) {
    fd_ = -1;
    return ErrnoError(errno, "close " + temp_);
  }
  fd_ = -1;
  if (int e = CrashPoint("RestoreOutput/rename")) {
    return ErrnoError(e, fmt::format("rename {} to {}", temp_, path_));
  }
  if (replace_) {
    if (::rename(temp_.c_str(), path_.c_str()) != 0) {
      return ErrnoError(errno, fmt::format("rename {} to {}", temp_, path_));
    }
  } else if (Error err = platform::RenameNoReplace(temp_, path_)) {
    return err;
  }
  published_ = true;
  std::filesystem::path parent = std::filesystem::path(path_).parent_path();
  const std::string dir = parent.empty() ? "." : parent.string();
  if (int e = CrashPoint("RestoreOutput/flush-folder")) {
    return ErrnoError(e, fmt::format("flush directory {}", dir));
  }
  return platform::FlushDir(dir);
}

}  // namespace vellbrim::cli
