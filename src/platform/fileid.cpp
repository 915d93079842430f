/*
 * Builds a file's identity from two sources: the volume map gives the serial, the host file's
 * inode and mode give the rest.
 */
#include "platform/fileid.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/syserror.h"
#include "core/unique_fd.h"
#include "platform/dirwalk.h"
#include "platform/volumes.h"
#include "platform/winpath.h"

namespace vellbrim::platform {

Result<FileIdInformation> FileInformation(const std::string& path) {
  // The volume lookup works on the Windows form, so a host path is mapped back first; one that
  // cannot be mapped fails before anything is opened.
  Result<std::string> windows =
      IsWindowsForm(path) ? Result<std::string>(path) : WindowsPathOf(path);
  if (!windows) return Fail(windows.error());
  Result<Volume> volume = VolumeOf(*windows);
  if (!volume) return Fail(volume.error());
  Result<std::string> host = HostFile(*windows);
  if (!host) return Fail(host.error());
  // fstat accepts an O_PATH descriptor, and opening one needs no read permission on the file
  // itself.
  UniqueFd fd(::open(host->c_str(), O_PATH | O_CLOEXEC));
  if (fd.get() < 0) return Fail(ErrnoError(errno, "open", path));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return Fail(ErrnoError(errno, "GetFileInformationByHandle", path));
  FileIdInformation info;
  info.volume_serial = static_cast<uint32_t>(volume->serial);
  info.file_index = st.st_ino;
  info.attributes = S_ISDIR(st.st_mode) ? kFileAttributeDirectory : kFileAttributeArchive;
  // A folder without the owner's write bit ends as 0x10 | 0x1 = 0x11.
  if ((st.st_mode & S_IWUSR) == 0) info.attributes |= kFileAttributeReadonly;
  return info;
}

}  // namespace vellbrim::platform
