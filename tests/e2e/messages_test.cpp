// What a user reads when a setup step is missing or a setting is wrong: the
// failure, then the step that mends it.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/pbs_fixture.h"

namespace vellbrim::e2e {
namespace {

using MessagesTest = PbsFixture;

// Nothing in this test creates the configured namespace, so each command must fail on it. The
// upload gets a real file to read, which leaves the namespace as the thing that is wrong.
TEST_F(MessagesTest, AMissingNamespaceNamesTheCommandThatCreatesIt) {
  Configure("site/host");
  std::string image = MakeImage("disk.img", kMiB);
  const std::vector<std::vector<std::string>> commands = {
      {"check"},
      {"snapshots"},
      {"image-backup", "-id", "d", "-archive", "a.img.fidx", "-file", image},
  };
  for (const auto& args : commands) {
    RunResult r = Cmd(args);
    EXPECT_EQ(r.code, 1) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    // The listings' 400 "ENOENT" and the upgrade's 404 both get the hint.
    EXPECT_TRUE(r.err.ends_with("; run 'vellbrim create-namespace' to create namespace "
                                "\"site/host\" on datastore \"store1\"\n"))
        << r.err;
  }
}

TEST_F(MessagesTest, CreateNamespaceRefusesAnInvalidNameBeforeAnyRequest) {
  const std::string rule =
      " is not a valid name: use 1 to 32 letters, digits, \"_\", \"-\" or \".\", starting with a "
      "letter, a digit or \"_\"\n";
  struct Case {
    std::string ns;
    std::string err;
  };
  // The error names the first level that breaks the rule: "a/../b" passes "a" and stops at "..",
  // which starts with a dot. Eight valid levels fail on depth alone, so that message carries no
  // rule. A \x escape takes in every hex digit after it, so a letter from a to f must not follow
  // one directly.
  const std::vector<Case> cases = {
      {"a b", "error: pbs.namespace \"a b\": level \"a b\"" + rule},
      {"\xc3\xa4/\xc3\xb6", "error: pbs.namespace \"\xc3\xa4/\xc3\xb6\": level \"\xc3\xa4\"" + rule},
      {"-dash", "error: pbs.namespace \"-dash\": level \"-dash\"" + rule},
      {"a/../b", "error: pbs.namespace \"a/../b\": level \"..\"" + rule},
      {"a/b/c/d/e/f/g/h",
       "error: pbs.namespace \"a/b/c/d/e/f/g/h\": 8 levels, the server allows at most 7\n"},
  };
  for (const Case& c : cases) {
    Configure(c.ns);
    RunResult r = Cmd({"create-namespace"});
    EXPECT_EQ(r.code, 1) << c.ns;
    EXPECT_EQ(r.out, "") << c.ns;
    EXPECT_EQ(r.err, c.err) << c.ns;
  }
  // Looks at the datastore on disk once all cases have run, since the output alone could not show
  // a namespace created before the refusal.
  EXPECT_FALSE(fs::exists(dir_ / "datastore/ns")) << "a namespace was created";
}

}  // namespace
}  // namespace vellbrim::e2e
