// The one way this process changes a configuration file: load, change and
// save while holding a lock for that file, so that two changers never drop
// each other's changes.
#pragma once

#include <functional>
#include <string>

#include "config/config.h"
#include "core/error.h"

namespace vellbrim::config {

// Loads the configuration at path, lets change edit it and saves it; gives
// the saved record. An error from change leaves the file untouched. Edits
// of the same file in this process run one at a time.
Result<Config> EditConfig(const std::string& path, const std::function<Error(Config&)>& change);

}  // namespace vellbrim::config
