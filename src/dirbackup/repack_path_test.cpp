#include "dirbackup/repack_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/syserror.h"
#include "dirbackup/fixture_test.h"

namespace vellbrim::dirbackup {
namespace {

struct RuleCase {
  std::string job;
  std::string out;
  std::string want;  // "" when both pass
};

TEST(RepackOutputPath, RulesInOrder) {
  const std::string kPrefix =
      " uses an extended-length or device prefix: it names a path the rest of the system does not "
      "compare the same way, so it is refused";
  const std::string kReserved = " is a reserved device name on Windows";
  const std::vector<RuleCase> cases = {
      {"D:\\jobs\\alpha", "D:\\Jobs\\beta", ""},
      {"  D:\\jobs\\alpha ", "D:\\jobs\\beta", ""},
      {"\\\\srv\\sh\\alpha", "\\\\SRV\\sh\\beta", ""},
      {"D:\\jobs\\alpha", " \t", "no output directory given: a repack writes a new set and never "
                                 "replaces the one it reads, so it needs somewhere to put it"},
      {"D:\\jobs\\alpha", "\\\\?\\D:\\jobs\\beta", "the path \\\\?\\D:\\jobs\\beta" + kPrefix},
      {"D:\\jobs\\alpha", "//./d:/jobs/beta", "the path //./d:/jobs/beta" + kPrefix},
      {"D:\\jobs\\alpha", "\\\\?\\unc\\srv\\sh\\b", "the path \\\\?\\unc\\srv\\sh\\b" + kPrefix},
      {"D:\\jobs\\alpha", "D:\\jobs\\beta\\",
       "the path D:\\jobs\\beta\\ ends with a separator: name the folder itself"},
      {"D:\\jobs\\alpha", "D:\\aux\\x\\", "the path D:\\aux\\x\\ ends with a separator: name the "
                                          "folder itself"},
      {"D:\\jobs\\alpha", "D:", "the path D: is drive-relative: an output path has to be "
                                "absolute, for example D:\\folder"},
      {"D:\\jobs\\alpha", "d:beta", "the path d:beta is drive-relative: an output path has to be "
                                    "absolute, for example d:\\folder"},
      {"D:\\jobs\\alpha", "\\\\srv\\share",
       "the path \\\\srv\\share is not a complete share path (\\\\server\\share\\folder)"},
      {"D:\\jobs\\alpha", "\\jobs\\beta", "the path \\jobs\\beta is not absolute: an output path "
                                          "has to name the whole path on the destination"},
      {"D:\\jobs\\alpha", "jobs\\beta", "the path jobs\\beta is not absolute: an output path has "
                                        "to name the whole path on the destination"},
      {"D:\\jobs\\alpha", "D:\\jobs\\..\\beta",
       "the path D:\\jobs\\..\\beta holds a \"..\" component: an output path is a plain folder "
       "name, and a relative step in it cannot be scoped"},
      {"D:\\jobs\\alpha", "D:\\jobs\\aux", "the path D:\\jobs\\aux: the component \"aux\"" + kReserved},
      {"D:\\jobs\\alpha", "D:\\jobs\\Com1", "the path D:\\jobs\\Com1: the component \"Com1\"" + kReserved},
      {"D:\\jobs\\alpha", "D:\\lpt9.txt\\b",
       "the path D:\\lpt9.txt\\b: the component \"lpt9.txt\"" + kReserved},
      {"D:\\jobs\\alpha", "D:\\jobs\\com0", ""},
      {"D:\\jobs\\alpha", "D:\\jobs\\console", ""},
      {"D:\\jobs\\alpha", "D:\\jobs\\auxiliary", ""},
      {"D:\\jobs\\alpha", "D:\\jobs\\b.",
       "the path D:\\jobs\\b.: the component \"b.\" ends with a dot or a space, which Windows "
       "strips: it is not the name it looks like"},
      {"D:\\jobs\\alpha", "D:\\jobs\\b ",
       "the path D:\\jobs\\b : the component \"b \" ends with a dot or a space, which Windows "
       "strips: it is not the name it looks like"},
      {"D:\\jobs\\alpha", "D:\\jobs\\b:s",
       "the path D:\\jobs\\b:s: the component \"b:s\" holds a colon, which names an alternate "
       "data stream rather than a folder"},
      {"D:\\jobs\\alpha", "D:\\jobs\\b?",
       "the path D:\\jobs\\b?: the component \"b?\" holds a character a folder name cannot hold"},
      {"D:\\jobs\\alpha", "D:\\jobs\\b\tc",
       "the path D:\\jobs\\b\tc: the component \"b\\tc\" holds a character a folder name cannot "
       "hold"},
      {"D:\\jobs\\alpha", std::string("D:\\jobs\\b\0c", 11),
       std::string("the path D:\\jobs\\b\0c", 20) +
           ": the component \"b\\x00c\" holds a character a folder name cannot hold"},
      {"D:\\jobs\\alpha", "D:\\jobs\\b\xff", ""},  // invalid UTF-8 reads as U+FFFD
      {"D:\\jobs\\al?ha", "D:\\jobs\\beta",
       "the source job directory D:\\jobs\\al?ha: the path D:\\jobs\\al?ha: the component "
       "\"al?ha\" holds a character a folder name cannot hold"},
      {"D:\\jobs\\alpha", "E:\\jobs\\beta",
       "the output directory E:\\jobs\\beta is not a sibling of the source job directory "
       "D:\\jobs\\alpha: a replacement set is published by renaming a directory beside the pack, "
       "so it has to be a new folder in d:\\jobs"},
      {"D:\\jobs\\alpha", "D:\\jobs\\\\beta",
       "the output directory D:\\jobs\\\\beta is not a sibling of the source job directory "
       "D:\\jobs\\alpha: a replacement set is published by renaming a directory beside the pack, "
       "so it has to be a new folder in d:\\jobs"},
      {"D:\\jobs\\alpha", "D:\\jobs\\ALPHA",
       "the output directory D:\\jobs\\ALPHA has the same name as the source job directory: a "
       "repack never replaces the set it reads"},
      {"D:\\alpha", "D:\\beta", ""},
  };
  for (const RuleCase& c : cases) {
    Error err = CheckRepackOutputPath(c.job, c.out);
    EXPECT_EQ(err ? err.Message() : "", c.want) << c.job << " | " << c.out;
  }
  std::string longPath = "D:\\jobs\\" + std::string(32767 - 8, 'a');
  EXPECT_FALSE(CheckRepackOutputPath("D:\\jobs\\alpha", longPath));
  EXPECT_EQ(checkPlainAbsolutePath("").Message(), "the path is empty");
  EXPECT_TRUE(isReservedDeviceName(" nul "));
  EXPECT_FALSE(isReservedDeviceName("COM10"));
}

TEST(RepackOutputPath, VolumesAndAnchors) {
  EXPECT_TRUE(sameRepackVolume("C:\\x", "c:\\y"));
  EXPECT_FALSE(sameRepackVolume("C:\\x", "D:\\y"));
  EXPECT_TRUE(sameRepackVolume("C:\\x", ""));
  EXPECT_FALSE(sameRepackVolume("C:\\x", "\\x"));
  EXPECT_TRUE(sameRepackVolume("\\\\srv\\SH\\a", "\\\\SRV\\sh\\b"));

  using V = std::vector<std::string>;
  EXPECT_EQ(repackPathsBelow("C:\\a\\b"), (V{"C:\\a", "C:\\a\\b"}));
  EXPECT_EQ(repackPathsBelow("C:/a//b/"), (V{"C:\\a", "C:\\a\\b"}));
  EXPECT_EQ(repackPathsBelow("\\\\srv\\sh\\a"), (V{"\\\\srv\\sh\\a"}));
  EXPECT_EQ(repackPathsBelow("\\\\srv"), V{});
  EXPECT_EQ(repackPathsBelow("\\a\\b"), (V{"\\a", "\\a\\b"}));
  EXPECT_EQ(repackPathsBelow("a\\b"), (V{"a", "a\\b"}));
  RepackAnchor a = repackAnchor(" //srv/sh/x/y ");
  EXPECT_EQ(a.anchor, "\\\\srv\\sh");
  EXPECT_EQ(a.separator, "\\");
  EXPECT_EQ(a.components, (V{"x", "y"}));
  EXPECT_EQ(repackParent("C:\\Jobs\\A\\"), "c:\\jobs");
  EXPECT_EQ(repackParent("C:\\A"), "c:");
  EXPECT_EQ(repackBase("C:\\Jobs\\A\\"), "A");
}

TEST(RepackPathCompare, ComparisonForm) {
  EXPECT_TRUE(underPath("C:\\a\\x", "C:\\a"));
  EXPECT_FALSE(underPath("C:\\ab", "C:\\a"));
  EXPECT_FALSE(underPath("C:\\a", "C:\\ab"));
  EXPECT_TRUE(underPath("c:\\A. \\x", "C:\\a"));
  EXPECT_TRUE(underPath("\\\\?\\UNC\\srv\\sh\\a", "\\\\SRV\\sh"));
  EXPECT_TRUE(underPath("\\\\?\\C:\\a\\b", "C:\\A"));
  EXPECT_FALSE(underPath("", "C:\\a"));
  EXPECT_TRUE(pathsEquivalent("C:\\Data.\\x ", "c:/data/X"));
  EXPECT_EQ(foldWindowsComponents("a. \\...\\b"), "a\\...\\b");
  EXPECT_TRUE(isNetworkPath("//?/C:/x"));
  EXPECT_FALSE(isNetworkPath("\\x"));
}

class RepackPathChecks : public ::testing::Test {
 protected:
  RepackPathChecks() : vols_({"C:", "E:"}) {
    ::mkdir(vols_.Host("C", "jobs").c_str(), 0755);
    ::mkdir(vols_.Host("C", "jobs/alpha").c_str(), 0755);
  }
  std::string Host(const std::string& rel) const { return vols_.Host("C", rel); }
  TestVolumes vols_;
};

TEST_F(RepackPathChecks, Refusals) {
  ::mkdir(Host("jobs/alpha/in").c_str(), 0755);
  ::mkdir(Host("jobs/taken").c_str(), 0755);
  ASSERT_EQ(::symlink(Host("nowhere").c_str(), Host("jobs/dangling").c_str()), 0);
  ::close(::creat(Host("jobs/file").c_str(), 0644));
  const std::string kExists =
      " already exists: a repack never replaces an existing set, so choose a name that is free";
  struct Case {
    std::string job, out, want;
  };
  const std::vector<Case> cases = {
      {"C:\\jobs\\alpha", "C:\\jobs\\beta", ""},
      {"C:\\jobs\\alpha", "C:\\jobs\\alpha",
       "the output directory C:\\jobs\\alpha is the source job directory: a repack writes a new "
       "set beside the pack it reads and never replaces it"},
      {"C:\\jobs\\alpha", "C:\\jobs\\ALPHA. ",
       "the output directory C:\\jobs\\ALPHA.  is inside the source job directory C:\\jobs\\alpha: "
       "a repack writes a new set beside the pack it reads, never into it"},
      {"C:\\jobs\\alpha", "C:\\jobs\\alpha\\in\\x",
       "the output directory C:\\jobs\\alpha\\in\\x is inside the source job directory "
       "C:\\jobs\\alpha: a repack writes a new set beside the pack it reads, never into it"},
      {"C:\\jobs\\alpha\\in", "C:\\jobs\\alpha",
       "the source job directory C:\\jobs\\alpha\\in is inside the output directory "
       "C:\\jobs\\alpha: a repack would be writing over the pack it is reading"},
      {"C:\\jobs\\a", "C:\\jobs\\ab", "the source job directory C:\\jobs\\a: stat C:\\jobs\\a: "
                                      "No such file or directory"},
      {"C:\\jobs\\file", "C:\\jobs\\beta", "the source job directory C:\\jobs\\file is not a folder"},
      {"C:\\jobs\\alpha", "C:\\none\\beta",
       "the output directory's parent C:\\none is not there: create the folder the new set is to "
       "be published in, or name one that exists"},
      {"C:\\jobs\\alpha", "C:\\jobs\\file\\beta",
       "the output directory's parent C:\\jobs\\file is not a folder"},
      {"C:\\jobs\\alpha", "C:\\jobs\\taken", "the output directory C:\\jobs\\taken" + kExists},
      {"C:\\jobs\\alpha", "C:\\jobs\\dangling", "the output directory C:\\jobs\\dangling" + kExists},
      {"C:\\jobs\\alpha", "C:\\jobs\\b?",
       "the path C:\\jobs\\b?: the component \"b?\" holds a character a folder name cannot hold"},
  };
  for (const Case& c : cases) {
    Error err = checkRepackPaths(nullptr, c.job, c.out);
    EXPECT_EQ(err ? err.Message() : "", c.want) << c.job << " | " << c.out;
  }
  Error nul = checkRepackPaths(nullptr, std::string("C:\\jobs\\al\0pha", 14), "C:\\jobs\\beta");
  EXPECT_TRUE(nul);
}

TEST_F(RepackPathChecks, LinksBelowTheVolumeRoot) {
  ::mkdir(Host("real").c_str(), 0755);
  ::mkdir(Host("real/job").c_str(), 0755);
  ASSERT_EQ(::symlink(Host("real").c_str(), Host("linked").c_str()), 0);
  Error err = checkRepackPaths(nullptr, "C:\\linked\\job", "C:\\linked\\new");
  // The parent of the output is the link itself.
  EXPECT_EQ(err.Message(),
            "the output directory's parent C:\\linked is a link: an output set is published by "
            "renaming a directory inside a real folder, so a linked parent is refused");
  ASSERT_EQ(::symlink(Host("real/job").c_str(), Host("jobs/viaLink").c_str()), 0);
  err = checkRepackPaths(nullptr, "C:\\jobs\\viaLink", "C:\\jobs\\new");
  EXPECT_EQ(err.Message(),
            "C:\\jobs\\viaLink is a link or a reparse point: an output set is published by renaming "
            "a directory inside a real folder, and a path through one cannot be scoped safely");
  ASSERT_EQ(::mkfifo(Host("jobs/alpha/pipe").c_str(), 0644), 0);
  err = refuseLinkedComponentsIn([](const std::string& p) { return lstatPath(nullptr, p); },
                                 "C:\\jobs\\alpha\\pipe", "");
  EXPECT_EQ(err.Message(),
            "C:\\jobs\\alpha\\pipe is a link or a reparse point: an output set is published by "
            "renaming a directory inside a real folder, and a path through one cannot be scoped "
            "safely");
}

TEST_F(RepackPathChecks, DestinationChecksOnlyTheJobFolder) {
  std::vector<std::string> seen;
  Dest d;
  d.In = [](const DestOp& fn) { return fn(); };
  auto info = [](FileType t) {
    FileInfo fi;
    fi.Type = t;
    return fi;
  };
  d.Lstat = [&](const std::string& p) -> Result<FileInfo> {
    seen.push_back(p);
    if (p.ends_with("beta")) return Fail(ErrNotExist.Wrap("lstat " + p));
    return info(p == "\\\\srv\\sh\\jobs" ? FileType::kLink : FileType::kDir);
  };
  d.Stat = [&](const std::string& p) -> Result<FileInfo> {
    if (p.ends_with("beta")) return Fail(ErrNotExist.Wrap("stat " + p));
    return info(FileType::kDir);
  };
  Error err = checkRepackPaths(&d, "\\\\srv\\sh\\jobs\\alpha", "\\\\srv\\sh\\jobs\\beta");
  EXPECT_EQ(err.Message(),
            "\\\\srv\\sh\\jobs on the destination is a link or a reparse point: an output set is "
            "published by renaming a directory inside a real folder, and a path through one cannot "
            "be scoped safely");
  EXPECT_EQ(seen, (std::vector<std::string>{"\\\\srv\\sh\\jobs\\beta", "\\\\srv\\sh\\jobs"}));
}

}  // namespace
}  // namespace vellbrim::dirbackup
