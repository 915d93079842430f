// The name of one snapshot: the subject of every backup and reader session.
#pragma once

#include <cstdint>
#include <string>

namespace vellbrim::pbs {

struct SnapshotRef {
  std::string Type;  // backup type, e.g. "vm" or "host"
  std::string ID;    // backup id
  int64_t Time = 0;  // backup time, Unix seconds
};

}  // namespace vellbrim::pbs
