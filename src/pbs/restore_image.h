// The target of an image restore: written at block offsets by several
// workers at once.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "core/error.h"

namespace vellbrim::pbs {

class WriterAt {
 public:
  virtual ~WriterAt() = default;
  // Called concurrently for distinct offsets.
  [[nodiscard]] virtual Error WriteAt(std::span<const uint8_t> data, uint64_t offset) = 0;
};

// Called with the blocks done so far and the blocks in all.
using RestoreProgress = std::function<void(uint64_t done, uint64_t total)>;

}  // namespace vellbrim::pbs
