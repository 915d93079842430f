// A reader of pack bytes by absolute pack offset: the pack set, a plain
// file, or a chunk reader over a PBS image.
#pragma once

#include <cstdint>
#include <span>

#include "core/error.h"
#include "dirbackup/dest.h"

namespace vellbrim::dirbackup {

// Bytes moved with the error that stopped them.
struct ReadCount {
  int64_t bytes = 0;
  Error err;
};

class ExtentSource {
 public:
  virtual ~ExtentSource() = default;
  // Fills p from off; a short count comes with the error that stopped it.
  virtual IOResult ReadAt(std::span<uint8_t> p, int64_t off) = 0;
  // The logical pack length, or -1 when the source cannot tell.
  virtual int64_t PackSize() { return -1; }
};

}  // namespace vellbrim::dirbackup
