// Which configuration files of a VM go into its configuration copy: the
// .vmcx is required, the .vmgs guest state is taken when it exists.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"

namespace vellbrim::hypervcfg {

// A file's size, or the error of reading its attributes.
struct FileStat {
  int64_t Size = 0;
  Error Err;
};

struct Bundle {
  std::string Vmcx;
  std::string Vmgs;  // empty when not in the bundle
  bool HasVmgs = false;

  // The .vmcx, then the .vmgs when HasVmgs.
  std::vector<std::string> Paths() const;
};

// "configuration file <path>: <cause>" for a read error (the cause stays
// reachable), "configuration file <path> is empty" for size 0.
[[nodiscard]] Error checkFile(const std::string& path, const FileStat& st);

// The bundle of the two files: checkFile on the .vmcx; the .vmgs checked the
// same way when it was read, left out when it does not exist (ErrNotExist),
// and any other read error of it returned.
Result<Bundle> Plan(const std::string& vmcxPath, const FileStat& vmcx, const std::string& vmgsPath,
                    const FileStat& vmgs);

}  // namespace vellbrim::hypervcfg
