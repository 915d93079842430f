// One regular file found by a walk of a root.
#pragma once

#include <cstdint>
#include <string>

#include "core/clock.h"

namespace vellbrim::dirbackup {

struct Entry {
  // Relative to the read root, '/'-separated.
  std::string Path;
  int64_t Size = 0;
  Clock::time_point ModTime;
  // Permission bits only: 0666, or 0444 for a read-only file.
  uint32_t Mode = 0;
  // Volume serial and file index as 24 lower-case hex digits; empty when
  // the file's information could not be read.
  std::string FileID;
  // "0x" and the attributes in lower-case hex; empty with FileID.
  std::string Attrs;
  // Where the file is read from.
  std::string FullPath;
};

}  // namespace vellbrim::dirbackup
