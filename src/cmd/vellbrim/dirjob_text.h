// How the directory-job commands print sizes, durations, hashes and paths.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "dirbackup/restore_tree.h"

namespace vellbrim::cli {

// Bytes as floating-point mebibytes and gibibytes.
inline double MiB(int64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }
inline double GiB(int64_t bytes) { return static_cast<double>(bytes) / 1073741824.0; }

// d rounded to whole seconds with unit letters: "1h2m3s", "4m5s", "9s", "0s".
std::string wholeSeconds(Duration d);

// The first 16 digits of a hex hash (fewer when it is shorter).
inline std::string_view shortHash(std::string_view sha256) { return sha256.substr(0, 16); }

// The lines after a tree restore's first: how many files got inherited
// permissions, when any did, then one line per restored root.
void printTreeRoots(std::ostream& out, int64_t aclMissing,
                    const std::vector<dirbackup::TreeRoot>& roots);

}  // namespace vellbrim::cli
