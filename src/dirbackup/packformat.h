// Which of the two pack formats a catalogue describes: format 1 stores each
// file as one extent, format 2 as deduplicated blocks. The choice is made
// once, when a catalogue first describes a pack, and kept after that.
#pragma once

#include <optional>
#include <string>

#include "core/error.h"
#include "dirbackup/catalog.h"

namespace vellbrim::dirbackup {

inline constexpr int PackFormatV1 = 1;
inline constexpr int PackFormatV2 = 2;

struct FormatChoice {
  int format = PackFormatV1;
  // Set when the catalogue keeps another format than the one asked for.
  std::string warning;
};

// Refuses a requested format this agent cannot write (0 or less asks for
// format 1).
Error checkRequestedFormat(int requested);
// The format a build writes: the requested one (1 for 0 or less) for a
// catalogue that describes no pack yet, else the recorded one.
Result<FormatChoice> choosePackFormat(Catalog& cat, int requested);
// Whether the catalogue has rows, a pack generation or a build time.
Result<bool> describesPack(Catalog& cat);
// The recorded format, nothing when none is; a value other than "1" or "2"
// fails.
Result<std::optional<int>> recordedPackFormat(Catalog& cat);
// The recorded format, 1 when none is.
Result<int> PackFormat(Catalog& cat);
[[nodiscard]] Error setPackFormat(Catalog& cat, int format);

}  // namespace vellbrim::dirbackup
