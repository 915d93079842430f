#include "cmd/vellbrim/dirjob_text.h"

#include "core/gotext.h"

namespace vellbrim::cli {

std::string wholeSeconds(Duration d) {
  const Duration s = std::chrono::seconds(1);
  // Halves away from zero, as the rounding people expect of a duration.
  const Duration half = d < Duration::zero() ? -s / 2 : s / 2;
  return FormatDuration((d + half) / s * s);
}

}  // namespace vellbrim::cli
