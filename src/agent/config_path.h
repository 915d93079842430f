// Paths of the configuration file. A path in Windows form (drive letter,
// share or device) is reached through the platform's volume map; any other
// path is a path of this host.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace vellbrim::agent {

bool IsWindowsForm(std::string_view path);
// base and name joined with the separator of base's form; name alone when
// base is empty.
std::string JoinPath(std::string_view base, std::string_view name);
// The folder of the absolute form of path (of path itself when it cannot
// be made absolute).
std::string AbsoluteFolder(std::string_view path);
// The host path that file operations on path use.
Result<std::string> HostFile(const std::string& path);

}  // namespace vellbrim::agent
