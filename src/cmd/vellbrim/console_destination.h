// The configured destination that holds a path named on the command line,
// so that commands reach it through that destination's file operations.
#pragma once

#include <optional>
#include <string>

#include "agent/destination.h"

namespace vellbrim::cli {

// The opened destination whose root holds path, announced on standard
// output; none when no destination holds it. Never fails a command: a
// configuration that cannot be read or a destination that cannot be opened
// is a note on standard error, and the path is then reached with this
// host's own access.
std::optional<agent::FileDestination> consoleDestination(const std::string& configPath,
                                                         const std::string& path);

}  // namespace vellbrim::cli
