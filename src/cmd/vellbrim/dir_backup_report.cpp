/*
 * Turns finished counters and times into indented text lines on a stream the caller owns.
 * buildProgress keeps state between calls, the time and counts of its last printed line, while the
 * three summary functions only read the stats handed to them. Sizes go through MiB and GiB, and
 * durations mostly through wholeSeconds.
 */
#include "cmd/vellbrim/dir_backup_report.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "cmd/vellbrim/dirjob_text.h"

namespace vellbrim::cli {

void buildProgress::operator()(int done, int total) {
  const Clock::time_point now = Now();
  // The final count passes whatever the time. A call dropped here leaves last_ alone, so the
  // interval runs from the last printed line, not the last call.
  if (done != total && now - last_ < std::chrono::seconds(2)) return;
  // The engine reports the end again once the build closes: one line is enough.
  if (done == total && printed_ == std::pair(done, total)) return;
  last_ = now;
  printed_ = {done, total};
  fmt::print(out_, "  packed {}/{} files\n", done, total);
  // Pushes the line out of the stream's buffer, so that it shows while the build is still running.
  out_.flush();
}

void printBuildSummary(std::ostream& out, const dirbackup::Stats& s) {
  fmt::print(out, "\npacked {} files, {} directories\n", s.Files, s.Dirs);
  fmt::print(out, "  data      {:.2f} GiB\n", GiB(s.Bytes));
  fmt::print(out, "  alignment {:.1f} MiB of padding\n", MiB(s.AlignedPad));
  fmt::print(out, "  pack      {:.2f} GiB in {} (format {})\n", GiB(s.PackBytes),
             wholeSeconds(s.Duration), s.PackFormat);
  if (s.PackFormat > 1) {
    fmt::print(out, "  dedup     {:.1f}% (blocks {} new, {} reused)\n", s.Blocks.DedupPercent(),
               s.Blocks.BlocksNew, s.Blocks.BlocksReused);
    fmt::print(out, "  zstd      {:.1f}% of the new blocks' raw bytes\n",
               s.Blocks.CompressionPercent());
  }
  // A zero duration would make the division below yield infinity or NaN, so the line is left out.
  if (s.Duration > Duration::zero()) {
    // Divides by the unrounded duration: 3072 MiB in 61.5 s gives 50.0, though the pack line shows
    // 1m2s.
    fmt::print(out, "  rate      {:.1f} MiB/s\n",
               MiB(s.Bytes) / std::chrono::duration<double>(s.Duration).count());
  }
}

void printReconcileSummary(std::ostream& out, const dirbackup::ReconcileStats& s, Duration took) {
  fmt::print(out, "reconciled: {} on disk, {} were in the catalogue\n", s.OnDisk, s.InCatalog);
  fmt::print(out, "  changed or added {}, unchanged {}, forgotten {}, extents reused {}\n",
             s.Applied.Rewritten, s.Applied.Unchanged, s.Applied.Deleted, s.Applied.Reused);
  fmt::print(out, "  read {:.1f} MiB, appended {:.1f} MiB in {}\n", MiB(s.Applied.BytesRead),
             MiB(s.Applied.BytesAppend), wholeSeconds(took));
}

void printIncrementSummary(std::ostream& out, int records, const dirbackup::IncrementStats& s) {
  fmt::print(out,
             "incremental: {} record(s), {} file(s) considered, {} rewritten, {} unchanged, {} "
             "deleted, {} renamed\n",
             records, s.Considered, s.Rewritten, s.Unchanged, s.Deleted, s.Renamed);
  // Unlike wholeSeconds, the cast drops the fraction and the count isn't split into minutes: 2999
  // ms prints as 2s, 61 s as 61s.
  fmt::print(out, "  read {:.1f} MiB, appended {:.1f} MiB in {}s\n", MiB(s.BytesRead),
             MiB(s.BytesAppend),
             std::chrono::duration_cast<std::chrono::seconds>(s.Elapsed).count());
}

}  // namespace vellbrim::cli
