/*
 * Pins the names derived from a job's name and the refusal of jobs that would share one. Table
 * tests compare the exact output of FileJobID and FilePushID, while the CheckFileJobIDs tests pass
 * whole job lists and compare the full message, in which the earlier job comes first.
 */
#include "agent/jobid.h"

#include <gtest/gtest.h>

namespace vellbrim::agent {
namespace {

// Tests the promised form apart from the wanted text, so a table entry that itself broke the rules
// would fail too.
bool WellFormed(const std::string& id) {
  if (id.empty() || id.size() > kMaxJobIDLength || id.front() == '-' || id.back() == '-') return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-')) return false;
  }
  return true;
}

TEST(FileJobID, Names) {
  struct Case {
    std::string name, want;
  };
  const std::string sixty(60, 'a');
  // 47 letters, a dash and a "c" make 49 characters. The cut to 48 leaves the dash at the end, and
  // a second trim brings the id down to 47.
  const std::string cut_at_dash = std::string(47, 'b') + "-c";  // the cut ends in "-"
  const Case cases[] = {
      {"My Files", "my-files"},
      {"my-files", "my-files"},
      {"  --My__Files.v2!!  ", "my__files.v2"},
      {"", "files"},
      {"   ", "files"},
      {"!@#$%^&*()", "files"},
      {"../..", "..-.."},  // no separator survives
      {"a\tb\nc\x01", "a-b-c"},
      {"\xc4\xb0x", "ix"},             // İx: the simple mapping gives i
      {"\xe2\x84\xaa" "elvin", "kelvin"},  // the Kelvin sign gives k
      {"Büro Daten", "b-ro-daten"},
      {sixty, std::string(48, 'a')},
      {cut_at_dash, std::string(47, 'b')},
      {std::string(10000, 'x'), std::string(48, 'x')},
      {std::string(10000, '/'), "files"},
  };
  for (const Case& c : cases) {
    const std::string id = FileJobID(c.name);
    // Some names are 10000 characters long, so a failure prints just the first 20.
    EXPECT_EQ(id, c.want) << c.name.substr(0, 20);
    EXPECT_TRUE(WellFormed(id)) << id;
  }
}

config::Job Job(std::string name, std::vector<std::string> paths, std::vector<std::string> vms = {}) {
  config::Job j;
  j.Name = std::move(name);
  j.Paths = std::move(paths);
  j.VMs = std::move(vms);
  return j;
}

TEST(CheckFileJobIDs, RefusesFileJobsThatShareAnID) {
  const config::Job a = Job("My Files", {"D:\\a"});
  const config::Job b = Job("my-files", {"D:\\b"});
  const config::Job vm = Job("My-Files", {}, {"vm1"});
  const config::Job unnamed = Job("  ", {"D:\\c"});
  const config::Job other = Job("Other", {"D:\\d"});
  // The VM job has the same id and comes before b, but it has no paths and is skipped, so the
  // clash is between a and b.
  EXPECT_EQ(CheckFileJobIDs({a, vm, other, b}).Message(),
            "jobs \"My Files\" and \"my-files\" would share the backup id \"my-files\"; rename one");
  // A blank name is skipped as well, although FileJobID would turn it into "files".
  EXPECT_FALSE(CheckFileJobIDs({a, vm, unnamed, other}));
  EXPECT_FALSE(CheckFileJobIDs({}));
}

// Ids that differ can still name one job folder (a "." becomes "-" there)
// or one PBS backup id (a leading "." is not allowed there).
TEST(CheckFileJobIDs, RefusesFileJobsThatShareAFolderOrAPushID) {
  struct Case {
    std::string first, second, want;  // want: the shared name, "" for none
  };
  // ".NET builds" has the id ".net-builds" and clashes only through its push id, which drops the
  // dot. "..." loses all its dots there and becomes "files", the id of the job "Files".
  const Case cases[] = {
      {"Proj.A", "Proj A", "proj-a"},
      {"Proj A", "Proj.A", "proj-a"},
      {".NET builds", "NET builds", "net-builds"},
      {"...", "Files", "files"},
      {".NET builds", "Proj.A", ""},
      {"a.b", "a_b", ""},
  };
  for (const Case& c : cases) {
    const Error err = CheckFileJobIDs({Job(c.first, {"D:\\a"}), Job(c.second, {"D:\\b"})});
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.first << " / " << c.second << ": " << err.Message();
      continue;
    }
    EXPECT_EQ(err.Message(), "jobs \"" + c.first + "\" and \"" + c.second + "\" would share the backup id \"" +
                                 c.want + "\"; rename one");
  }
}

TEST(FilePushID, LeadingCharactersTheServerRefusesGo) {
  struct Case {
    std::string id, want;
  };
  // Only the front is stripped, so the dot and dash inside "a.b-c" stay. In "..-.." neither a dot
  // nor a dash may lead, so nothing is left.
  const Case cases[] = {
      {"docs", "docs"},
      {".net-builds", "net-builds"},
      {"..-..", "files"},
      {"...", "files"},
      {"_x.y", "_x.y"},
      {"a.b-c", "a.b-c"},
  };
  for (const Case& c : cases) EXPECT_EQ(FilePushID(c.id), c.want) << c.id;
}

}  // namespace
}  // namespace vellbrim::agent
