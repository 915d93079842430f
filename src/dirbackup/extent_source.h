// A reader of pack bytes by absolute pack offset: the pack set, a plain
// file, or a chunk reader over a PBS image.
#pragma once

#include <cstdint>
#include <span>

#include "core/block_image.h"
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

// An ExtentSource read as an image upload's source: the end of the pack
// stays ErrEndOfData, so the upload sees a short read at the image's end.
class ExtentImageSource final : public ImageSource {
 public:
  explicit ExtentImageSource(ExtentSource& src) : src_(src) {}
  ReadAtResult ReadAt(std::span<uint8_t> buf, uint64_t offset) override {
    IOResult r = src_.ReadAt(buf, static_cast<int64_t>(offset));
    return {r.n, r.err};
  }

 private:
  ExtentSource& src_;
};

}  // namespace vellbrim::dirbackup
