// Facts about this host: its stable machine id, its name and the operating
// system's product name. The file paths are parameters so tests can point
// them at their own files.
#pragma once

#include <string>

#include "core/error.h"

namespace vellbrim::platform {

inline constexpr char kMachineIDPath[] = "/etc/machine-id";
inline constexpr char kOSReleasePath[] = "/etc/os-release";

// The machine id, white space trimmed; an error when the file is absent or
// empty.
Result<std::string> MachineID(const std::string& path = kMachineIDPath);
Result<std::string> HostName();
// PRETTY_NAME of the os-release file, else its NAME.
Result<std::string> ProductName(const std::string& path = kOSReleasePath);

}  // namespace vellbrim::platform
