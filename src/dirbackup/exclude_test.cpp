/*
 * Checks the exclusion rules in memory first and then their record in a catalogue. The plain tests
 * cover the path predicates, the exact message of each rejected rule, and how compiled rules
 * attach to roots and match paths. The ExclusionCatalog tests open a fresh database each time and
 * go through the cycle of comparing a policy, recording it and comparing again, then drop the
 * table to see the errors.
 */
#include "dirbackup/exclude.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "dirbackup/catalog.h"
#include "dirbackup/fixture_test.h"

namespace vellbrim::dirbackup {
namespace {

std::string Show(const std::vector<ExcludeRule>& rules) {
  std::string out;
  for (const ExcludeRule& r : rules) out += r.Root + " | " + r.Rel + " | " + r.Path + "\n";
  return out;
}

// For policies that must compile. A failure is reported with its message and the test goes on with
// an empty policy.
Exclusions Compile(const std::vector<std::string>& paths, const std::vector<std::string>& roots) {
  Result<Exclusions> x = CompileExclusions(paths, roots);
  EXPECT_TRUE(x) << x.error().Message();
  return x.value_or(Exclusions());
}

TEST(Exclusions, PathPredicates) {
  // The edge cases are "C:a", which is relative to a drive, "//srv/", which has no share name, and
  // "///srv", which has no server name.
  struct Case {
    std::string p;
    bool absolute;
  } absolute[] = {
      {"C:/a", true},   {"c:/", true},     {"C:", false},    {"C:a", false},    {"/a", true},
      {"/", false},     {"", false},       {"a/b", false},   {"//srv/s", true}, {"//srv/", false},
      {"//srv", false}, {"///srv", false}, {"//a/b/", true}, {"1:/a", false},
  };
  for (const Case& c : absolute) EXPECT_EQ(isAbsoluteRule(c.p), c.absolute) << c.p;
  // These are cleaned forms, so "E:" counts as a whole volume here although isAbsoluteRule turns
  // the same text down.
  struct Bare {
    std::string p;
    bool bare;
  } bare[] = {
      {"/", true},           {"E:", true},           {"E:/", true},      {"//srv", true},
      {"//srv/share", true}, {"//srv/share/", true}, {"E:/Data", false}, {"//srv/share/dir", false},
      {"/a", false},
  };
  for (const Bare& c : bare) EXPECT_EQ(isBareRoot(c.p), c.bare) << c.p;
  // Outer blanks, backslashes, letter case and one trailing slash all disappear in the folded
  // form.
  EXPECT_EQ(foldAbs(" D:\\Shares\\Team\\ "), "d:/shares/team");
  EXPECT_EQ(ExclusionMetaKey(12), "exclude_root_12");
}

TEST(Exclusions, BadRulesFailTheWholePolicy) {
  TestVolumes volumes({"D:"});
  std::filesystem::create_directories(volumes.Host("D", "Shares"));
  // A real file behind the mapped drive D:, needed by the last case: only a successful stat can
  // show that a rule names a file.
  std::ofstream(volumes.Host("D", "Shares/report.doc")) << "x";
  const std::string pattern =
      " is a pattern, and a job can only leave out a whole directory: name the directory itself";
  const std::string relative =
      " is not an absolute path: it has to start with a drive letter or a share, like "
      "E:\\Shared\\Shared\\Video";
  const std::string whole =
      " is a whole volume or share, not a directory beneath one of the job's: untick the root "
      "itself instead";
  // The rules go through the checks in their order in cleanExcludeRule. The wanted texts hold the
  // rule quoted with escapes, so a tab shows as \t and the trailing blank of the last rule is
  // kept.
  struct Case {
    std::string rule, want;
  } cases[] = {
      {"D:\\Sha\tres", R"(exclusion "D:\\Sha\tres" holds a control character)"},
      {"D:\\Shares\x7f", R"(exclusion "D:\\Shares\x7f" holds a control character)"},
      {"D:\\Shares\\*.tmp", R"(exclusion "D:\\Shares\\*.tmp")" + pattern},
      {"\\\\?\\D:\\Shares", R"(exclusion "\\\\?\\D:\\Shares")" + pattern},
      {"Shares\\Tmp", R"(exclusion "Shares\\Tmp")" + relative},
      {"C:Shares", R"(exclusion "C:Shares")" + relative},
      {"E:", R"(exclusion "E:")" + relative},
      {"D:\\Shares\\..\\Other",
       R"(exclusion "D:\\Shares\\..\\Other" climbs out of itself with ..; give the directory as it is spelled on the host)"},
      {"E:\\", R"(exclusion "E:\\")" + whole},
      {"\\\\srv\\share", R"(exclusion "\\\\srv\\share")" + whole},
      {"\\\\srv\\share\\", R"(exclusion "\\\\srv\\share\\")" + whole},
      {"D:\\Shares\\report.doc ",
       R"(exclusion "D:\\Shares\\report.doc " is a file, not a directory)"},
  };
  for (const Case& c : cases) {
    // A good rule comes first in each policy, to show that one bad rule fails the whole and no
    // partial result comes back.
    Result<Exclusions> x = CompileExclusions({"D:\\Shares\\Ok", c.rule}, {"D:\\Shares"});
    ASSERT_FALSE(x) << c.rule;
    EXPECT_EQ(x.error().Message(), c.want);
  }
  // A folder that does not exist, and one that does, are fine.
  Result<std::string> missing = cleanExcludeRule(" D:\\Shares\\Nope\\ ");
  // The stat fails for this folder, so it is not known to be a file and the rule stands.
  ASSERT_TRUE(missing) << missing.error().Message();
  EXPECT_EQ(*missing, "D:/Shares/Nope");
  EXPECT_TRUE(cleanExcludeRule("D:\\Shares"));
  EXPECT_TRUE(cleanExcludeRule("\\\\srv\\share\\dir"));
}

TEST(Exclusions, CompileAttachesRulesToRoots) {
  // Six texts leave three rules: two are blank, and the lower-case one repeats the first. The
  // third root repeats the first as well, so two roots remain, one inside the other.
  Exclusions x = Compile(
      {"D:\\Shares\\Team\\Tmp", "", "  ", "d:\\shares\\team\\tmp\\", "E:\\Other", "D:\\Shares"},
      {"D:\\Shares", "D:\\Shares\\Team", "d:/shares/"});
  EXPECT_EQ(Show(x.Rules()),
            "D:/Shares | team/tmp | D:/Shares/Team/Tmp\n"
            "D:/Shares/Team | tmp | D:/Shares/Team/Tmp\n");
  // D:/Shares equals one root and lies above the other, so it is strictly inside neither and ends
  // up ignored beside E:/Other.
  EXPECT_EQ(x.Ignored(), (std::vector<std::string>{"D:/Shares", "E:/Other"}));
  EXPECT_EQ(x.Paths(), (std::vector<std::string>{"D:/Shares/Team/Tmp"}));
  EXPECT_EQ(x.String(), "D:/Shares/Team/Tmp");
  EXPECT_FALSE(x.Empty());
  EXPECT_EQ(x.Canonical("d:\\SHARES\\team"), "tmp");
  EXPECT_EQ(x.Canonical("D:\\Other"), "");

  Filter f = x.Filter("D:\\SHARES\\");
  EXPECT_EQ(f.RelRules(), (std::vector<std::string>{"team/tmp"}));
  // Backslashes, other letter case, deeper paths and outer slashes all still match "team/tmp".
  for (std::string_view rel : {"Team\\Tmp", "TEAM/TMP/x.doc", "team/tmp/", "/team/tmp"}) {
    EXPECT_TRUE(f.ExcludesRel(rel)) << rel;
  }
  // "team" is only the parent of the excluded folder, and "tmp" is the rel that belongs to the
  // other root.
  for (std::string_view rel : {"team/tmpfile", "team", "", ".", "/", "tmp"}) {
    EXPECT_FALSE(f.ExcludesRel(rel)) << rel;
  }
  EXPECT_TRUE(f.ExcludesPath("d:\\shares\\TEAM\\tmp\\a.txt"));
  EXPECT_FALSE(f.ExcludesPath("D:\\Shares\\Team"));
  EXPECT_FALSE(f.ExcludesPath("E:\\Shares\\team\\tmp"));
  EXPECT_TRUE(x.Filter("").Empty());
  EXPECT_TRUE(x.Filter("D:\\Other").Empty());

  Exclusions none = Compile({}, {"D:\\Shares"});
  EXPECT_TRUE(none.Empty());
  EXPECT_EQ(none.String(), "nothing excluded");
  // A default-made Filter has no rules and answers before it looks at its root.
  EXPECT_FALSE(Filter().ExcludesRel("anything"));
  EXPECT_FALSE(Filter().ExcludesPath("D:/anything"));
  // Only ignored rules: still empty.
  EXPECT_TRUE(Compile({"E:\\Other"}, {"D:\\Shares"}).Empty());

  // The rules are given as b, a and come out sorted, so the summary names D:/a.
  Exclusions two = Compile({"D:\\b", "D:\\a"}, {"D:\\"});
  EXPECT_EQ(two.String(), "D:/a and 1 more");
  EXPECT_EQ(two.Canonical("d:\\"), "a\nb");
}

class ExclusionCatalog : public ::testing::Test {
 protected:
  void SetUp() override { cat_ = std::move(OpenCatalog(dir_ / "tree.db").value()); }
  // Close returns an Error, which is false when nothing failed.
  void TearDown() override { EXPECT_FALSE(cat_.Close()); }
  testsupport::TempDir dir_;
  Catalog cat_;
};

TEST_F(ExclusionCatalog, RecordAndCompare) {
  const std::vector<Root> roots = {{.Index = 1, .Path = "D:/Shares", .ReadPath = ""},
                                   {.Index = 2, .Path = "E:/Data", .ReadPath = ""}};
  Result<std::vector<std::string>> never = cat_.RecordedExclusions(1);
  ASSERT_TRUE(never);
  EXPECT_TRUE(never->empty());
  // Never recorded and no rules: unchanged; never recorded with rules: changed.
  Result<std::vector<Root>> changed = cat_.ExclusionsChanged(Compile({}, {}), roots);
  ASSERT_TRUE(changed);
  EXPECT_TRUE(changed->empty());
  Exclusions policy =
      Compile({"E:\\Data\\Tmp", "E:\\Data\\cache", "D:\\Shares\\x"}, {"D:\\Shares", "E:\\Data"});
  // Records "x" for root 1 and empty text for root 2, as no rule lies in E:/Data. Against policy
  // only root 2 then differs, with "cache" and "tmp" now wanted.
  ASSERT_FALSE(cat_.RecordExclusions(Compile({"D:\\Shares\\x"}, {"D:\\Shares"}), roots));
  changed = cat_.ExclusionsChanged(policy, roots);
  ASSERT_TRUE(changed);
  ASSERT_EQ(changed->size(), 1u);
  EXPECT_EQ((*changed)[0].Index, 2);

  ASSERT_FALSE(cat_.RecordExclusions(policy, roots));
  EXPECT_EQ(cat_.Meta("exclude_root_2").value(), "cache\ntmp");
  EXPECT_EQ(cat_.Meta("exclude_root_1").value(), "x");
  // The full paths keep their letter case and sort by bytes, so "Tmp" comes before "cache"; the
  // lower-cased rels above sort the other way round.
  EXPECT_EQ(cat_.Meta("exclude_paths").value(), "D:/Shares/x\nE:/Data/Tmp\nE:/Data/cache");
  EXPECT_EQ(cat_.RecordedExclusions(2).value(), (std::vector<std::string>{"cache", "tmp"}));
  changed = cat_.ExclusionsChanged(policy, roots);
  ASSERT_TRUE(changed);
  EXPECT_TRUE(changed->empty());

  // Rules removed since the last record: changed.
  changed =
      cat_.ExclusionsChanged(Compile({"E:\\Data\\Tmp", "E:\\Data\\cache"}, {"E:\\Data"}), roots);
  // Root 1 has "x" recorded and now no rule, while root 2 still has the same two rels.
  ASSERT_TRUE(changed);
  ASSERT_EQ(changed->size(), 1u);
  EXPECT_EQ((*changed)[0].Index, 1);
  // Recording an empty policy overwrites the old rels with empty text, which reads back as no
  // rules.
  ASSERT_FALSE(cat_.RecordExclusions(Compile({}, {}), roots));
  EXPECT_EQ(cat_.Meta("exclude_root_2").value(), "");
  EXPECT_TRUE(cat_.RecordedExclusions(2).value().empty());
}

TEST_F(ExclusionCatalog, ReadAndWriteFailuresNameTheirStep) {
  // With the table gone, the read fails with something other than ErrNoRows, so it is not taken
  // for a root never recorded.
  ASSERT_TRUE(cat_.db->Exec("DROP TABLE meta"));
  Result<std::vector<std::string>> read = cat_.RecordedExclusions(3);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().Message().starts_with("read the exclusion policy for root 3: "))
      << read.error().Message();
  Error write =
      cat_.RecordExclusions(Compile({}, {}), {{.Index = 1, .Path = "D:/S", .ReadPath = ""}});
  EXPECT_TRUE(write.Message().starts_with("record the exclusion policy for D:/S: "))
      << write.Message();
  // With no roots the loop is skipped, and the write of the job's path list is the first to fail.
  EXPECT_TRUE(cat_.RecordExclusions(Compile({}, {}), {})
                  .Message()
                  .starts_with("record the job's exclusions: "));
}

}  // namespace
}  // namespace vellbrim::dirbackup
