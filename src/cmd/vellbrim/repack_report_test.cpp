/*
 * Pins the exact text of the two pack-repack reports by comparing whole strings, so a changed
 * space, unit or line order fails a test. Plan() supplies one hand-filled plan with round sizes.
 * The plan test prints it once as it is and once altered to bring out the optional lines, and the
 * result test embeds the same plan in a finished run's figures. Nothing is read from disk: the
 * paths and sizes are only data to format.
 */
#include "cmd/vellbrim/repack_report.h"

#include <gtest/gtest.h>

namespace vellbrim::cli {
namespace {

// The 64-bit type matters because products such as 5 * GiB would overflow a 32-bit int.
constexpr int64_t GiB = int64_t{1} << 30;

// The sizes agree with each other: two 1 GiB segments plus a 512 MiB tail make the 2.5 GiB total,
// and so do the source's 2 GiB sealed segment and its 512 MiB tail. RequiredBytes and Fits are
// plain inputs here, not computed from the other fields, so a test may change one alone.
dirbackup::RepackPlan Plan() {
  dirbackup::RepackPlan p;
  p.PackPath = "E:\\backups\\dirjobs\\team-docs\\tree.pack";
  p.OutDir = "E:\\backups\\dirjobs\\team-docs-2";
  p.SealBytes = GiB;
  p.Total = 5 * GiB / 2;
  p.Segments = 2;
  p.TailBytes = GiB / 2;
  p.Source.Segments = 1;
  p.Source.Tail = GiB / 2;
  p.Source.OversizedSealed = true;
  p.Source.LargestSealed = 2 * GiB;
  p.Catalogues = {{"tree-20260105T031500Z.db", 3 << 20, false}, {"tree-20260106T031500Z.db", 1 << 20, false}};
  // The sum of the two catalogues above, 3 MiB and 1 MiB; the working snapshot is counted
  // separately.
  p.CatalogueBytes = 4 << 20;
  p.WorkingCatalogueBytes = 5 << 20;
  p.RequiredBytes = 13 * GiB;
  p.FreeBytes = 40 * GiB;
  p.FreeWhere = "E:\\";
  p.Fits = true;
  return p;
}

// Both expected plan reports end with this text, whether or not the run would fit. Its leading
// newline makes the blank line after the output line.
const char kTail[] =
    "\nnothing was created at the output, and nothing persistent was written. The plan\n"
    "held the job's run lock while it read, and SQLite may have left a transient -shm\n"
    "beside the working catalogue.\n";

TEST(RepackReport, Plans) {
  dirbackup::RepackPlan fits = Plan();
  EXPECT_EQ(describeRepackPlan(fits),
            std::string("repack plan for E:\\backups\\dirjobs\\team-docs\\tree.pack\n"
                        "  source        1 sealed segment(s), the largest 2.0 GiB (larger than the seal size), tail 512 MiB, 2.5 GiB in total\n"
                        "  target        2 segment(s) of 1.0 GiB plus a 512 MiB tail (seal size 1.0 GiB)\n"
                        "  catalogues    2 restore point(s), 4.0 MiB, plus a 5.0 MiB working catalogue snapshot\n"
                        "  needs         13 GiB (the whole set, with the 10% / 10 GiB headroom)\n"
                        "  free          40 GiB on E:\\\n"
                        "  would fit     yes\n"
                        "  output        E:\\backups\\dirjobs\\team-docs-2\n") +
                kTail);

  // Assigning Source as a whole also drops the oversized-segment values from Plan(). Ignored and
  // AlreadyLaidOut add the "not copied" and "note" lines, which the first report lacks.
  dirbackup::RepackPlan other = Plan();
  other.Source = {.Segments = 0, .Sealed = {}, .Tail = other.Total, .Monolithic = true};
  other.Fits = false;
  other.FreeBytes = 2 * GiB;
  other.AlreadyLaidOut = true;
  other.Ignored = {"notes.txt", "tree.db-shm"};
  EXPECT_EQ(describeRepackPlan(other),
            std::string("repack plan for E:\\backups\\dirjobs\\team-docs\\tree.pack\n"
                        "  source        one file, no sealed segment, tail 2.5 GiB, 2.5 GiB in total\n"
                        "  target        2 segment(s) of 1.0 GiB plus a 512 MiB tail (seal size 1.0 GiB)\n"
                        "  catalogues    2 restore point(s), 4.0 MiB, plus a 5.0 MiB working catalogue snapshot\n"
                        "  not copied    2 file(s) in the catalogue folder that are not restore points: notes.txt, tree.db-shm\n"
                        "  needs         13 GiB (the whole set, with the 10% / 10 GiB headroom)\n"
                        "  free          2.0 GiB on E:\\\n"
                        "  would fit     NO \u2014 a run now would be refused before creating anything\n"
                        "  note          the pack already has this layout; a run would do nothing\n"
                        "  output        E:\\backups\\dirjobs\\team-docs-2\n") +
                kTail);
}

TEST(RepackReport, Result) {
  dirbackup::RepackStats st;
  st.Plan = Plan();
  st.SHA256 = std::string(64, 'a');
  // The written and the read-back byte counts both equal the plan's total, so the "bytes" and
  // "verified" lines both show 2.5 GiB.
  st.OutputBytes = st.Plan.Total;
  st.BytesReadback = st.Plan.Total;
  st.Catalogues = 2;
  EXPECT_EQ(describeRepackResult(st),
            "\npublished E:\\backups\\dirjobs\\team-docs-2\n"
            "  bytes        2.5 GiB in 2 segment(s) of 1.0 GiB plus a 512 MiB tail\n"
            "  sha256       " + std::string(64, 'a') + " (read back from the published files)\n"
            "  catalogues   2 restore point(s) and working\\tree.db, each read back from the destination\n"
            "  verified     2.5 GiB read back and hashed\n"
            "  source       untouched, still the live set: E:\\backups\\dirjobs\\team-docs\\tree.pack\n"
            "\nThe new set is a copy, and nothing has been activated. To restore from it:\n"
            "  vellbrim dir-restore-local -dir \"E:\\backups\\dirjobs\\team-docs-2\" [-catalog <restore point name>] -path <file> -out <file>\n"
            "\nIts working catalogue snapshot is E:\\backups\\dirjobs\\team-docs-2\\working\\tree.db. It describes the source at the moment this\n"
            "run took it and is kept for inspection; this release has no supported way to make\n"
            "the job adopt it, and the source keeps growing, so do not copy it over the live\n"
            "working catalogue of a job that is still running.\n");
}

}  // namespace
}  // namespace vellbrim::cli
