// The destination a path named on the command line lies under, opened so
// that the command reaches the path through its file operations (inside a
// share's logon session). The lookup never ends a command: what it cannot
// do it says in a note, and the command goes on with the host's own access.
#pragma once

#include <optional>
#include <string>

#include "agent/destination.h"

namespace vellbrim::cli {

std::optional<agent::FileDestination> consoleDestination(const std::string& config_path,
                                                         const std::string& path);

}  // namespace vellbrim::cli
