// This host's stand-in for the virtual disk API. A disk path in Windows form
// goes through the volume map to a host file, a VHDX, a VHD or a raw image
// (see disk_image.h). Attached disks live in a table of this object, each with a
// device path "\\.\PhysicalDrive<N>" whose reads and writes reach the file.
//
// Sharing: a disk opened (or created) for reading and writing is the only
// open of its file until its handle, its attachment and every device of it
// are closed; another open, read-only too, answers 32 (sharing violation),
// in this process or another. Read-only opens share the file with each
// other; info-only opens share it with anyone. The devices of one attachment
// share one image object, so their writes go through one block table.
//
// Beside each disk file a sidecar "<file>.vbstate" holds its change
// tracking and, for tests, scripted answers:
//
//   {
//     "enabled": true,
//     "mostRecentId": "rctX:...:00000002",
//     "changes": {"rctX:...:00000001": [[0, 4096], [1048576, 512]],
//                 "rctX:...:00000002": []},
//     "script": {"processed": [0, 4096],
//                "codes": {"AttachVirtualDisk": 32, "DeleteFile": 5}}
//   }
//
// "changes" lists, per known RCT id, the byte ranges written since it was
// made; every write through a device adds to all of them. "processed" gives
// the processed lengths QueryChangesVirtualDisk answers in turn, one per
// call, for each open handle; "codes" makes a function (by its API name,
// "CreateFile", "ReadFile", "WriteFile", "DeviceIoControl", "DeleteFile" and "MoveFile"
// included) answer that code. A sidecar that is not valid JSON makes
// opening the disk answer 1392. Every call checks the Version and size
// fields of its structures and answers 87 on a mismatch.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/virtdisk.h"

namespace vellbrim::platform {

inline constexpr char kVirtDiskSidecarSuffix[] = ".vbstate";

class StandInVirtDisk final : public VirtDisk {
 public:
  StandInVirtDisk();
  ~StandInVirtDisk() override;

  // While set, every call answers 126, as when virtdisk.dll cannot be
  // loaded.
  void SetUnavailable(bool unavailable);

  // Starts a new RCT id for the disk at windows_path, as a checkpoint
  // would, and returns it. The disk must not be open.
  static Result<std::string> NewRctId(std::string_view windows_path);

  uint32_t OpenVirtualDisk(std::span<const uint8_t> storage_type, std::u16string_view path,
                           uint32_t access_mask, uint32_t flags,
                           std::span<const uint8_t> parameters, Handle* handle) override;
  uint32_t CreateVirtualDisk(std::span<const uint8_t> storage_type, std::u16string_view path,
                             uint32_t access_mask, std::span<const uint8_t> security_descriptor,
                             uint32_t flags, uint32_t provider_specific_flags,
                             std::span<const uint8_t> parameters, std::span<uint8_t> overlapped,
                             Handle* handle) override;
  uint32_t AttachVirtualDisk(Handle disk, std::span<const uint8_t> security_descriptor,
                             uint32_t flags, uint32_t provider_specific_flags,
                             std::span<const uint8_t> parameters,
                             std::span<uint8_t> overlapped) override;
  uint32_t GetVirtualDiskPhysicalPath(Handle disk, uint32_t* size_in_bytes,
                                      std::span<char16_t> path) override;
  uint32_t GetVirtualDiskInformation(Handle disk, uint32_t* size, std::span<uint8_t> info,
                                     uint32_t* size_used) override;
  uint32_t QueryChangesVirtualDisk(Handle disk, std::u16string_view change_tracking_id,
                                   uint64_t byte_offset, uint64_t byte_length, uint32_t flags,
                                   std::span<uint8_t> ranges, uint32_t* range_count,
                                   uint64_t* processed_length) override;
  uint32_t DetachVirtualDisk(Handle disk, uint32_t flags,
                             uint32_t provider_specific_flags) override;
  uint32_t CreateFile(std::u16string_view path, uint32_t desired_access, uint32_t share_mode,
                      uint32_t creation_disposition, uint32_t flags_and_attributes,
                      Handle* handle) override;
  uint32_t ReadFileAt(Handle file, std::span<uint8_t> buffer, uint64_t offset,
                      uint32_t* bytes_read) override;
  uint32_t WriteFileAt(Handle file, std::span<const uint8_t> buffer, uint64_t offset,
                       uint32_t* bytes_written) override;
  uint32_t DeviceIoControl(Handle device, uint32_t control_code, std::span<const uint8_t> in,
                           std::span<uint8_t> out, uint32_t* bytes_returned) override;
  uint32_t CloseHandle(Handle handle) override;
  uint32_t DeleteFile(std::u16string_view path) override;
  // The sidecar moves with the disk file.
  uint32_t MoveFile(std::u16string_view from, std::u16string_view to) override;

  // Whether the attached disk behind device path is offline (tests).
  bool IsOffline(std::u16string_view device_path);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vellbrim::platform
