/*
 * Carries out file operations on Windows paths with POSIX calls. Host first turns the path into a
 * host path; the system call works on that, and a failing errno goes through ErrnoFault and CodeOf
 * to become a WinError whose message names the step and the Windows path. WinFile owns the
 * descriptor that OpenWinFile hands it, and its methods need no host path after that. Creating a
 * file and renaming also flush the folders they touch before reporting success.
 */
#include "platform/winfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "core/block_image.h"
#include "platform/fileops.h"
#include "platform/volumes.h"
#include "platform/winerror.h"

namespace vellbrim::platform {

std::function<Error(int fd)> set_sparse_call = [](int) { return Error(); };
// This call takes an end where PunchHole takes a length, hence the subtraction: offset 4096 and
// end 12288 punch 8192 bytes.
std::function<Error(int fd, int64_t offset, int64_t beyond_final_zero)> zero_data_call =
    [](int fd, int64_t offset, int64_t beyond) { return PunchHole(fd, offset, beyond - offset); };

namespace {

std::string HostParent(const std::string& host) {
  size_t slash = host.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : host.substr(0, slash);
}

bool IsFolder(const std::string& host) {
  struct stat st {};
  return ::stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The code Windows gives for errno e on the host path host: a missing name
// in a missing folder is a missing path.
uint32_t CodeOf(int e, const std::string& host) {
  // Methods on an open file pass an empty host and skip the folder check. Otherwise a missing
  // "/m/x/f" is a missing path if "/m/x" is gone too, and gets the plain code for ENOENT if it is
  // there. The check calls stat, which may change errno, so the code to translate comes in as e.
  if (e == ENOENT && !host.empty() && !IsFolder(HostParent(host))) return kErrorPathNotFound;
  return WinCodeOfErrno(e).value_or(kErrorIoDevice);
}

Error Fault(uint32_t code, std::string_view step, std::string_view path) {
  return Error::Of(WinError{code}).Wrapf("{} {}", step, path);
}

Error ErrnoFault(int e, const std::string& host, std::string_view step, std::string_view path) {
  return Fault(CodeOf(e, host), step, path);
}

// The code of a failed step that holds no errno (a replaced call's error).
Error CallFault(const Error& err, std::string_view step, std::string_view path) {
  std::optional<WinError> w = WinErrorOf(err);
  return Fault(w ? w->Code : kErrorIoDevice, step, path);
}

Result<std::string> Host(std::string_view path, std::string_view step) {
  // A NUL would end the name early at c_str(), and the system call would then act on a shorter,
  // different path.
  if (path.find('\0') != std::string_view::npos) return Fail(Fault(kErrorInvalidName, step, path));
  Result<std::string> host = HostPath(path);
  if (!host) return Fail(Fault(kErrorPathNotFound, step, path));
  return host;
}

}  // namespace

WinFile::~WinFile() {
  if (fd_ >= 0) ::close(fd_);
}

IoResult WinFile::ReadAt(std::span<uint8_t> buf, int64_t offset) {
  // pread may return less than asked, so the loop runs until the buffer is full. Reading 16 bytes
  // at offset 4 of a 10-byte file gets 6, then 0 at offset 10, and returns 6 with ErrEndOfData.
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::pread(fd_, buf.data() + done, buf.size() - done, offset + static_cast<int64_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, ErrnoFault(errno, "", "read", name_)};
    }
    if (n == 0) return {done, ErrEndOfData};
    done += static_cast<size_t>(n);
  }
  return {done, {}};
}

IoResult WinFile::WriteAt(std::span<const uint8_t> data, int64_t offset) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, offset + static_cast<int64_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, ErrnoFault(errno, "", "write", name_)};
    }
    done += static_cast<size_t>(n);
  }
  return {done, {}};
}

Result<int64_t> WinFile::Size() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Fail(ErrnoFault(errno, "", "size of", name_));
  return static_cast<int64_t>(st.st_size);
}

Error WinFile::Truncate(int64_t length) {
  if (::ftruncate(fd_, length) != 0) return ErrnoFault(errno, "", "truncate", name_);
  return {};
}

Error WinFile::Flush() {
  if (::fsync(fd_) != 0) return ErrnoFault(errno, "", "flush", name_);
  return {};
}

Error WinFile::SetSparse() {
  if (Error e = set_sparse_call(fd_)) return CallFault(e, "mark sparse", name_);
  return {};
}

Error WinFile::ZeroData(int64_t offset, int64_t beyond_final_zero) {
  if (Error e = zero_data_call(fd_, offset, beyond_final_zero)) return CallFault(e, "zero range of", name_);
  return {};
}

Error WinFile::Close() {
  // The descriptor is given up before close runs, so the destructor can't close the same number
  // again, even when close fails. A second Close finds -1 and gives kErrorInvalidHandle.
  int fd = std::exchange(fd_, -1);
  if (fd < 0) return Fault(kErrorInvalidHandle, "close", name_);
  if (::close(fd) != 0) return ErrnoFault(errno, "", "close", name_);
  return {};
}

Result<WinFile> OpenWinFile(std::string_view path, bool create) {
  Result<std::string> host = Host(path, "open");
  if (!host) return Fail(host.error());
  int fd = ::open(host->c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0640);
  if (fd < 0) return Fail(ErrnoFault(errno, *host, "open", path));
  // f owns the descriptor from here on, so a failed folder flush below still closes it on return;
  // the file itself stays in place.
  WinFile f(fd, std::string(path));
  // The new name is durable before the caller relies on it.
  if (create && FlushDir(HostParent(*host))) return Fail(Fault(kErrorIoDevice, "flush folder of", path));
  return f;
}

Error CreateFolder(std::string_view path) {
  Result<std::string> host = Host(path, "make folder");
  if (!host) return host.error();
  if (::mkdir(host->c_str(), 0750) != 0) return ErrnoFault(errno, *host, "make folder", path);
  return {};
}

Result<FileAttributes> GetAttributes(std::string_view path) {
  Result<std::string> host = Host(path, "attributes of");
  if (!host) return Fail(host.error());
  struct stat st {};
  if (::stat(host->c_str(), &st) != 0) return Fail(ErrnoFault(errno, *host, "attributes of", path));
  return FileAttributes{.folder = S_ISDIR(st.st_mode)};
}

Error DeletePath(std::string_view path) {
  Result<std::string> host = Host(path, "remove");
  if (!host) return host.error();
  // A missing path is not a folder, so it goes to unlink, whose errno then supplies the error
  // code.
  int rc = IsFolder(*host) ? ::rmdir(host->c_str()) : ::unlink(host->c_str());
  if (rc != 0) return ErrnoFault(errno, *host, "remove", path);
  return {};
}

Error MoveReplace(std::string_view from, std::string_view to) {
  Result<std::string> host_from = Host(from, "rename");
  if (!host_from) return host_from.error();
  Result<std::string> host_to = Host(to, "rename");
  if (!host_to) return host_to.error();
  if (::rename(host_from->c_str(), host_to->c_str()) != 0) {
    return ErrnoFault(errno, *host_from, "rename", fmt::format("{} to {}", from, to));
  }
  // The rename returns only once it has reached the disk.
  if (FlushDir(HostParent(*host_to))) return Fault(kErrorIoDevice, "flush folder of", to);
  // Within one folder the flush above covers both names. An error from either flush arrives after
  // the rename has taken effect, so it doesn't mean that the old name is still there.
  if (HostParent(*host_from) != HostParent(*host_to) && FlushDir(HostParent(*host_from))) {
    return Fault(kErrorIoDevice, "flush folder of", from);
  }
  return {};
}

Result<std::vector<std::string>> ListFolder(std::string_view path) {
  return ListFolder(path, SIZE_MAX);
}

Result<std::vector<std::string>> ListFolder(std::string_view path, size_t limit) {
  Result<std::string> host = Host(path, "list");
  if (!host) return Fail(host.error());
  DIR* d = ::opendir(host->c_str());
  if (d == nullptr) return Fail(ErrnoFault(errno, *host, "list", path));
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; clearing errno first is what tells the
  // two apart.
  errno = 0;
  while (names.size() < limit) {
    dirent* e = ::readdir(d);
    if (e == nullptr) break;
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  // Saved at once, because closedir may change errno.
  int e = errno;
  ::closedir(d);
  if (e != 0) return Fail(ErrnoFault(e, *host, "list", path));
  // Sorting comes after the limit has cut the list, so a limited result need not hold the smallest
  // names.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace vellbrim::platform
