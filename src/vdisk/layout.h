// The structures passed to the virtual disk API, built as little-endian
// byte buffers at their x64 offsets, and the constants that go with them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vellbrim::vdisk {

using Guid = std::array<uint8_t, 16>;

inline constexpr uint32_t storageTypeUnknown = 0;
inline constexpr uint32_t storageTypeVHDX = 3;
inline constexpr uint32_t accessNone = 0;
inline constexpr uint32_t openFlagNone = 0;
inline constexpr uint32_t attachReadOnly = 1;
inline constexpr uint32_t attachNoDriveLetter = 2;
inline constexpr uint32_t infoSize = 1;
inline constexpr uint32_t infoChangeTrackingState = 15;
inline constexpr uint32_t ioctlDiskSetDiskAttributes = 0x7C0F4;
inline constexpr uint64_t diskAttributeOffline = 1;
inline constexpr uint64_t sectorSize = 512;

// EC984AEC-A0F9-47E9-901F-71415A66345B in its stored byte order.
inline constexpr Guid vendorMicrosoft = {0xEC, 0x4A, 0x98, 0xEC, 0xF9, 0xA0, 0xE9, 0x47,
                                         0x90, 0x1F, 0x71, 0x41, 0x5A, 0x66, 0x34, 0x5B};

// The buffer sizes the API is given.
inline constexpr uint32_t kSizeInfoBytes = 64;
inline constexpr uint32_t kChangeTrackingInfoBytes = 1024;
inline constexpr uint32_t kPhysicalPathUnits = 512;
inline constexpr uint32_t kQueryRangeCount = 4096;
inline constexpr size_t kQueryRangeBytes = 24;

// Device id (u32) at 0, vendor GUID at 4.
std::array<uint8_t, 20> virtualStorageType(uint32_t device_id, const Guid& vendor);
// Version 2 at 0, GetInfoOnly at 4, ReadOnly at 8, ResiliencyGuid (zero) at 12.
std::array<uint8_t, 28> openParamsV2(bool info_only, bool read_only);
// Version 2 at 0, MaximumSize at 24, every other member zero.
std::array<uint8_t, 128> createParamsV2(uint64_t maximum_size);
// Version 1 at 0, Reserved at 4.
std::array<uint8_t, 8> attachParamsV1();
// Version 40 at 0, Persist 0 at 4, Attributes at 8, AttributesMask at 16,
// 16 reserved bytes: the disk offline, not persistently.
std::array<uint8_t, 40> setDiskAttributes();

}  // namespace vellbrim::vdisk
