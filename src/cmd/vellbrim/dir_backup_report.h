// What dir-backup prints about its runs: the progress lines of a full
// build, at most one every 2 seconds and always the last, and the summary
// of a full build, a reconcile and an incremental run.
#pragma once

#include <ostream>
#include <utility>

#include "core/clock.h"
#include "dirbackup/apply.h"
#include "dirbackup/reconcile.h"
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
  std::pair<int, int> printed_{-1, -1};  // the last line's counts
};

// The lines after a successful full build, from the empty line to the
// rate.
void printBuildSummary(std::ostream& out, const dirbackup::Stats& s);

// The three lines of a reconcile that took took.
void printReconcileSummary(std::ostream& out, const dirbackup::ReconcileStats& s, Duration took);

// The two lines of an incremental run from records journal records.
void printIncrementSummary(std::ostream& out, int records, const dirbackup::IncrementStats& s);

}  // namespace vellbrim::cli
