/*
 * Checks the root classifiers against tables of spellings, then the resolving of network drives
 * against a volume fixture. The first table runs each text through both classifiers and
 * driveLetterOf, so a root that one of them newly accepts shows up even if the others still agree.
 * The second test expects N: to stand for \\nas\store.
 */
#include "local/roots.h"

#include <gtest/gtest.h>

#include "local/volume_fixture_test.h"

namespace vellbrim::local {
namespace {

TEST(Roots, Classifiers) {
  struct Case {
    std::string root;
    bool share, drive;
    std::string letter, rest;
  };
  // "\\server\" fails on its empty share name, while "E:/\x" shows that a mixed run of separators
  // is dropped whole before the rest.
  const Case cases[] = {
      {"\\\\server\\share", true, false, "", ""},
      {"\\\\server\\share\\dir", true, false, "", ""},
      {" //server/share/dir ", true, false, "", ""},
      {"\\\\?\\UNC\\server\\share", true, false, "", ""},
      {"\\\\?\\unc\\server\\share", true, false, "", ""},
      {"\\\\server", false, false, "", ""},
      {"\\\\server\\", false, false, "", ""},
      {"\\\\.\\PhysicalDrive0", false, false, "", ""},
      {"\\\\?\\C:\\x", false, true, "C:", "x"},
      {"", false, false, "", ""},
      {"e:", false, true, "E:", ""},
      {" e:\\data/x ", false, true, "E:", "data/x"},
      {"E:/\\x", false, true, "E:", "x"},
      {"E:x", false, false, "", ""},
      {"1:\\x", false, false, "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsSharePath(c.root), c.share) << c.root;
    EXPECT_EQ(IsDriveLetterPath(c.root), c.drive) << c.root;
    DriveAndRest d = driveLetterOf(c.root);
    EXPECT_EQ(d.drive, c.letter) << c.root;
    EXPECT_EQ(d.rest, c.rest) << c.root;
  }
}

TEST(Roots, RemoteRootsAndTheirShares) {
  VolumeFixture fx;
  EXPECT_TRUE(IsRemoteRoot("\\\\nas\\store"));
  EXPECT_TRUE(IsRemoteRoot("N:\\x"));
  EXPECT_FALSE(IsRemoteRoot("E:\\store"));
  // A well-formed drive path is not enough: the volume API must also report the drive as remote.
  EXPECT_FALSE(IsRemoteRoot("Q:\\x"));

  struct Case {
    std::string root;
    std::string want;  // or the error text
    bool ok;
  };
  // A share path loses its whole trailing run "\/", but "n:\vm/disks\" keeps its last backslash,
  // since only the share part is trimmed there.
  const Case cases[] = {
      {" \\\\nas\\store\\dir\\/ ", "\\\\nas\\store\\dir", true},
      {"n:\\vm/disks\\", "\\\\nas\\store\\vm\\disks\\", true},
      {"N:", "\\\\nas\\store", true},
      {"E:\\x",
       "local: E: is a network drive this session cannot resolve to its share (This network connection does not "
       "exist.); pass the store root as \\\\server\\share\\folder instead",
       false},
      {"store", "local: \"store\" is neither a share nor a drive path", false},
  };
  for (const Case& c : cases) {
    Result<std::string> got = UNCSharePath(c.root);
    // One column serves both outcomes, so the separate check of ok is what tells a returned path
    // from an error text.
    EXPECT_EQ(got ? *got : got.error().Message(), c.want) << c.root;
    EXPECT_EQ(bool(got), c.ok) << c.root;
  }
}

}  // namespace
}  // namespace vellbrim::local
