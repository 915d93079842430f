// VHDX files: the published layout (file identifier, two headers guarded
// by CRC-32C, two region tables, the block allocation table and the
// metadata region with its system items). Dynamic and fixed disks are read
// and written; differencing disks and files with a log to replay are
// refused as unsupported.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/error.h"
#include "platform/disk_image.h"

namespace vellbrim::platform::vhdx {

inline constexpr uint32_t kDefaultBlockSize = 32u << 20;
inline constexpr uint32_t kLogicalSectorSize = 512;
inline constexpr uint32_t kPhysicalSectorSize = 4096;

// Takes ownership of fd (opened read-only or read-write as writable says)
// and checks every structure before returning.
Result<std::unique_ptr<DiskImage>> Open(int fd, const std::string& name, bool writable);

// Creates the file exclusively; a half-made file is removed on failure.
Result<std::unique_ptr<DiskImage>> Create(const std::string& host_path, uint64_t virtual_size);

}  // namespace vellbrim::platform::vhdx
