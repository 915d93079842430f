#include "local/share_checks.h"

#include <gtest/gtest.h>

namespace vellbrim::local {
namespace {

// The match must end at a path component: C:\database begins with the text C:\data but is not
// under it. A blank path or a blank root gives false.
TEST(ShareChecks, PathUnder) {
  struct Case {
    std::string path;
    std::string root;
    bool under;
  };
  const Case cases[] = {
      {"C:\\Data\\x", "C:\\data", true},
      {"C:\\database", "C:\\data", false},
      {"C:\\data", "c:/DATA/", true},
      {"C:\\anything", "", false},
      {"", "C:\\data", false},
      {"C:\\x", "C:\\", true},
      {"D:\\x", "C:\\", false},
      {" \\\\srv\\share\\dir\\f ", "\\\\SRV\\share", true},
      // "." and ".." are resolved before comparing.
      {"C:\\data\\..\\Windows", "C:\\data", false},
      {"C:\\data\\.\\sub\\..\\x", "C:\\data", true},
      {"C:\\other\\..\\data\\x", "C:\\data", true},
      {"C:\\data\\x", "C:\\data\\sub\\..", true},
      {"C:\\data\\\\x", "C:\\\\data", true},
      // Above the drive or share root.
      {"C:\\..\\data\\x", "C:\\data", false},
      {"\\\\srv\\share\\..\\other", "\\\\srv\\share", false},
      {"C:\\data\\x", "C:\\..\\data", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PathUnder(c.path, c.root), c.under) << c.path << " under " << c.root;
  }
}

// Roots are cut to their share and listed once, old one first: \\srv\a\x and \\srv\a\y give one
// \\srv\a. A different root alone, or a user name differing in case and blanks, forgets nothing.
TEST(ShareChecks, SharesToForget) {
  struct Case {
    std::string name;
    ShareSpec prev;
    ShareSpec next;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"unchanged but case", {"\\\\srv\\a", "Bob", "s1"}, {"\\\\srv\\b", " bob ", "s1"}, {}},
      {"secret changed", {"\\\\srv\\a\\x", "bob", "s1"}, {"\\\\srv\\a\\y", "bob", "s2"}, {"\\\\srv\\a"}},
      {"user changed", {"\\\\srv\\a", "bob", "s1"}, {"\\\\srv\\b", "ann", "s1"}, {"\\\\srv\\a", "\\\\srv\\b"}},
      {"case only root", {"\\\\SRV\\A", "bob", "s1"}, {"\\\\srv\\a", "ann", "s1"}, {"\\\\SRV\\A"}},
      {"no share root", {"C:\\x", "bob", "s1"}, {" \\\\srv\\b ", "bob", "s2"}, {"\\\\srv\\b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SharesToForget(c.prev, c.next), c.want) << c.name;
}

TEST(ShareChecks, ShareLogonProblem) {
  EXPECT_FALSE(ShareLogonProblem("nas", "\\\\srv\\a", "  ", false));
  EXPECT_FALSE(ShareLogonProblem("nas", "\\\\srv\\a", "bob", true));
  EXPECT_EQ(ShareLogonProblem(" nas ", " \\\\srv\\a\\dir\\ ", " bob ", false).Message(),
            "nas: the account bob has no stored password, so the agent cannot log on to \\\\srv\\a. Store its "
            "password, or clear the username to use the host's own access.");
  // An empty name drops the "name: " prefix, and a path that is no share is shown whole, less its
  // last separator.
  EXPECT_EQ(ShareLogonProblem("", "E:\\x\\", "bob", false).Message(),
            "the account bob has no stored password, so the agent cannot log on to E:\\x. Store its password, "
            "or clear the username to use the host's own access.");
}

}  // namespace
}  // namespace vellbrim::local
