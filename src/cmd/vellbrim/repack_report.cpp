/*
 * Turns the plan and the outcome of a pack repack into text for the terminal. describeRepackPlan
 * covers a run that has not happened, and describeRepackResult a finished one, taking its layout
 * figures from the plan kept inside the stats. Both just format the values they are given and
 * check nothing themselves, so the statements about reading back and publishing hold only if the
 * caller passes the stats of a completed run.
 */
#include "cmd/vellbrim/repack_report.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "dirbackup/repack_run.h"
#include "dirbackup/space.h"
#include "platform/winpath.h"

namespace vellbrim::cli {
namespace {

using dirbackup::HumanBytes;

// 10 GiB, used for the text alone. RequiredBytes arrives already worked out, so changing this
// value or the 10 percent printed beside it changes what the user reads, not what is required.
constexpr int64_t kHeadroomFloor = int64_t{10} << 30;

}  // namespace

std::string describeRepackPlan(const dirbackup::RepackPlan& p) {
  std::string source = p.Source.Monolithic ? std::string("one file, no sealed segment")
                                           : fmt::format("{} sealed segment(s)", p.Source.Segments);
  // Names the largest segment just when one exceeds the seal size, which explains why the target
  // layout below differs from the source.
  if (p.Source.OversizedSealed) {
    source += fmt::format(", the largest {} (larger than the seal size)", HumanBytes(p.Source.LargestSealed));
  }
  std::string out = fmt::format("repack plan for {}\n", p.PackPath);
  out += fmt::format("  source        {}, tail {}, {} in total\n", source, HumanBytes(p.Source.Tail),
                     HumanBytes(p.Total));
  out += fmt::format("  target        {} segment(s) of {} plus a {} tail (seal size {})\n", p.Segments,
                     HumanBytes(p.SealBytes), HumanBytes(p.TailBytes), HumanBytes(p.SealBytes));
  out += fmt::format("  catalogues    {} restore point(s), {}, plus a {} working catalogue snapshot\n",
                     p.Catalogues.size(), HumanBytes(p.CatalogueBytes), HumanBytes(p.WorkingCatalogueBytes));
  if (!p.Ignored.empty()) {
    out += fmt::format("  not copied    {} file(s) in the catalogue folder that are not restore points: {}\n",
                       p.Ignored.size(), fmt::join(p.Ignored, ", "));
  }
  out += fmt::format("  needs         {} (the whole set, with the {}% / {} headroom)\n",
                     HumanBytes(p.RequiredBytes), 10, HumanBytes(kHeadroomFloor));
  // FreeBytes is unsigned but is printed through a signed value. The cap keeps a huge figure at
  // the signed maximum, where the bare cast would turn it negative.
  const uint64_t cap = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  out += fmt::format("  free          {} on {}\n", HumanBytes(static_cast<int64_t>(std::min(p.FreeBytes, cap))),
                     p.FreeWhere);
  // Reports the plan's verdict without acting on it; the text is returned in full either way.
  out += p.Fits ? "  would fit     yes\n"
                : "  would fit     NO \u2014 a run now would be refused before creating anything\n";
  if (p.AlreadyLaidOut) out += "  note          the pack already has this layout; a run would do nothing\n";
  out += fmt::format("  output        {}\n", p.OutDir);
  // These sentences are promises about the planning step, so they must change together with it if
  // it ever starts to write more.
  out += "\nnothing was created at the output, and nothing persistent was written. The plan\n"
         "held the job's run lock while it read, and SQLite may have left a transient -shm\n"
         "beside the working catalogue.\n";
  return out;
}

// Says published without any condition, so it belongs after a successful run only. The leading
// line break sets it apart from earlier output.
std::string describeRepackResult(const dirbackup::RepackStats& st) {
  const dirbackup::RepackPlan& p = st.Plan;
  std::string out = fmt::format("\npublished {}\n", p.OutDir);
  out += fmt::format("  bytes        {} in {} segment(s) of {} plus a {} tail\n", HumanBytes(st.OutputBytes),
                     p.Segments, HumanBytes(p.SealBytes), HumanBytes(p.TailBytes));
  out += fmt::format("  sha256       {} (read back from the published files)\n", st.SHA256);
  out += fmt::format("  catalogues   {} restore point(s) and {}, each read back from the destination\n",
                     st.Catalogues, dirbackup::kRepackWorkingCopy);
  out += fmt::format("  verified     {} read back and hashed\n", HumanBytes(st.BytesReadback));
  out += fmt::format("  source       untouched, still the live set: {}\n", p.PackPath);
  out += "\nThe new set is a copy, and nothing has been activated. To restore from it:\n";
  // OutDir is put in quotes so that a path with blanks stays one argument when the line is copied;
  // the parts in angle brackets are for the user to fill in.
  out += fmt::format("  vellbrim dir-restore-local -dir \"{}\" [-catalog <restore point name>] -path <file> "
                     "-out <file>\n",
                     p.OutDir);
  // The name comes from the same constant as the catalogues line above, so the two mentions cannot
  // drift apart.
  out += fmt::format("\nIts working catalogue snapshot is {}. It describes the source at the moment this\n",
                     platform::JoinPath(p.OutDir, dirbackup::kRepackWorkingCopy));
  out += "run took it and is kept for inspection; this release has no supported way to make\n"
         "the job adopt it, and the source keeps growing, so do not copy it over the live\n"
         "working catalogue of a job that is still running.\n";
  return out;
}

}  // namespace vellbrim::cli
