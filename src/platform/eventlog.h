// The Windows event log as the service uses it: register a source, report
// events through it, deregister; install and remove a source's registration.
//
// Stand-in: a folder named by the setting VELLBRIM_EVENTLOG (default: the
// folder "eventlog" beside the machine key, MachineKeyPath) holds "Application.jsonl",
// one compact JSON line per event {"time","source","type","id","category",
// "strings"} with the time in UTC, and "sources/<name>.json", a source's
// registration. A "faults.json" there ({"register": code, "report": code,
// "deregister": code, "install": code, "remove": code}) makes the named
// operation fail with that Windows code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"

namespace vellbrim::platform {

inline constexpr const char* kEventLogEnv = "VELLBRIM_EVENTLOG";

// Event types, numbered as Windows numbers them.
inline constexpr uint16_t kEventError = 1;
inline constexpr uint16_t kEventWarning = 2;
inline constexpr uint16_t kEventInformation = 4;

// A registered source, as RegisterEventSourceW hands it out.
class EventSource {
 public:
  explicit EventSource(std::string name) : name_(std::move(name)) {}
  const std::string& Name() const { return name_; }
  // One event with its insertion strings.
  [[nodiscard]] Error Report(uint16_t type, uint16_t category, uint32_t id,
                             const std::vector<std::string>& strings) const;
  // Ends the registration; reports after it still reach the log here.
  [[nodiscard]] Error Deregister() const;

 private:
  std::string name_;
};

Result<EventSource> RegisterEventSource(const std::string& name);

// Installs the source's registration with CustomSource 1, EventMessageFile
// messageFile and TypesSupported types; fails with "<name> registry key
// already exists" when it is installed already.
[[nodiscard]] Error InstallEventSource(const std::string& name, const std::string& messageFile,
                                       uint32_t types);
[[nodiscard]] Error RemoveEventSource(const std::string& name);

// The stand-in's folder.
std::string EventLogFolder();

}  // namespace vellbrim::platform
