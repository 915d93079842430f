// The two ends of a block image transfer: a random-access source read by an
// upload and a target written at block offsets by a restore. Disk, file and
// store readers implement them without knowing where the bytes go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/error.h"

namespace vellbrim {

// Reported by an ImageSource at the end of the data, with or without bytes.
inline const Error ErrEndOfData = Error::Sentinel("EOF");
// A read that ended before the bytes asked for.
inline const Error ErrUnexpectedEndOfData = Error::Sentinel("unexpected EOF");

struct [[nodiscard]] ReadAtResult {
  size_t n = 0;
  Error err;
};

// A random-access byte source; ReadAt may be called from one thread at a time.
// A count shorter than the buffer always comes with an error.
class ImageSource {
 public:
  virtual ~ImageSource() = default;
  virtual ReadAtResult ReadAt(std::span<uint8_t> buf, uint64_t offset) = 0;
};

// The target of an image restore, written at block offsets by several
// workers at once.
class WriterAt {
 public:
  virtual ~WriterAt() = default;
  // Called concurrently for distinct offsets.
  [[nodiscard]] virtual Error WriteAt(std::span<const uint8_t> data, uint64_t offset) = 0;
};

}  // namespace vellbrim
