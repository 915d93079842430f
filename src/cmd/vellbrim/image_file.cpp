#include "cmd/vellbrim/image_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/fileops.h"
#include "platform/syserror.h"

namespace vellbrim::cli {

Result<std::unique_ptr<ImageFile>> ImageFile::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(platform::ErrnoError(errno, "open " + path));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(platform::ErrnoError(e, "stat " + path));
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
        return Fail(platform::ErrnoError(e, "size of device " + path));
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
      return {done, platform::ErrnoError(errno, "read image")};
    }
    if (n == 0) return {done, ErrEndOfData};
    done += static_cast<size_t>(n);
  }
  return {done, {}};
}

Result<std::unique_ptr<RestoreOutput>> RestoreOutput::Create(const std::string& path, uint64_t size) {
  // The output name is refused when taken, before anything is written.
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return Fail(platform::ErrnoError(EEXIST, "open " + path));
  if (errno != ENOENT) return Fail(platform::ErrnoError(errno, "open " + path));

  std::string temp = path + ".XXXXXX.partial";
  int fd = ::mkstemps(temp.data(), 8);
  if (fd < 0) return Fail(platform::ErrnoError(errno, "create " + temp));
  std::unique_ptr<RestoreOutput> out(new RestoreOutput(fd, path, temp));
  mode_t mask = ::umask(0);
  ::umask(mask);
  if (::fchmod(fd, 0644 & ~mask) != 0) return Fail(platform::ErrnoError(errno, "chmod " + temp));
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    return Fail(platform::ErrnoError(errno, "truncate " + temp));
  }
  return out;
}

RestoreOutput::~RestoreOutput() {
  if (fd_ >= 0) ::close(fd_);
  if (!published_) ::unlink(temp_.c_str());
}

Error RestoreOutput::WriteAt(std::span<const uint8_t> data, uint64_t offset) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n =
        ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::ErrnoError(errno, "write " + path_);
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

Error RestoreOutput::Publish() {
  if (Error err = platform::Flush(fd_, temp_)) return err;
  if (::close(fd_) != 0) {
    fd_ = -1;
    return platform::ErrnoError(errno, "close " + temp_);
  }
  fd_ = -1;
  if (Error err = platform::RenameNoReplace(temp_, path_)) return err;
  published_ = true;
  std::string dir = std::filesystem::path(path_).parent_path().string();
  return platform::FlushDir(dir.empty() ? "." : dir);
}

}  // namespace vellbrim::cli
