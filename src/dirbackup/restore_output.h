// The one way a restore writes its output: the content goes to a new file
// made exclusively beside the output, is flushed and closed, and only then
// renamed over the output. A failed restore removes its new file and leaves
// an existing output untouched.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "core/error.h"
#include "dirbackup/extent_source.h"

namespace vellbrim::dirbackup {

// Receives restored content in order.
using ContentSink = std::function<Error(std::span<const uint8_t>)>;

// Creates the output's folder (0750), then runs fill with a sink into the
// new file, whose permission bits are mode's low nine less the umask's;
// fill's error (and its count) comes back as it is. output is a host or
// Windows-form path.
ReadCount writeRestoredFile(const std::string& output, uint32_t mode,
                            const std::function<ReadCount(const ContentSink&)>& fill);

}  // namespace vellbrim::dirbackup
