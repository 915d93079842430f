// Splitting of Windows-form paths into components, portable and without
// any file-system access.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vellbrim::platform {

// The components of p, "/" and "\" both separating them. A UNC or device
// path keeps its two leading empty components ("\\srv\sh" gives "", "",
// "srv", "sh"). The long-path forms "\\?\C:\..." and "\\?\UNC\srv\sh\..."
// are read as "C:\..." and "\\srv\sh\...".
std::vector<std::string> SplitWindowsPath(std::string_view p);

}  // namespace vellbrim::platform
