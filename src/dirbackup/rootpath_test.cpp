/*
 * Pins down the path rules with tables of input and expected output: containment, anchor
 * splitting, volume roots, canonical and folded forms, and catalogue keys. Each loop prints its
 * input on failure, so a broken row can be found without a debugger.
 */
#include "dirbackup/rootpath.h"

#include <gtest/gtest.h>

namespace vellbrim::dirbackup {
namespace {

TEST(RootPath, RelInside) {
  // The refusals matter as much as the matches: a sibling sharing a name prefix, another drive, a
  // ".." element, and drive-relative or relative roots all fail. Accepted paths keep the letter
  // case of p, as "ÄRGER/ä.txt" shows.
  struct Case {
    std::string_view root, p, rel;  // rel "" means not ok
  } cases[] = {
      {"C:\\Data", "c:\\DATA", "."},
      {"C:\\Data", "C:\\Data\\Sub\\File.txt", "Sub/File.txt"},
      {"C:\\Data", "C:\\Database\\x", ""},
      {"C:\\Data", "D:\\Data\\x", ""},
      {"C:\\Data", "C:\\Data\\..\\Other", ""},
      {"C:data", "C:data\\x", ""},
      {"\\\\?\\C:\\Data", "C:\\Data\\x", "x"},
      {"\\\\?\\UNC\\srv\\share", "\\\\SRV\\Share\\d\\e", "d/e"},
      {"C:\\Data", "C:\\Data\\.\\a\\\\b", "a/b"},
      {" C:\\ ", "C:\\ÄRGER\\ä.txt", "ÄRGER/ä.txt"},
      {"C:\\ärger", "C:\\ÄRGER\\x", "x"},
      {"\\\\?\\Volume{0}\\", "\\\\?\\volume{0}\\a", "a"},  // the GUID is a segment
      {"\\", "\\x\\y", "x/y"},
      {"x", "x\\y", ""},
  };
  for (const Case& c : cases) {
    RelResult r = relInside(c.root, c.p);
    // An empty rel can stand for refusal because a match is never empty: the root itself gives
    // ".".
    EXPECT_EQ(r.ok, !c.rel.empty()) << c.root << " | " << c.p;
    EXPECT_EQ(r.rel, c.rel) << c.root << " | " << c.p;
  }
}

TEST(RootPath, SplitAnchor) {
  // The rows cover each way a path can start. "C:x" and "\\.\C:x" stay whole in rest because they
  // are drive-relative, and a third leading slash leaves no server name.
  struct Case {
    std::string_view p, anchor, rest;
    bool absolute;
  } cases[] = {
      {"", "", "", false},
      {"C:", "C:", "", true},
      {"C:\\x", "C:", "/x", true},
      {"C:x", "", "C:x", false},
      {"\\x", "/", "x", true},
      {"\\\\srv\\share\\x\\y", "//srv/share", "/x/y", true},
      {"\\\\srv", "//srv", "", true},
      {"\\\\srv\\", "//srv", "", true},
      {"\\\\\\x", "", "/x", false},
      {"\\\\?\\c:\\x", "c:", "/x", true},
      {"\\\\.\\C:x", "", "//./C:x", false},
      {"\\\\?\\unc\\srv\\s", "//srv/s", "", true},
      {"\\\\?\\Volume{1}\\a", "//?/", "Volume{1}/a", true},
      {"rel\\x", "", "rel/x", false},
  };
  for (const Case& c : cases) {
    Anchored a = splitAnchor(c.p);
    EXPECT_EQ(a.anchor, c.anchor) << c.p;
    EXPECT_EQ(a.rest, c.rest) << c.p;
    EXPECT_EQ(a.absolute, c.absolute) << c.p;
  }
}

TEST(RootPath, VolumeRootsAndKeys) {
  // "C:\.\" qualifies because "." elements are dropped before the segments are counted.
  for (std::string_view p : {"C:", "c:\\", "\\", "\\\\?\\C:\\", "\\\\.\\C:", "C:\\.\\"}) {
    EXPECT_TRUE(isVolumeRoot(p)) << p;
  }
  // The share and the volume name fail on their "//" anchors, "C:\Data" on its one segment, and
  // "C:x" and "" because they are not absolute.
  for (std::string_view p : {"\\\\srv\\share", "C:\\Data", "\\\\?\\Volume{1}\\", "C:x", ""}) {
    EXPECT_FALSE(isVolumeRoot(p)) << p;
  }
  // The root itself has no key, only what lies below it.
  EXPECT_FALSE(catalogueKey(4, "C:\\Data", "C:\\Data").ok);
  RelResult k = catalogueKey(4, "C:\\Data", "C:\\Data\\a\\b.txt");
  EXPECT_TRUE(k.ok);
  EXPECT_EQ(k.rel, "4/a/b.txt");
  // Index 0 leaves the key unprefixed, and the root still matches in another letter case.
  EXPECT_EQ(catalogueKey(0, "C:\\Data", "c:\\data\\a").rel, "a");
}

TEST(RootPath, CleanAndFold) {
  // Clean form keeps letter case and may keep a final '/', as for "C:/" and "//SRV/Share/"; the
  // folded form drops both. A ".." at the top of a drive vanishes, while leading ones in a
  // relative path stay.
  struct Case {
    std::string_view in, clean, fold;
  } cases[] = {
      {"  D:\\Shares\\.\\Docs\\  ", "D:/Shares/Docs", "d:/shares/docs"},
      {"C:\\", "C:/", "c:"},
      {"\\\\srv\\share\\a\\..\\b", "//srv/share/b", "//srv/share/b"},
      {"\\\\srv\\share", "//srv/share", "//srv/share"},
      {"\\\\SRV\\Share\\", "//SRV/Share/", "//srv/share"},
      {"C:", "C:.", "c:."},
      {"", ".", "."},
      {"C:\\Data\\", "C:/Data", "c:/data"},
      {"C:\\..\\x\\\\y", "C:/x/y", "c:/x/y"},
      {"..\\a\\..\\..\\b", "../../b", "../../b"},
      {"\\\\?\\C:\\ÄRGER", "//?/C:/ÄRGER", "//?/c:/ärger"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CleanRoot(c.in), c.clean) << c.in;
    EXPECT_EQ(foldRoot(c.in), c.fold) << c.in;
  }
}

TEST(RootPath, QualifyAndSplitKey) {
  // Leading "./" and slashes go, inner "//" and "/./" stay, and a ".." anywhere empties the key.
  // An index of 0 or below adds no prefix.
  struct Q {
    int64_t idx;
    std::string_view rel, key;
  } qualify[] = {
      {3, "Docs\\a.txt", "3/Docs/a.txt"}, {0, "Docs\\a.txt", "Docs/a.txt"},
      {2, "./x", "2/x"},                  {2, "//x", "2/x"},
      {2, "a//b", "2/a//b"},              {2, "a/./b", "2/a/./b"},
      {2, ".", ""},                       {2, "", ""},
      {2, "a/../b", ""},                  {2, "..", ""},
      {-1, "x", "x"},                     {2, "./", ""},
  };
  for (const Q& c : qualify) EXPECT_EQ(Qualify(c.idx, c.rel), c.key) << c.idx << " " << c.rel;

  // Leading zeros are accepted and the rest may be empty, but the '/' is required. The
  // twenty-digit index overflows int64_t and must be refused rather than wrapped.
  struct S {
    std::string_view key;
    int64_t idx;
    std::string_view rel;
    bool ok;
  } split[] = {
      {"12/a/b", 12, "a/b", true},
      {"12/", 12, "", true},
      {"007/a", 7, "a", true},
      {"2024/report.pdf", 2024, "report.pdf", true},
      {"0/a", 0, "", false},
      {"a/b", 0, "", false},
      {"/a", 0, "", false},
      {"12", 0, "", false},
      {"1x/a", 0, "", false},
      {"99999999999999999999/a", 0, "", false},
      {"\xd9\xa3/a", 0, "", false},  // an Arabic-Indic digit is no decimal digit
  };
  for (const S& c : split) {
    SplitKeyResult r = SplitKey(c.key);
    EXPECT_EQ(r.ok, c.ok) << c.key;
    // A refused key must also leave idx at 0 and rel empty, not merely clear ok.
    EXPECT_EQ(r.idx, c.idx) << c.key;
    EXPECT_EQ(r.rel, c.rel) << c.key;
  }
}

}  // namespace
}  // namespace vellbrim::dirbackup
