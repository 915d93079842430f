// The upgrade helper: a process of its own, started detached from the
// service, that swaps the service's executable for a staged one. It waits
// until no backup runs, stops the service, keeps the old executable as
// ".old", installs the new one, starts the service and watches that it stays
// running, rolling back when it does not. Whatever happens it leaves
// "update-result.json" in the data folder, which the service takes and
// classifies at its next start.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/log.h"
#include "platform/detached.h"
#include "platform/service_control.h"

namespace vellbrim::update {

// The content of "update-result.json".
struct Result {
  std::string From;  // the version being replaced
  std::string To;    // the version being installed
  bool OK = false;   // installed and stayed running
  bool RolledBack = false;
  std::string Error;  // the failure's text; empty on success
  // The helper's start on success, the failure's time otherwise; UTC.
  std::optional<Clock::time_point> At{};

  bool operator==(const Result&) const = default;
};

// A result file against the running version.
enum Outcome : int {
  OutcomeNone = 0,        // no readable file
  OutcomeOK = 1,          // ok, and to is the running version
  OutcomeRolledBack = 2,  // rolled back, and from is the running version
  OutcomeFailed = 3,      // neither, and from is the running version
  OutcomeStale = 4,       // unparsable, or left by another build
};

// How long the new version must stay Running.
inline std::atomic<Duration> StableFor{std::chrono::seconds(45)};

// dataDir joined with "update-result.json".
std::string ResultPath(const std::string& dataDir);

// Starts newExe as "service upgrade -target <exe> -from <from> -to <to>",
// detached, and does not wait for it; a start that fails is tried once more
// without breaking away from the job: "start upgrade helper: %w". on_exit,
// when set, gets the helper's exit code on a task of its own once it ends
// while this process runs.
[[nodiscard]] Error SpawnHelper(const std::string& newExe, const std::string& exe,
                                const std::string& from, const std::string& to,
                                std::function<void(int)> on_exit = nullptr);

// The helper's body; see the file comment. self is the helper's own (staged)
// executable, target the installed one. Returns the error the result file
// records.
[[nodiscard]] Error RunHelper(const std::string& service, const std::string& self,
                              const std::string& target, const std::string& from,
                              const std::string& to, const std::string& dataDir,
                              const Logger& log);

// Writes r to ResultPath(dataDir) through a ".tmp" file, indented by two
// spaces.
[[nodiscard]] Error WriteResult(const std::string& dataDir, const Result& r);

// Classifies a result file's bytes, or its read error, against version. The
// record comes back whenever it parsed.
std::pair<Outcome, std::optional<Result>> ClassifyResult(std::string_view raw,
                                                         const vellbrim::Error& readErr,
                                                         const std::string& version);

// Reads, classifies and, once read, removes the result file: each result is
// seen once, a stale one included. A missing file is OutcomeNone.
std::pair<Outcome, std::optional<Result>> TakeClassified(const std::string& dataDir,
                                                         const std::string& version);

// Removes the result file; a missing one is success.
[[nodiscard]] vellbrim::Error DiscardResult(const std::string& dataDir);

// Package internals, open to the tests.

// Starts a detached process; replaceable so that a test can fail a start.
inline std::function<vellbrim::Error(const std::string&, const std::vector<std::string>&,
                                     uint32_t, std::function<void(int)>)>
    spawnDetached = [](const std::string& program, const std::vector<std::string>& args,
                       uint32_t flags, std::function<void(int)> on_exit) {
      return platform::SpawnDetached(program, args, flags, std::nullopt, std::move(on_exit));
    };

// Waits for want, polling every second, for at most limit; with stop, sends
// the stop control first unless the service is already Stopped or
// StopPending. "timed out", or, waiting for Running, "service stopped (exit
// code %d)".
[[nodiscard]] vellbrim::Error waitState(platform::Service& svc, platform::ServiceState want,
                                        Duration limit, bool stop);
// Starts the service, waits up to 2 minutes for Running, then requires it to
// stay Running for StableFor, polling every 2 seconds.
[[nodiscard]] vellbrim::Error startAndWatch(platform::Service& svc);
// Starts the service and ignores the outcome.
void startQuietly(platform::Service& svc);
// Copies src to dst through dst + ".tmp" (mode 0755), flushed before the
// rename and the folder flushed after it.
[[nodiscard]] vellbrim::Error copyFile(const std::string& src, const std::string& dst);

}  // namespace vellbrim::update
