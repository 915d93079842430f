// Machine-scope data protection: bytes sealed with a key that only this
// machine holds, so any account here can open them and no other host can.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace vellbrim::platform {

// The environment setting that moves the machine key file (tests point it
// into a temporary folder).
inline constexpr const char* kMachineKeyEnv = "VELLBRIM_MACHINE_KEY";
inline constexpr const char* kDefaultMachineKeyPath = "/var/lib/vellbrim/machine.key";

// The machine key file in use: the setting when it is not empty, else the
// machine-wide default.
std::string MachineKeyPath();

// Seals plain bytes with the machine key, creating the key on first use.
Result<std::string> ProtectData(std::string_view plain);

// Opens bytes sealed by ProtectData on this machine. Bytes sealed under
// another key, altered or not in the protected format are refused.
Result<std::string> UnprotectData(std::string_view sealed);

}  // namespace vellbrim::platform
