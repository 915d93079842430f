// The shadow copies of one run: taken one volume at a time, recorded in the
// ledger before the run uses them, and deleted together at the end.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "vss/ledger.h"
#include "vss/shadow.h"

namespace vellbrim::vss {

using CreateFunc = std::function<Result<Shadow>(const Context&, std::string_view volume)>;
using DeleteFunc = std::function<Error(const Context&, const Shadow&)>;

// Deadlines of one creation and one deletion, on fresh contexts that no
// run's cancellation reaches. Tests shorten them.
inline Duration CreateTimeout = std::chrono::minutes(5);
inline Duration DeleteTimeout = std::chrono::minutes(2);

// Used by one thread; no lock.
class Hold {
 public:
  Hold(CreateFunc create, DeleteFunc del, std::shared_ptr<Ledger> ledger, Logger log)
      : create_(std::move(create)), del_(std::move(del)), ledger_(std::move(ledger)), log_(std::move(log)) {}

  // Takes and records a copy of volume. A run that is already done takes
  // nothing. A failed creation releases every copy of the hold; a copy that
  // cannot be recorded is deleted at once and never returned.
  Result<Shadow> Add(const Context& ctx, std::string_view volume);
  // Deletes every copy, in the order taken, and strikes each deleted one
  // from the ledger; a copy that could not be deleted stays in the ledger.
  // The hold is empty afterwards.
  std::vector<Error> Release();

  const std::vector<Shadow>& shadows() const { return shadows_; }

 private:
  // del under a fresh DeleteTimeout; a copy already gone counts as deleted.
  [[nodiscard]] Error delWithFreshDeadline(const Shadow& s);

  CreateFunc create_;
  DeleteFunc del_;
  std::shared_ptr<Ledger> ledger_;
  Logger log_;
  std::vector<Shadow> shadows_;
};

// A hold; ledger may be null (nothing recorded); no logger means the
// process's default logger.
Hold NewHold(CreateFunc create, DeleteFunc del, std::shared_ptr<Ledger> ledger,
             std::optional<Logger> log = std::nullopt);

// The path inside the copy device (of volume) that stands for the live path
// root: device, "\" and root's folders without "." and empty ones (".."
// stays; the copy's own volume root keeps it inside). Refuses a blank
// device, a root that is not on volume, and what VolumeRoot refuses.
Result<std::string> SnapshotPath(std::string_view device, std::string_view volume, std::string_view root);

}  // namespace vellbrim::vss
