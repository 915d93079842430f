// Creating a folder with its missing parents.
#pragma once

#include <sys/types.h>

#include <string>

#include "core/error.h"

namespace vellbrim::cli {

// Creates path and every missing parent with mode; an existing folder is
// fine. The error names the folder that could not be made.
[[nodiscard]] Error makeDirs(const std::string& path, mode_t mode);

}  // namespace vellbrim::cli
