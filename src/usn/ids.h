// File ids to paths, on a live volume and inside a shadow copy. The caller
// closes every handle these return (closing happens on destruction too).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/volume_io.h"

namespace vellbrim::usn {

// The volume (a drive letter, as Open takes it) opened as the base for
// opening files by id.
Result<platform::UniqueHandle> OpenVolumeForIDs(std::string_view volume);
// The same for a device path; the system's error is returned as it is.
Result<platform::UniqueHandle> OpenPathForIDs(std::string_view path);

// The file or directory with that id, opened to read its attributes.
Result<platform::UniqueHandle> OpenByID(const platform::UniqueHandle& volume, uint64_t id);

// The final path of an open file with its drive letter ("C:\docs\a.txt").
Result<std::string> PathOf(const platform::UniqueHandle& file);
// The same with the NT device form, openable again:
// "\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy1\docs".
Result<std::string> PathOfDevice(const platform::UniqueHandle& file);

// The path of the file with that id; an id that names no file matches
// ErrNotExist.
Result<std::string> PathByID(const platform::UniqueHandle& volume, uint64_t id);
Result<std::string> PathByIDOnDevice(const platform::UniqueHandle& volume, uint64_t id);

}  // namespace vellbrim::usn
