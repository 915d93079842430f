// File information by handle: the identity of a file (volume serial number
// and file index) and its attributes, as the system reports them for a file
// opened without data access.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"

namespace vellbrim::platform {

struct FileIdInformation {
  // The low 32 bits of the volume map's serial of the file's volume.
  uint32_t volume_serial = 0;
  // The file's inode on this host.
  uint64_t file_index = 0;
  // 0x10 for a folder, 0x20 for a file, plus 0x1 when the owner may not
  // write.
  uint32_t attributes = 0;
};

// Opens path (Windows-form, or a host path that the volume map holds) for
// no data access, following links, and reads its information.
Result<FileIdInformation> FileInformation(const std::string& path);

}  // namespace vellbrim::platform
