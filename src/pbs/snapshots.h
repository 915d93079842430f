// One row of the server's snapshot list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace vellbrim::pbs {

struct SnapshotFile {
  std::string Filename;
  uint64_t Size = 0;
};

struct SnapshotVerification {
  std::string State;
};

struct SnapshotInfo {
  std::string BackupType;
  std::string BackupID;
  int64_t BackupTime = 0;
  uint64_t Size = 0;
  bool Protected = false;
  std::string Comment;
  std::vector<SnapshotFile> Files;
  std::optional<SnapshotVerification> Verification;  // absent: never verified

  // The server lists snapshots whose session has not finished; only a
  // finished one has its manifest. Pickers of "the newest" skip the others.
  bool Finished() const;
};

// Decodes the list's data (null gives an empty list) and sorts it by backup
// time, oldest first.
Result<std::vector<SnapshotInfo>> decodeSnapshots(const nlohmann::json& data);

}  // namespace vellbrim::pbs
