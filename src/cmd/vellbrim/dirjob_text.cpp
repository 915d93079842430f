#include "cmd/vellbrim/dirjob_text.h"

#include <filesystem>

#include "core/gotext.h"
#include "platform/winpath.h"

namespace vellbrim::cli {

std::string wholeSeconds(Duration d) {
  const Duration s = std::chrono::seconds(1);
  // Halves away from zero, as the rounding people expect of a duration.
  const Duration half = d < Duration::zero() ? -s / 2 : s / 2;
  return FormatDuration((d + half) / s * s);
}

std::string cleanedPath(const std::string& path) {
  if (platform::IsWindowsForm(path)) return platform::Clean(path);
  std::string out = std::filesystem::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

}  // namespace vellbrim::cli
