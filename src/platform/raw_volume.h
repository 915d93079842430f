// The raw volume device: a volume read as a sequence of bytes, the way a
// file-system reader sees it. "\\.\X:" opens the host file or block device
// that the volume map's "device" key names for drive X:; a path beginning
// with "/" opens that host file (an image named directly). Every other path,
// a shadow-copy device among them (copies are folders here), is not found.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.h"

namespace vellbrim::platform {

// A read-only file descriptor for the device path. A refusal by the system
// carries its errno (EACCES maps to access denied, 5); an unknown device is
// WinError 2 (file not found).
Result<int> OpenRawVolume(std::string_view path);

// The logical sector size of a block device; fails for a regular file.
Result<uint32_t> SectorSizeOf(int fd);

}  // namespace vellbrim::platform
