// Writing a kept generation out as a plain image, and the footer that makes
// such an image a fixed VHD.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "core/clock.h"
#include "core/error.h"
#include "local/target.h"

namespace vellbrim::local {

// A sequential destination of bytes.
class byteWriter {
 public:
  virtual ~byteWriter() = default;
  // Writes all of data or fails.
  virtual IoResult Write(std::span<const uint8_t> data) = 0;
};

// A destination that can also move its position.
class writeSeeker : public byteWriter {
 public:
  // origin as lseek's SEEK_SET, SEEK_CUR, SEEK_END; the new position.
  virtual Result<int64_t> Seek(int64_t offset, int origin) = 0;
};

struct RestoreStats {
  uint64_t Generation = 0;
  int Blocks = 0;  // written
  int64_t Bytes = 0;
  int Verified = 0;  // compared with the block map
  int Mismatches = 0;
  uint64_t FirstMismatch = 0;  // meaningful when Mismatches > 0
  bool Checked = false;        // the newest generation, compared with the map
  bool operator==(const RestoreStats&) const = default;
};

inline constexpr size_t vhdFooterSize = 512;

// Appends the 512-byte fixed-disk footer at the end of w. A size of 0 or not
// a whole number of MiB is refused before anything is written.
[[nodiscard]] Error WriteVHDFooter(writeSeeker& w, uint64_t size,
                                   const std::array<uint8_t, 16>& id, Clock::time_point time);

// A random (version 4, RFC 4122 variant) id from 16 random bytes, in seed
// order.
std::array<uint8_t, 16> NewFooterID(const std::array<uint8_t, 16>& seed);

}  // namespace vellbrim::local
