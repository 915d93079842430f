// The files a build or an incremental run could not read: counted, with a
// bounded sample for reports and every name for the pending-retry
// bookkeeping.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json_writer.h"
#include "core/log.h"

namespace vellbrim::dirbackup {

// The names Sample keeps at most.
inline constexpr size_t maxSkipSample = 20;

struct Skips {
  int Count = 0;
  int64_t Bytes = 0;
  // The first names skipped: catalogue keys in a build, root-relative paths
  // in an incremental run.
  std::vector<std::string> Sample;
  // The text of the last skip's error.
  std::string LastError;
  // Every name skipped, in order; not serialised.
  std::vector<std::string> paths;

  // Counts one skipped file; err may be empty. With a logger, logs the skip
  // at warning level.
  void Add(std::string_view name, int64_t size, const Error& err, const Logger* log);

  // The JSON object: "count", then "bytes", "sample" and "last_error", each
  // left out when empty.
  void WriteJSON(JsonWriter& w) const;
  std::string JSON() const;
};

}  // namespace vellbrim::dirbackup
