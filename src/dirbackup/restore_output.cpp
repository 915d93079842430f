#include "dirbackup/restore_output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "core/syserror.h"
#include "core/unique_fd.h"
#include "dirbackup/dest.h"
#include "platform/fileops.h"
#include "platform/winpath.h"

namespace vellbrim::dirbackup {

ReadCount writeRestoredFile(const std::string& output, uint32_t mode,
                            const std::function<ReadCount(const ContentSink&)>& fill) {
  const std::string folder = platform::IsWindowsForm(output) ? platform::Dir(output)
                                                             : platform::AbsoluteFolder(output);
  if (Error err = mkdirAll(nullptr, folder, kDirPerm)) return {0, err};
  Result<std::string> host = platform::HostFile(output);
  if (!host) return {0, host.error()};
  std::string temp = *host + ".restore-XXXXXX";
  UniqueFd fd(::mkstemp(temp.data()));
  if (fd.get() < 0) return {0, ErrnoError(errno, "create", temp)};
  Error err;
  // The umask holds as it would for any new file: a Windows file's 0666
  // must not make the copy writable by everyone.
  const uint32_t bits = mode & 0777 & ~platform::FileCreationMask();
  if (::fchmod(fd.get(), bits) != 0) err = ErrnoError(errno, "chmod", temp);
  ReadCount rc;
  if (!err) {
    rc = fill([&](std::span<const uint8_t> b) -> Error {
      size_t done = 0;
      while (done < b.size()) {
        ssize_t n = ::write(fd.get(), b.data() + done, b.size() - done);
        if (n < 0) {
          if (errno == EINTR) continue;
          return ErrnoError(errno, "write", temp);
        }
        done += static_cast<size_t>(n);
      }
      return {};
    });
    err = rc.err;
  }
  if (!err && ::fsync(fd.get()) != 0) err = ErrnoError(errno, "sync", temp);
  if (::close(fd.Release()) != 0 && !err) err = ErrnoError(errno, "close", temp);
  if (!err && ::rename(temp.c_str(), host->c_str()) != 0) {
    err = ErrnoError(errno, "rename", temp);
  }
  if (err) {
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) {
      Error removal = ErrnoError(errno, "remove", temp);
      err = Error::WithCause(fmt::format("{} (and the partial file {} could not be removed: {})",
                                         err.Message(), temp, removal.Message()),
                             err);
    }
    return {rc.bytes, err};
  }
  return {rc.bytes, {}};
}

}  // namespace vellbrim::dirbackup
