#include "platform/raw_volume.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/syserror.h"
#include "platform/volumes.h"
#include "platform/winerror.h"
#include "platform/winpath.h"

namespace vellbrim::platform {

Result<int> OpenRawVolume(std::string_view path) {
  std::string host;
  PathRoot root = SplitRoot(path);
  if (!path.empty() && path.front() == '/') {
    host = std::string(path);
  } else if (root.kind == RootKind::kDevice && root.root.size() == 6 && root.root.substr(0, 4) == "\\\\.\\" &&
             root.root[5] == ':' && root.rest.empty()) {
    Result<Volume> v = VolumeOf(root.root.substr(4));
    if (!v || v->device.empty()) return Fail(Error::Of(WinError{kErrorFileNotFound}));
    host = v->device;
  } else {
    return Fail(Error::Of(WinError{kErrorFileNotFound}));
  }
  int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Of(SysError{errno}));
  return fd;
}

Result<uint32_t> SectorSizeOf(int fd) {
  int size = 0;
  if (::ioctl(fd, BLKSSZGET, &size) != 0) return Fail(Error::Of(SysError{errno}));
  return static_cast<uint32_t>(size);
}

}  // namespace vellbrim::platform
