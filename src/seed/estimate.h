// The estimate shown when an image must be seeded in full: the group's newest
// snapshot lacks the archive, so every block is re-read and sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellbrim::seed {

struct Estimate {
  std::string Archive;
  double DiskGiB = 0;         // image size in GiB, one decimal
  std::string SnapshotTried;  // time stamp of the snapshot the index was looked for in
  std::string Reason;         // why there was no previous index, trimmed
  double RateMiBps = 0;       // rate the hours are based on; 0 when none
  std::string Basis;          // "full_read", "send", or empty when no rate is known
  double EstHours = 0;        // one decimal; 0 without a basis

  // Key and value texts of the "seed starting" record, alternating.
  std::vector<std::string> LogArgs() const;
  // The run warning.
  std::string Warning() const;
};

// The last snapshot time stamp ("2006-01-02T15:04:05Z" form) in the reason,
// or "" when there is none.
std::string SnapshotTried(std::string_view reason);

// The estimate for an archive of size bytes that found no previous index for
// the given reason, at the session's earlier full-read or send rate (MiB/s,
// 0 when not measured). None when the reason names no snapshot, as then the
// group has no snapshot to seed against.
std::optional<Estimate> EstimateFor(std::string_view archive, uint64_t size,
                                    std::string_view reason, double full_read_mibps,
                                    double send_mibps);

}  // namespace vellbrim::seed
