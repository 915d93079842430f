// The system's volume calls: a drive's volume GUID path, its label and file
// system, its drive type and space, the letters in use, and the share a
// network drive points to. Failures are WinError codes as the calls give
// them. On this host the stand-in answers from the volume map.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/api_slot.h"

namespace vellbrim::platform {

inline constexpr uint32_t kDriveUnknown = 0;
inline constexpr uint32_t kDriveNoRootDir = 1;
inline constexpr uint32_t kDriveRemovable = 2;
inline constexpr uint32_t kDriveFixed = 3;
inline constexpr uint32_t kDriveRemote = 4;
inline constexpr uint32_t kDriveCdrom = 5;
inline constexpr uint32_t kDriveRamdisk = 6;

struct VolumeFacts {
  std::string label;
  std::string filesystem;
};

struct DiskSpace {
  uint64_t total = 0;
  uint64_t free = 0;  // free bytes of the whole volume
};

class VolumeApi {
 public:
  virtual ~VolumeApi() = default;
  // GetVolumeNameForVolumeMountPointW of a drive root ("E:\"): the volume's
  // "\\?\Volume{GUID}\" path. A letter in no use gives code 15.
  virtual Result<std::string> VolumeNameForMountPoint(std::string_view mount_point) = 0;
  // GetVolumeInformationW of a root: label and file-system name.
  virtual Result<VolumeFacts> VolumeInformation(std::string_view root) = 0;
  // GetDriveTypeW of a root: one of the kDrive values.
  virtual uint32_t DriveType(std::string_view root) = 0;
  // GetDiskFreeSpaceExW of a root.
  virtual Result<DiskSpace> DiskFreeSpace(std::string_view root) = 0;
  // GetLogicalDrives: bit 0 for A: up to bit 25 for Z:.
  virtual Result<uint32_t> LogicalDrives() = 0;
  // WNetGetConnectionW of a drive ("E:"): the share it is connected to.
  virtual Result<std::string> NetConnection(std::string_view drive) = 0;
};

// The stand-in over the process's volume map.
VolumeApi& VolumeStandIn();
ApiSlot<VolumeApi>& VolumeApiSlot();
inline VolumeApi& CurrentVolumeApi() { return VolumeApiSlot().get(); }

}  // namespace vellbrim::platform
