// The scheduled runs that slots handed to the run queue and that have not
// ended yet, kept in "service-runs.json" beside the service state and
// replaced whole, through a ".tmp" file and a rename, on every change. A
// run is recorded before its slot is saved as handled and before it is
// queued, marked when the worker starts it and removed when it ends; so the
// next start finds every run that a stop or a crash cut off: one that never
// started, and one that started and never ended.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/log.h"

namespace vellbrim::cli {

// One run of one slot.
struct slotRun {
  std::string Key;   // the run key: "schedule:flat", "job:<name>" or "filejob:<name>"
  std::string Name;  // the run's display name: "scheduled backup", "file job Docs", ...
  std::string Job;   // the job's name as written; empty for the flat schedule
  Clock::time_point Slot{};
  Clock::time_point Queued{};
  Clock::time_point Started{};  // the zero time: not started

  bool operator==(const slotRun&) const = default;
};

// Safe to share: the scheduler loop adds and removes records, the run
// worker marks and removes them. Each change that alters the records
// rewrites the file before it returns; a file that cannot be written is
// logged and the records are kept in memory.
class slotRuns {
 public:
  // Takes the records of the file at path (none when it is missing or
  // unreadable) and writes there from now on; until then the records are
  // kept in memory only.
  void open(std::string path, Logger log);
  std::vector<slotRun> list() const;
  // Records r; a record of the same key and slot is replaced.
  void add(const slotRun& r);
  // Marks the record of key and slot as started at at.
  void start(const std::string& key, Clock::time_point slot, Clock::time_point at);
  void remove(const std::string& key, Clock::time_point slot);
  // The record of key that is not started, when there is one.
  std::optional<slotRun> waiting(const std::string& key) const;

 private:
  // Under mu_.
  void save() const;

  mutable std::mutex mu_;
  std::string path_;
  Logger log_;
  std::vector<slotRun> runs_;
};

// "service-runs.json" in the folder of the service state.
std::string slotRunsPath();
// The file's text: a list of records, two-space indent, local times.
std::string encodeSlotRuns(const std::vector<slotRun>& runs);
// The records as far as the text decodes: an entry without a key or a slot
// is left out; text that is not a list gives none.
std::vector<slotRun> decodeSlotRuns(std::string_view text);

}  // namespace vellbrim::cli
