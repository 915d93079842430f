#include "vdisk/layout.h"

#include <algorithm>

#include "core/little_endian.h"

namespace vellbrim::vdisk {

std::array<uint8_t, 20> virtualStorageType(uint32_t device_id, const Guid& vendor) {
  std::array<uint8_t, 20> b{};
  le::Store32(b.data(), device_id);
  std::copy(vendor.begin(), vendor.end(), b.begin() + 4);
  return b;
}

std::array<uint8_t, 28> openParamsV2(bool info_only, bool read_only) {
  std::array<uint8_t, 28> b{};
  le::Store32(b.data(), 2);
  le::Store32(b.data() + 4, info_only ? 1 : 0);
  le::Store32(b.data() + 8, read_only ? 1 : 0);
  return b;
}

std::array<uint8_t, 128> createParamsV2(uint64_t maximum_size) {
  std::array<uint8_t, 128> b{};
  le::Store32(b.data(), 2);
  le::Store64(b.data() + 24, maximum_size);
  return b;
}

std::array<uint8_t, 8> attachParamsV1() {
  std::array<uint8_t, 8> b{};
  le::Store32(b.data(), 1);
  return b;
}

std::array<uint8_t, 40> setDiskAttributes() {
  std::array<uint8_t, 40> b{};
  le::Store32(b.data(), 40);
  le::Store64(b.data() + 8, diskAttributeOffline);
  le::Store64(b.data() + 16, diskAttributeOffline);
  return b;
}

}  // namespace vellbrim::vdisk
