// The two halves of a tree restore measured without it, over one
// catalogue's rows: W writes every file from memory with the steps a
// restore takes on each (temporary, flush, rename, times, owner and mode);
// C runs the restore's checks (SHA-256 of each file's bytes for format 1,
// each block decoded and hashed for format 2, the stored blocks read before
// the clock runs). A restore can at best reach 1 / (1/W + 1/C).
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"
#include "dirbackup/catalog.h"
#include "dirbackup/extent_source.h"

namespace vellbrim::bench {

struct BoundRun {
  double secs = 0;
  int64_t files = 0;
  int64_t bytes = 0;
};

// Writes every row's size below out (a host folder), in catalogue order.
Result<BoundRun> WriteBound(dirbackup::Catalog& cat, const std::string& out);
// The checks of every row over the blocks or bytes pack holds.
Result<BoundRun> CheckBound(dirbackup::Catalog& cat, dirbackup::ExtentSource& pack);

}  // namespace vellbrim::bench
