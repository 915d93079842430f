// The Windows virtual disk API and the device calls used on an attached
// disk, as one small interface. Arguments keep the API's lists: structures
// travel as byte spans in their x64 layout, paths and ids as UTF-16,
// handles as opaque non-zero integers, and every call answers a Windows
// error code (0 for success). The default implementation is this host's
// stand-in (virtdisk_standin.h); tests install another for a scope.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/api_slot.h"
#include "platform/winfile.h"

namespace vellbrim::platform {

class VirtDisk {
 public:
  virtual ~VirtDisk() = default;

  // The seven functions of virtdisk.dll. Absent security descriptors and
  // overlapped structures are empty spans.
  virtual uint32_t OpenVirtualDisk(std::span<const uint8_t> storage_type, std::u16string_view path,
                                   uint32_t access_mask, uint32_t flags,
                                   std::span<const uint8_t> parameters, Handle* handle) = 0;
  virtual uint32_t CreateVirtualDisk(std::span<const uint8_t> storage_type,
                                     std::u16string_view path, uint32_t access_mask,
                                     std::span<const uint8_t> security_descriptor, uint32_t flags,
                                     uint32_t provider_specific_flags,
                                     std::span<const uint8_t> parameters,
                                     std::span<uint8_t> overlapped, Handle* handle) = 0;
  virtual uint32_t AttachVirtualDisk(Handle disk, std::span<const uint8_t> security_descriptor,
                                     uint32_t flags, uint32_t provider_specific_flags,
                                     std::span<const uint8_t> parameters,
                                     std::span<uint8_t> overlapped) = 0;
  // size_in_bytes: the buffer's size on the way in.
  virtual uint32_t GetVirtualDiskPhysicalPath(Handle disk, uint32_t* size_in_bytes,
                                              std::span<char16_t> path) = 0;
  // size: the buffer's size on the way in; size_used may be null.
  virtual uint32_t GetVirtualDiskInformation(Handle disk, uint32_t* size,
                                             std::span<uint8_t> info, uint32_t* size_used) = 0;
  // ranges holds *range_count entries of 24 bytes on the way in; on the way
  // out *range_count is how many were filled.
  virtual uint32_t QueryChangesVirtualDisk(Handle disk, std::u16string_view change_tracking_id,
                                           uint64_t byte_offset, uint64_t byte_length,
                                           uint32_t flags, std::span<uint8_t> ranges,
                                           uint32_t* range_count, uint64_t* processed_length) = 0;
  virtual uint32_t DetachVirtualDisk(Handle disk, uint32_t flags,
                                     uint32_t provider_specific_flags) = 0;

  // Device calls (kernel32): open a device path, positional read and write
  // (one call each, which may move fewer bytes than asked), device control,
  // and closing any handle, virtual disk handles included.
  virtual uint32_t CreateFile(std::u16string_view path, uint32_t desired_access,
                              uint32_t share_mode, uint32_t creation_disposition,
                              uint32_t flags_and_attributes, Handle* handle) = 0;
  virtual uint32_t ReadFileAt(Handle file, std::span<uint8_t> buffer, uint64_t offset,
                              uint32_t* bytes_read) = 0;
  virtual uint32_t WriteFileAt(Handle file, std::span<const uint8_t> buffer, uint64_t offset,
                               uint32_t* bytes_written) = 0;
  virtual uint32_t DeviceIoControl(Handle device, uint32_t control_code,
                                   std::span<const uint8_t> in, std::span<uint8_t> out,
                                   uint32_t* bytes_returned) = 0;
  virtual uint32_t CloseHandle(Handle handle) = 0;
  // Deletes a file by its Windows path.
  virtual uint32_t DeleteFile(std::u16string_view path) = 0;
  // Renames a closed file (MoveFileExW with MOVEFILE_WRITE_THROUGH and
  // without MOVEFILE_REPLACE_EXISTING): a taken new name answers 183 and
  // leaves both names as they were.
  virtual uint32_t MoveFile(std::u16string_view from, std::u16string_view to) = 0;
};

// The process's implementation: the stand-in unless a test installs
// another with ScopedApi. Callers keep the reference for the handles they
// got from it.
ApiSlot<VirtDisk>& VirtDiskSlot();
inline VirtDisk& CurrentVirtDisk() { return VirtDiskSlot().get(); }

}  // namespace vellbrim::platform
