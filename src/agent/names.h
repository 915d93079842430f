// VM names: PBS backup ids and the include/exclude patterns.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vellbrim::agent {

// A-Z, a-z, 0-9, ".", "_" and "-": the characters kept in backup ids and
// PVE names.
bool idChar(char c);
// s with every run of characters that keep rejects replaced by one "-".
std::string dashRuns(std::string_view s, bool (*keep)(char));

// The VM's PBS backup id: prefix and name with disallowed runs made "-".
std::string BackupID(std::string_view prefix, std::string_view vm_name);
// Whether the VM name matches one of the glob patterns, ignoring case.
bool matchName(const std::vector<std::string>& patterns, std::string_view name);

}  // namespace vellbrim::agent
