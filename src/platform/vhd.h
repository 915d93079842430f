// VHD files: the 512-byte footer at the end of the file (and its copy at
// the start of a dynamic disk), the dynamic disk header, the block
// allocation table and the sector bitmaps of dynamic disks. A fixed disk is
// the file's bytes before the footer; dynamic disks are read, not written;
// differencing disks are refused as unsupported.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/disk_image.h"

namespace vellbrim::platform::vhd {

inline constexpr size_t kFooterSize = 512;

// Whether b starts with a footer's cookie ("conectix").
bool IsFooter(std::span<const uint8_t> b);

// What the footer and, for a dynamic disk, the header and table say.
struct Layout {
  uint64_t size = 0;  // the disk's size in bytes
  // A dynamic disk: its block size and table (sector of each block's
  // bitmap, all ones for none). A fixed disk is the file's first size
  // bytes.
  bool dynamic = false;
  uint32_t block = 0;
  std::vector<uint32_t> table;
};

// Reads and checks the structures of the file open as fd, whose last 512
// bytes (or, for a dynamic disk, first) are footer. A differencing disk is
// ErrImageUnsupported; damage is ErrImageCorrupt.
Result<Layout> Read(int fd, const std::string& name, std::span<const uint8_t> footer, uint64_t file_size);

// A dynamic disk read through its layout; takes ownership of fd. Opening
// it for writing is refused as unsupported.
Result<std::unique_ptr<DiskImage>> OpenDynamic(int fd, const std::string& name, Layout layout, bool writable);

}  // namespace vellbrim::platform::vhd
