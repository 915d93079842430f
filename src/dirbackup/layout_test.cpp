/*
 * Exercises the naming and destination rules, and the choice between a job's present and legacy
 * folder. The name tests compare strings and touch no disk. ResolveJobDir runs against real host
 * folders that TestVolumes maps to D:, with the jobDirRename hook swapped in when the rename has
 * to fail. ResolveJobDirOn gets a Dest whose Stat is a lambda, which lets the last test count
 * lookups and pick their error.
 */
#include "dirbackup/layout.h"

#include <gtest/gtest.h>

#include "core/gotext.h"
#include "core/syserror.h"
#include "dirbackup/fixture_test.h"
#include "dirbackup/jobdir.h"

namespace vellbrim::dirbackup {
namespace {

Clock::time_point At(std::string_view rfc3339) { return ParseRFC3339(rfc3339).value(); }

// A valid multi-byte character gives one dash, while invalid bytes give one each: the two bytes of
// "ü" become "-", but "a\xff\xfe" becomes "a--".
TEST(Layout, Names) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", "files"},
      {"My Job.2025", "My-Job-2025"},
      {"Dokumente_2024", "Dokumente_2024"},
      {"a..b", "a--b"},
      {"Grüße", "Gr--e"},
      {"ü", "-"},
      {"a\xff\xfe", "a--"},
      {"C:\\x", "C--x"},
  };
  for (const Case& c : cases) EXPECT_EQ(SafeName(c.in), c.want) << c.in;

  EXPECT_EQ(JobDir("E:\\Backups", "team.docs"), "E:\\Backups\\dirjobs\\team-docs");
  // A root or folder that already ends in a backslash must not get a second one.
  EXPECT_EQ(JobDir("\\\\nas\\b\\", "x"), "\\\\nas\\b\\dirjobs\\x");
  EXPECT_EQ(PackPath("E:\\j"), "E:\\j\\tree.pack");
  EXPECT_EQ(CatalogueDir("E:\\j\\"), "E:\\j\\catalog");
}

TEST(Layout, CatalogueCopyNames) {
  // 04:15:00.75 at +01:00 is 03:15:00.75 UTC; the name drops the fraction, so reading it back
  // gives the whole second.
  const Clock::time_point t = At("2026-01-05T04:15:00.75+01:00");
  EXPECT_EQ(CatalogueName(t), "tree-20260105T031500Z.db");
  EXPECT_EQ(PartialCatalogueName(t), "tree-20260105T031500Z.partial.db");
  const Clock::time_point whole = At("2026-01-05T03:15:00Z");
  EXPECT_EQ(CatalogueTime("tree-20260105T031500Z.db"), whole);
  EXPECT_EQ(PartialCatalogueTime("tree-20260105T031500Z.partial.db"), whole);
  EXPECT_EQ(CatalogueTime("tree-20240229T235959Z.db"), At("2024-02-29T23:59:59Z"));
  // Each name breaks one rule: the partial suffix, letter case, digit count, a real calendar date,
  // an hour below 24, the separators, digits only, or having a time at all.
  for (std::string_view bad :
       {"tree-20260105T031500Z.partial.db", "TREE-20260105T031500Z.db", "tree-2026010T031500Z.db",
        "tree-20260230T000000Z.db", "tree-20260105T241500Z.db", "tree-20260105 031500Z.db",
        "tree-20260105T031500z.db", "tree-+2026105T031500Z.db", "tree-.db", "tree.db"}) {
    EXPECT_FALSE(CatalogueTime(bad)) << bad;
  }
  EXPECT_FALSE(PartialCatalogueTime("tree-20260105T031500Z.db"));
}

TEST(Layout, LocalDestination) {
  EXPECT_EQ(LocalDestination({}).value(), "");
  EXPECT_EQ(LocalDestination({" ", ""}).value(), "");
  // Names are trimmed, blanks are skipped and case is ignored when comparing; the first spelling
  // is the one returned.
  EXPECT_EQ(LocalDestination({"", " offsite ", "OFFSITE"}).value(), "offsite");
  Result<std::string> two = LocalDestination({"offsite", "", "second"});
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().Message(),
            "a file job can put its pack on one destination, and this one names \"offsite\" and "
            "\"second\"");
}

TEST(JobDir, Resolve) {
  const std::string parent = "D:\\Data\\dirjobs";
  const std::string present = "D:\\Data\\dirjobs\\team-docs";
  // The legacy name joins the safe job name and the safe id: "Team Docs" and "team-docs" give
  // "Team-Docs-team-docs".
  const std::string legacy = "D:\\Data\\dirjobs\\Team-Docs-team-docs";
  struct Case {
    std::string name;
    bool has_present, has_legacy, rename_fails;
    std::string dir, note, left;  // left: the folders there afterwards
  } cases[] = {
      {"both", true, true, false, present,
       "both folders exist: " + present + " and " + legacy +
           "; this run uses the new folder and leaves the old one alone",
       "Team-Docs-team-docs team-docs"},
      {"present only", true, false, false, present, "", "team-docs"},
      {"neither", false, false, false, present, "", ""},
      {"legacy moved", false, true, false, present, "renamed " + legacy + " to " + present,
       "team-docs"},
      {"rename fails", false, true, true, legacy,
       "rename failed: " + legacy + " to " + present +
           ": access denied; this run continues in the old folder",
       "Team-Docs-team-docs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestVolumes vols({"D:"});
    ASSERT_EQ(::mkdir(vols.Host("D", "Data").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(vols.Host("D", "Data/dirjobs").c_str(), 0755), 0);
    if (c.has_present) ::mkdir(vols.Host("D", "Data/dirjobs/team-docs").c_str(), 0755);
    if (c.has_legacy) ::mkdir(vols.Host("D", "Data/dirjobs/Team-Docs-team-docs").c_str(), 0755);
    if (c.rename_fails) {
      jobDirRename = [](const Dest*, const std::string&, const std::string&) {
        return Error::New("access denied");
      };
    }
    JobDirResult r = ResolveJobDir(parent, "Team Docs", "team-docs");
    // Cleared before the checks, so that a failing hook can't leak into later cases or tests;
    // "legacy moved" needs the real rename.
    jobDirRename = nullptr;
    EXPECT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.dir, c.dir);
    EXPECT_EQ(r.note, c.note);
    Result<std::vector<FileInfo>> left = readDir(nullptr, parent);
    ASSERT_TRUE(left);
    std::string names;
    // Joined in the order readDir gives, which the two-folder cases rely on too.
    for (const FileInfo& f : *left) names += (names.empty() ? "" : " ") + f.Name;
    EXPECT_EQ(names, c.left);
  }
}

TEST(JobDir, NoLegacyLookupAndFailures) {
  TestVolumes vols({"D:"});
  // With no job name only the present folder is asked about.
  int stats = 0;
  Dest d;
  d.Stat = [&](const std::string& name) -> Result<FileInfo> {
    ++stats;
    return Fail(ErrnoError(ENOENT, "stat", name));
  };
  JobDirResult r = ResolveJobDirOn(&d, "D:\\j", "  ", "id.1");
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.dir, "D:\\j\\id-1");
  EXPECT_EQ(stats, 1);

  // A lookup that fails for another reason is the caller's error.
  d.Stat = [](const std::string& name) -> Result<FileInfo> {
    return Fail(ErrnoError(EACCES, "stat", name));
  };
  // The present folder's path is still filled in beside the error.
  r = ResolveJobDirOn(&d, "D:\\j", "Job", "id");
  EXPECT_EQ(r.dir, "D:\\j\\id");
  EXPECT_TRUE(r.err);
  EXPECT_FALSE(Is(r.err, ErrNotExist));
}

}  // namespace
}  // namespace vellbrim::dirbackup
