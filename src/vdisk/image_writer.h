// Sequential writing of a whole image into a new disk, all-zero buffers
// skipped: they read back as zeros from a new dynamic disk.
#pragma once

#include <cstdint>
#include <span>

#include "core/error.h"
#include "vdisk/disk.h"

namespace vellbrim::vdisk {

class ImageWriter {
 public:
  explicit ImageWriter(Disk& d) : d_(d) {}

  // Writes buf at the next offset and returns its length. A length that is
  // not a multiple of 512 is padded with zeros to the next one and ends
  // the image: every later non-empty write fails.
  Result<size_t> Write(std::span<const uint8_t> buf);

  int64_t offset() const { return off_; }

 private:
  Disk& d_;
  int64_t off_ = 0;
  bool tail_ = false;
};

ImageWriter NewImageWriter(Disk& d);

// Whether every byte of b is zero; compares wide words at a time (vector
// registers where the CPU has them).
bool allZero(std::span<const uint8_t> b);

}  // namespace vellbrim::vdisk
