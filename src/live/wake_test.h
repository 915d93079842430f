// Looks at the poster's wake from a test: whether one is pending, and that
// none is.
#pragma once

#include <chrono>

#include "core/context.h"
#include "live/reporter.h"

namespace vellbrim::live::testing {

// Takes the pending wake. A pending wake is taken at once; the long bound
// only keeps a loaded machine from ending the wait before it looks.
inline bool Woke(Reporter& r) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
  const bool got = !r.WaitWake(ctx);
  cancel(Error{});
  return got;
}

// True when no wake comes within a short while.
inline bool Quiet(Reporter& r) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(20));
  const bool got = !r.WaitWake(ctx);
  cancel(Error{});
  return !got;
}

}  // namespace vellbrim::live::testing
