// The calls behind a server-side copy on a file share: a file opened by
// name (CreateFileW with access, sharing and disposition), a device control
// on its handle (DeviceIoControl) and the handle closed. Open and Control
// answer a Windows code, 0 for success.
//
// The stand-in of this host serves two controls, and only for files on a
// share of the volume map (a "\\server\share" volume, or a drive whose
// "remote" key names a share): FSCTL_SRV_REQUEST_RESUME_KEY answers a
// 24-byte key naming the source handle in this process, then a 4-byte
// context length of 0; FSCTL_SRV_COPYCHUNK copies each chunk of the
// request from the file the key names into the handle's file with
// copy_file_range, so the bytes never pass through the process, and
// answers the chunks and bytes it wrote. Any other file or code fails with
// 1 (ERROR_INVALID_FUNCTION).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/api_slot.h"
#include "platform/winfile.h"

namespace vellbrim::platform {

inline constexpr uint32_t kFsctlSrvRequestResumeKey = 0x00140078;
inline constexpr uint32_t kFsctlSrvCopyChunk = 0x001440F2;

class SrvCopyApi {
 public:
  virtual ~SrvCopyApi() = default;
  // A handle in *h on success.
  virtual uint32_t Open(std::string_view name, uint32_t access, uint32_t share,
                        uint32_t disposition, uint32_t flags, Handle* h) = 0;
  // The bytes written to out in *returned on success.
  virtual uint32_t Control(Handle h, uint32_t code, std::span<const uint8_t> in,
                           std::span<uint8_t> out, uint32_t* returned) = 0;
  virtual void Close(Handle h) = 0;
};

SrvCopyApi& SrvCopyStandIn();
ApiSlot<SrvCopyApi>& SrvCopyApiSlot();
inline SrvCopyApi& CurrentSrvCopyApi() { return SrvCopyApiSlot().get(); }

}  // namespace vellbrim::platform
