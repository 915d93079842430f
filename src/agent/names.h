// VM names: PBS backup ids and the include/exclude patterns.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vellbrim::agent {

// The VM's PBS backup id: prefix and name with disallowed runs made "-".
std::string BackupID(std::string_view prefix, std::string_view vm_name);
// Whether the VM name matches one of the glob patterns, ignoring case.
bool matchName(const std::vector<std::string>& patterns, std::string_view name);

}  // namespace vellbrim::agent
