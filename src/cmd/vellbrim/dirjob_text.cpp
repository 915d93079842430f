/*
 * Rounds durations for display and prints the closing lines of a tree restore, keeping no state
 * between calls.
 */
#include "cmd/vellbrim/dirjob_text.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "core/gotext.h"

namespace vellbrim::cli {

std::string wholeSeconds(Duration d) {
  const Duration s = std::chrono::seconds(1);
  // Halves away from zero, as the rounding people expect of a duration.
  const Duration half = d < Duration::zero() ? -s / 2 : s / 2;
  // Integer division truncates toward zero, so adding half a second first makes it round: 5.5 s
  // becomes 6 s, and -1.5 s becomes -2 s.
  return FormatDuration((d + half) / s * s);
}

void printTreeRoots(std::ostream& out, int64_t aclMissing,
                    const std::vector<dirbackup::TreeRoot>& roots) {
  if (aclMissing > 0) {
    fmt::print(out,
               "  {} file(s) were restored with inherited permissions: their catalogue rows held "
               "no Windows security descriptor\n",
               aclMissing);
  }
  for (const dirbackup::TreeRoot& r : roots) {
    fmt::print(out, "  root {} {} -> {} ({} files)\n", r.Root.Index, r.Root.Path, r.Dir, r.Files);
  }
}

}  // namespace vellbrim::cli
