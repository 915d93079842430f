// The file behind a virtual disk on this host: a VHDX file, a VHD file
// (fixed, or dynamic for reading), or any other file taken as a raw image
// whose length is the virtual size. The format is detected from the file's
// first bytes and its last 512, never from its name.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace vellbrim::platform {

// Matched by the error of a file whose structures are damaged or
// inconsistent; such a file is refused before any of its data is read.
inline const Error ErrImageCorrupt = Error::Sentinel("corrupt disk image");
// Matched by the error of a valid file using a feature not handled here
// (differencing disks, a log to replay, unknown required items).
inline const Error ErrImageUnsupported = Error::Sentinel("unsupported disk image");

class DiskImage {
 public:
  virtual ~DiskImage() = default;
  virtual uint64_t VirtualSize() const = 0;
  // Reads exactly buf.size() bytes at offset; the span must lie inside the
  // virtual size. Safe from several threads.
  [[nodiscard]] virtual Error ReadAt(std::span<uint8_t> buf, uint64_t offset) = 0;
  // Writes data at offset inside the virtual size; the file never grows
  // past what the format needs. Safe from several threads on disjoint
  // ranges.
  [[nodiscard]] virtual Error WriteAt(std::span<const uint8_t> data, uint64_t offset) = 0;
  // Makes every write so far durable, data before the structures that point
  // at it.
  [[nodiscard]] virtual Error Flush() = 0;
};

// Reads exactly n bytes at off of the image file open as fd; a file that
// ends first is damaged: ErrImageCorrupt, "<format> <name>: file ends before
// offset <off>".
[[nodiscard]] Error ReadImageBytes(int fd, uint8_t* p, size_t n, uint64_t off, std::string_view format,
                                   std::string_view name);

// Whether the bytes at the start of a file are the VHDX file identifier.
bool IsVhdxIdentifier(std::span<const uint8_t> head);

// Opens the file at host_path for reading, or reading and writing.
Result<std::unique_ptr<DiskImage>> OpenDiskImage(const std::string& host_path, bool writable);

// Creates a new dynamic VHDX at host_path (the name must not exist) with
// 32 MiB blocks, 512-byte logical and 4096-byte physical sectors and an
// empty block table. virtual_size must be a non-zero multiple of 512 of at
// most 64 TiB.
Result<std::unique_ptr<DiskImage>> CreateVhdx(const std::string& host_path, uint64_t virtual_size);

inline constexpr uint64_t kVhdxMaxSize = uint64_t{64} << 40;

}  // namespace vellbrim::platform
