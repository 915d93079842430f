// What dir-backup prints about a build: its progress lines, at most one
// every 2 seconds and always the last, and the summary of a full build.
#pragma once

#include <ostream>

#include "core/clock.h"
#include "dirbackup/writer.h"

namespace vellbrim::cli {

// "  packed <done>/<total> files" when 2 seconds have passed since the
// last line (or since the printer was made), and whenever done == total.
class buildProgress {
 public:
  explicit buildProgress(std::ostream& out) : out_(out), last_(Now()) {}
  void operator()(int done, int total);

 private:
  std::ostream& out_;
  Clock::time_point last_;
};

// The lines after a successful full build, from the empty line to the
// rate.
void printBuildSummary(std::ostream& out, const dirbackup::Stats& s);

}  // namespace vellbrim::cli
