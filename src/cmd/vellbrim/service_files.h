// What the service writes for itself and keeps between runs: Windows events
// through the service handler, the rotating service.log, and the schedule
// and update bookkeeping in service-state.json.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/channel.h"
#include "core/clock.h"
#include "core/log.h"
#include "platform/eventlog.h"
#include "platform/service_dispatch.h"

namespace vellbrim::cli {

// The handler the service dispatcher runs.
struct serviceHandler {
  std::string configPath;  // the -config value of "service run"
  Logger log;
  std::optional<platform::EventSource> eventLog;  // none: events are not written

  // Writes message as an event: kind 1 an error (id 1), 2 a warning (id 2),
  // any other an information event (id 3). Callers format the message.
  void event(uint16_t kind, const std::string& message) const;

  // Runs the service under the dispatcher (service_host.cpp): reports
  // StartPending, starts the scheduler loop on a task of its own, reports
  // Running and serves controls until a stop or shutdown, or until the loop
  // ends by itself. Returns the dispatcher's pair: never a service-specific
  // code; 0 after a stop, 1 when the loop ended unasked.
  std::pair<bool, uint32_t> Execute(
      const std::vector<std::string>& args, Channel<platform::ServiceChangeRequest>& requests,
      const std::function<void(const platform::ServiceStatus&)>& report) const;
};

// "service.log" in the configuration's log_dir, or in "logs" beside the
// default configuration when it cannot be loaded; the folder is made when
// missing. Never fails: a log that cannot be opened drops its records.
std::shared_ptr<RotatingLogWriter> openServiceLog(const std::string& cfgPath);

// The service's bookkeeping; owned by the scheduler loop's task. Zero times
// are unset.
struct serviceState {
  Clock::time_point LastSlot{};
  // Absent until first made; an empty map is written as {}.
  std::optional<std::map<std::string, Clock::time_point>> JobSlots;
  std::optional<std::map<std::string, std::string>> JobSchedules;
  Clock::time_point LastRunStarted{};
  Clock::time_point LastRunFinished{};
  std::string LastRunError;
  Clock::time_point LastPoll{};
  Clock::time_point NextRun{};
  std::string UpdateFailedVersion;
  Clock::time_point UpdateFailedAt{};
  // Other versions that failed within the hour before UpdateFailedVersion,
  // with when; they are blocked as well. Left out of the file when empty.
  std::map<std::string, Clock::time_point> UpdateFailedEarlier;

  // The file's text: two-space indent, no final newline, local times.
  std::string Encode() const;
  // Writes the file through "<path>.tmp"; on failure logs "could not save
  // service state" with the path and keeps the record.
  void save(const Logger& log) const;
};

// "service-state.json" in the default configuration's folder, whatever
// -config names.
std::string serviceStatePath();
// The state as far as the file decodes: a missing or unreadable file, or
// text that is not JSON, gives the empty record; a member of the wrong type
// is skipped.
serviceState loadServiceState();
serviceState decodeServiceState(std::string_view text);

}  // namespace vellbrim::cli
