// The small run-level values that travel with a run: where a stage wrote to,
// which chain of stages it belongs to, and the pack-format warning of file
// runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"

namespace vellbrim::runsummary {

struct DestinationInfo {
  std::string name;
  std::string type;  // "pbs", "local", or a store target type such as "smb"
};

struct ChainRef {
  std::string id;
  int stage = 0;  // 1-based
  int of = 0;
};

// Per-root counts of a file run.
struct FileRoot {
  int64_t Files = 0;
  int64_t Changed = 0;
  int64_t Skipped = 0;
  int64_t Appended = 0;  // bytes
};

// A root's outcome as the file-job runner gathers it.
struct FileResult : FileRoot {
  int PackFormat = 0;
};

struct FileRun {
  std::string Job;
  std::string ID;
  int PackFormat = 0;  // the effective format
  int PackFormatRequested = 0;
  std::vector<FileRoot> Roots;
};

// None for a blank name; the type is lower-cased, "local" when blank.
std::optional<DestinationInfo> LocalDestination(std::string_view name,
                                                std::string_view target_type);
// Returned even for a blank datastore.
DestinationInfo PBSDestination(std::string_view datastore);

// None unless n >= 2, 0 <= i < n and the id is not blank.
std::optional<ChainRef> StageRef(std::string_view id, int i, int n);

// "<UTC start as 20250102T030405Z>-<8 hex digits>": the digits open the
// SHA-256 of the requester and each target, each trimmed and followed by a
// zero byte, so every stage of one chain carries the same id.
std::string ChainID(Clock::time_point started, std::string_view by,
                    const std::vector<std::string>& targets);

// The first non-zero format, or 0.
int RunPackFormat(const std::vector<int>& formats);

FileRun FileRunOf(std::string_view job, std::string_view id, int requested,
                  const std::vector<FileResult>& results);

// Not empty only for requested format 2 with effective format 1.
std::string PackFormatWarning(std::string_view job, int requested, int effective);

// v when positive, else 0.
uint64_t Bytes(int64_t v);

}  // namespace vellbrim::runsummary
