/*
 * Turns values read from the platform into the agent's id and its host facts. AgentID and hostInfo
 * do the reading, while agentIDFrom and hostInfoFrom hold the rules and work on their arguments
 * alone, so tests can feed them made-up values. A failed read ends as empty text, not as an error.
 */
#include "agent/identity.h"

#include <charconv>

#include "core/text.h"
#include "platform/machine.h"
#include "platform/unicode.h"

namespace vellbrim::agent {
namespace {

std::string ValueOrEmpty(const Result<std::string>& r) { return r ? *r : std::string(); }

}  // namespace

std::string agentIDFrom(const Result<std::string>& machine_guid,
                        const Result<std::string>& host_name) {
  if (machine_guid && !machine_guid->empty()) return platform::ToLower(*machine_guid);
  return platform::ToLower(ValueOrEmpty(host_name));
}

std::string AgentID() {
  static const std::string id = agentIDFrom(platform::MachineID(), platform::HostName());
  return id;
}

runsummary::HostInfo hostInfoFrom(std::string host_name, const WindowsVersion& v) {
  runsummary::HostInfo h;
  h.OS = "windows";
  h.Arch = "amd64";
  h.Name = std::move(host_name);
  std::string product = v.ProductName;
  const std::string& build = v.CurrentBuildNumber;
  uint64_t build_no = 0;
  auto [end, ec] = std::from_chars(build.data(), build.data() + build.size(), build_no);
  // The whole text has to be a number: "6.1.0-18-amd64" stops parsing at the first dot, so the
  // product name stays as read.
  if (!build.empty() && ec == std::errc() && end == build.data() + build.size() &&
      build_no >= 22000) {
    if (size_t at = product.find("Windows 10"); at != std::string::npos) {
      // Only the first match is replaced, and a server product has none.
      product.replace(at, 10, "Windows 11");
    }
  }
  h.OSName = std::string(TrimSpace(product));
  h.OSVersion = v.DisplayVersion;
  h.OSBuild = build;
  if (v.UBR && !build.empty()) h.OSBuild = fmt::format("{}.{}", build, *v.UBR);
  return h;
}

runsummary::HostInfo hostInfo() {
  WindowsVersion v;
  v.ProductName = ValueOrEmpty(platform::ProductName());
  v.DisplayVersion = ValueOrEmpty(platform::DisplayVersion());
  v.CurrentBuildNumber = ValueOrEmpty(platform::BuildNumber());
  return hostInfoFrom(ValueOrEmpty(platform::HostName()), v);
}

}  // namespace vellbrim::agent
