// Who this agent is: its version, its id and the host facts that the
// registration and every run summary carry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "runsummary/summary.h"

namespace vellbrim::agent {

// The agent's version. Defined alone in version.cpp, so that a test build
// can link a definition of its own in front of the library's.
extern const std::string_view Version;

// The agent id: the machine id in lower case, else the lower-cased host name.
// Computed on the first call; every later call in the process gives the same.
std::string AgentID();
// The rule behind AgentID, for values already read.
std::string agentIDFrom(const Result<std::string>& machine_guid,
                        const Result<std::string>& host_name);

// The Windows version values the host facts are made of; an absent or empty
// value could not be read.
struct WindowsVersion {
  std::string ProductName;
  std::string DisplayVersion;
  std::string CurrentBuildNumber;
  std::optional<uint64_t> UBR;
};

// The host facts of this machine.
runsummary::HostInfo hostInfo();
// The host facts from a host name and the version values: a build of 22000
// or more names its "Windows 10" product "Windows 11", and the build number
// carries the update revision when both are known.
runsummary::HostInfo hostInfoFrom(std::string host_name, const WindowsVersion& v);

}  // namespace vellbrim::agent
