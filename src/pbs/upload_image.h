// Upload of one disk image into an open backup session as a fixed index:
// one reader, N hash-and-upload workers, a closer and the calling thread as
// collector, joined by bounded queues; chunks de-duplicated per digest.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/bitmap.h"
#include "core/block_image.h"
#include "core/context.h"
#include "core/error.h"

namespace vellbrim::pbs {

// An image archive's name as the server takes it: a safe id ("_", "-", "."
// and letters and digits, not starting with "-" or ".") ending in ".fidx".
// Callers check it before a session starts.
Error CheckImageArchiveName(std::string_view name);

struct ImageOptions {
  int Workers = 4;  // below 1 means 4
  // On the caller's thread, once per settled block.
  std::function<void(uint64_t done, uint64_t total, uint64_t uploaded_bytes)> Progress;
  const Bitmap* Dirty = nullptr;  // change set, one bit per block
  bool Extend = false;
  uint64_t ExtendFrom = 0;  // with Extend, the size the previous image must have; 0: any
  bool Compare = false;
  // On the caller's thread, once, when no usable previous index exists.
  std::function<void(const Error&)> NoPrevious;
};

struct ImageStats {
  uint64_t Size = 0;
  uint64_t Chunks = 0;
  uint64_t ReusedChunks = 0;
  uint64_t UploadedChunks = 0;
  uint64_t UploadedBytes = 0;
  uint64_t SkippedChunks = 0;
  uint64_t UploadRetries = 0;
  uint64_t RCTMissed = 0;
  std::vector<uint64_t> MissedBlocks;
  ::vellbrim::Duration Duration{0};
};

}  // namespace vellbrim::pbs
