// An image restore writes into a WriterAt with several workers at once and
// reports its progress in blocks.
#pragma once

#include <cstdint>
#include <functional>

#include "core/block_image.h"

namespace vellbrim::pbs {

// Called with the blocks done so far and the blocks in all.
using RestoreProgress = std::function<void(uint64_t done, uint64_t total)>;

}  // namespace vellbrim::pbs
