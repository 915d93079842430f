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
// The stand-in for the registry value DisplayVersion of the Windows version
// key: VERSION_ID of the os-release file.
Result<std::string> DisplayVersion(const std::string& path = kOSReleasePath);
// The stand-in for the registry value CurrentBuildNumber: the running
// kernel's release as uname gives it. This platform has no update revision.
Result<std::string> BuildNumber();

// The stand-in for the registry value ProductType of the product options
// ("WinNT" on client editions, "ServerNT" or "LanmanNT" on servers): the
// setting VELLBRIM_PRODUCT_TYPE, "ServerNT" when it is unset. A setting that
// is present but empty reads as a value that could not be read.
inline constexpr char kProductTypeSetting[] = "VELLBRIM_PRODUCT_TYPE";
Result<std::string> ProductType();

// The PowerShell program: the setting VELLBRIM_POWERSHELL when it is set and
// not empty, else "powershell.exe" looked up on the search path.
inline constexpr char kPowerShellSetting[] = "VELLBRIM_POWERSHELL";
std::string PowerShellProgram();
// err, with the setting that names the program added when the program
// could not be found.
Error WithPowerShellHint(const Error& err);

// The task scheduler's command-line tool: the setting VELLBRIM_SCHTASKS when
// it is set and not empty, else "schtasks.exe" looked up on the search path.
inline constexpr char kSchtasksSetting[] = "VELLBRIM_SCHTASKS";
std::string SchtasksProgram();
// err, with the setting that names the program added when the program
// could not be found.
Error WithSchtasksHint(const Error& err);

// The full path of the running executable.
Result<std::string> ExecutablePath();

}  // namespace vellbrim::platform
