// One Zstandard decoder for format-2 blocks, used the same way by every
// reader: the content is decoded into a buffer of a capacity the caller
// fixes before it decodes, so a frame that expands past it fails instead of
// sizing memory from what the pack claims, and a frame that asks for a
// window above one block is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/error.h"

typedef struct ZSTD_DCtx_s ZSTD_DCtx;

namespace vellbrim::dirbackup {

// The cause of a decode whose content does not fit the capacity, in the
// decoder's own words.
inline const Error ErrBlockTooLarge = Error::Sentinel("Destination buffer is too small");

class blockDecoder {
 public:
  ~blockDecoder();
  blockDecoder(const blockDecoder&) = delete;
  blockDecoder& operator=(const blockDecoder&) = delete;

  // A decoder of concurrency one; fails "start the block decompressor: ...".
  static Result<std::unique_ptr<blockDecoder>> New();

  // The content of one stored frame, valid until the next call. Content
  // longer than capacity fails with ErrBlockTooLarge; any other fault of
  // the frame with the decoder's own text.
  Result<std::span<const uint8_t>> Decode(std::span<const uint8_t> stored, size_t capacity);

 private:
  blockDecoder() = default;

  ZSTD_DCtx* dec_ = nullptr;
  std::vector<uint8_t> buf_;
};

}  // namespace vellbrim::dirbackup
