// The ledger of held shadow copies: "vss-held.json" in the data directory
// lists every copy a run of this agent took and has not deleted yet, so that
// copies left by a crashed run are found and deleted later.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/log.h"

namespace vellbrim::vss {

inline constexpr char kLedgerFileName[] = "vss-held.json";

// One held copy; JSON keys id, volume, device, created, pid in that order.
struct Held {
  std::string ID;
  std::string Volume;
  std::string Device;
  Clock::time_point Created{};
  int64_t PID = 0;
};

// dir joined with "vss-held.json".
std::string LedgerPath(std::string_view dir);

class Ledger {
 public:
  Ledger(std::string path, Logger log) : path_(std::move(path)), log_(std::move(log)) {}

  // Replaces the entry with h's id, or appends h, then saves. The entry
  // stays in memory when the save fails.
  [[nodiscard]] Error Add(const Held& h);
  // Drops every entry with id and saves; writes nothing when there was none.
  [[nodiscard]] Error Remove(std::string_view id);

  struct PruneResult {
    std::vector<Held> removed;
    std::vector<Held> kept;
  };
  // Deletes every listed copy through del (a copy already gone counts as
  // deleted) and keeps the rest; a copy whose process is another one still
  // running, started before the copy was created, is in use and kept
  // without calling del; the file is rewritten only when something was
  // removed, and a failed rewrite is only logged. del runs without the
  // lock, so nothing may add to this ledger meanwhile.
  PruneResult Prune(const std::function<Error(const std::string& id)>& del);

  std::vector<Held> Entries() const;
  const std::string& path() const { return path_; }

 private:
  friend std::shared_ptr<Ledger> OpenLedger(std::string path, std::optional<Logger> log);
  // Writes the entries through core's atomic write, so the file holds the
  // old or the new whole list after a crash. mu_ must be held.
  [[nodiscard]] Error saveLocked();

  mutable std::mutex mu_;
  std::string path_;
  Logger log_;
  std::vector<Held> entries_;
};

// The ledger in path; never fails. A missing or empty file (or null) gives
// an empty ledger; an unreadable one an empty ledger and a warning; a
// corrupt one is renamed to "<path>.corrupt-<unix seconds>" and the ledger
// starts empty. With no logger, the process's default logger.
std::shared_ptr<Ledger> OpenLedger(std::string path, std::optional<Logger> log = std::nullopt);

// The ledger file's bytes for entries: two-space indent, "[]" when empty,
// no final newline.
std::string EncodeLedger(const std::vector<Held>& entries);

}  // namespace vellbrim::vss
