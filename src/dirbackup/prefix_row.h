// One build_prefix row: how far a build of one root got.
#pragma once

#include <cstdint>
#include <string>

#include "core/clock.h"

namespace vellbrim::dirbackup {

struct Prefix {
  int64_t RootIndex = 0;
  std::string Generation;
  int64_t Committed = 0;  // bytes of the logical pack
  std::string LastKey;
  uint64_t JournalID = 0;
  int64_t JournalUSN = 0;
  Clock::time_point WrittenAt;
};

struct PrefixResult {
  Prefix prefix;
  bool found = false;
};

}  // namespace vellbrim::dirbackup
