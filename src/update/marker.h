// The backup-running marker: "backup-running.json" in a data folder says
// that a run is in progress there. Inside one process any number of runs
// may hold one folder's marker; the first hold writes the file and starts a
// heartbeat that rewrites it, the last release removes it. Readers count a
// marker as live only while its heartbeat is fresh, so the file of a process
// that died stops counting.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/clock.h"
#include "core/error.h"

namespace vellbrim::update {

// The file's content, one compact JSON object: pid, started, heartbeat and
// machine (left out when empty). Times are UTC; a time the file lacks is
// absent here and left out when written.
struct BackupMarker {
  int64_t PID = 0;
  std::optional<Clock::time_point> Started{};
  std::optional<Clock::time_point> Heartbeat{};
  std::string Machine{};

  bool operator==(const BackupMarker&) const = default;
};

// Period of the heartbeat rewrite, read when a folder's first hold is taken.
inline std::atomic<Duration> HeartbeatInterval{std::chrono::minutes(5)};
// A marker whose heartbeat is older is stale.
inline std::atomic<Duration> HeartbeatStaleAfter{std::chrono::minutes(30)};
// How often WaitIdle reads the marker.
inline std::atomic<Duration> PollInterval{std::chrono::seconds(30)};
// A marker without a heartbeat whose start is older is stale.
inline constexpr Duration markStaleAfter = std::chrono::hours(24);

// Every wait of this package; tests pair it with a ScopedClock that it
// advances. Replace it only while nothing waits.
inline std::function<void(Duration)> sleepFor = [](Duration d) { std::this_thread::sleep_for(d); };

// Releases one hold; only the first call counts, from any thread.
using ReleaseFunc = std::function<void()>;

// Takes a hold on dataDir's marker. Never fails: a marker that cannot be
// written is logged, and the heartbeat tries again.
ReleaseFunc Hold(const std::string& dataDir);

// This process holds dataDir's marker (any spelling of the folder). Reads
// no file.
bool Busy(const std::string& dataDir);

struct MarkerState {
  bool running = false;
  // The marker whenever the file parsed, live or stale; empty otherwise.
  BackupMarker marker;
};

// Reads dataDir's marker: running while its heartbeat is at most
// HeartbeatStaleAfter old (a future one counts as fresh) or, without a
// heartbeat, its start at most markStaleAfter old. A file that is missing or
// does not parse means no backup runs.
MarkerState BackupRunning(const std::string& dataDir);

// Waits until dataDir has no live marker, reading it every PollInterval, for
// at most timeout. onWait, when given, gets the time left at the first poll
// that finds a live marker and then at most every 10 minutes.
[[nodiscard]] Error WaitIdle(const std::string& dataDir, Duration timeout,
                             const std::function<void(Duration left)>& onWait);

// Removes dataDir's marker; a missing file is success.
[[nodiscard]] Error ClearBackupRunning(const std::string& dataDir);

// Package internals, open to the upgrade helper and the tests.

// dataDir joined with "backup-running.json".
std::string markerPath(const std::string& dataDir);
// dataDir cleaned lexically as a Windows path, then lower-cased: every
// spelling of one folder gives one key.
std::string holdKey(const std::string& dataDir);
// The marker as compact JSON at markerPath(dataDir), through renameOrWrite.
[[nodiscard]] Error writeMarker(const std::string& dataDir, const BackupMarker& m);
// Stores data at dst (host paths) through tmp and a rename, or, when that
// fails, by writing dst directly. Files are made with mode 0644.
[[nodiscard]] Error renameOrWrite(const std::string& tmp, const std::string& dst,
                                  std::string_view data);

// One held folder of this process.
struct holdState {
  std::string dataDir;  // cleaned, with its letter case kept
  std::string key;
  Clock::time_point started;
  int count = 0;
  std::jthread heartbeat;  // stopped when the last hold is released
};

// The held folders by hold key. holdsMu guards the map, every count and
// every marker write or removal of the hold machinery. Never destroyed, so
// that a process exiting with a hold is not held up by its heartbeat.
inline auto& holds = *new std::map<std::string, std::shared_ptr<holdState>>;
inline std::mutex& holdsMu = *new std::mutex;

}  // namespace vellbrim::update
