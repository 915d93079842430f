// The command word, the usage text and the exit codes of the executable.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/e2e.h"

namespace vellbrim::e2e {
namespace {

// Printed on standard output ahead of the usage text. It ends in its own newline, so the extra one
// the test adds shows up as a blank line between the two.
constexpr const char* kHint = "vellbrim needs a command, e.g. \"vellbrim backup\" or \"vellbrim check\".\n";

// Stands in the err column of the case table, because a command's own help goes to standard error
// with exit code 0, while the general usage text goes to standard output.
constexpr const char* kFingerprintHelp =
    "usage: vellbrim fingerprint <server[:port]>\n"
    "Shows a PBS server's certificate and the fingerprint that pbs.fingerprint pins (port 8007 "
    "when none is given).\n";

class CliTest : public ::testing::Test {
 protected:
  // Asks the executable for its usage text, so the tests compare one output with another and hold
  // no second copy of it. A failing help run is recorded as a failure but does not stop the
  // caller.
  std::string Usage() {
    RunResult help = Vellbrim(home_.path(), {"help"});
    EXPECT_EQ(help.code, 0);
    return help.out;
  }
  // The usage text prints the default configuration path below this folder, so runs whose texts
  // are compared must share it.
  TempDir home_;
};

TEST_F(CliTest, NoCommandPrintsHintAndUsageAndExits2WithoutWaiting) {
  std::string usage = Usage();
  EXPECT_TRUE(usage.starts_with("vellbrim 0.2.0-dev - Windows backup agent for Proxmox Backup Server\n"));
  EXPECT_TRUE(usage.ends_with("  -config <path>   (default " + home_.path() + "/vellbrim/config.json)\n"));

  // The third argument offers a line of input, and the run must end with code 2 all the same.
  RunResult r = Vellbrim(home_.path(), {}, "line that must stay unread\n");
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, std::string(kHint) + "\n" + usage);
  EXPECT_EQ(r.err, "");
}

TEST_F(CliTest, ExitCodesAndMessages) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;  // whole standard output; "*" for the usage text
    std::string err;  // start of standard error
  };
  // The codes fall into groups: 0 for help and version, 1 for an unknown command or a wrong
  // fingerprint argument, 2 for a bad flag or a missing required one. Command words are
  // case-sensitive, and a control character comes back escaped in the message.
  const std::vector<Case> cases = {
      {{"help", "ignored", "-x"}, 0, "*", ""},
      {{"-h"}, 0, "*", ""},
      {{"--help"}, 0, "*", ""},
      {{"version"}, 0, "0.2.0-dev\n", ""},
      {{"-version"}, 0, "0.2.0-dev\n", ""},
      {{"--version", "x"}, 0, "0.2.0-dev\n", ""},
      {{"Help"}, 1, "", "error: unknown command \"Help\" (vellbrim -h lists the commands)\n"},
      {{"Backup"}, 1, "", "error: unknown command \"Backup\" (vellbrim -h lists the commands)\n"},
      {{""}, 1, "", "error: unknown command \"\" (vellbrim -h lists the commands)\n"},
      {{"back\tup"}, 1, "", "error: unknown command \"back\\tup\" (vellbrim -h lists the commands)\n"},
      {{"dir-push", "-pack", "x"}, 2, "",
       "usage: vellbrim dir-push -pack <file> -catalog <file> -id <backup-id> [-commit-every 2G]\n"},
      {{"check", "-nope"}, 2, "", "flag provided but not defined: -nope\nUsage of check:\n"},
      {{"snapshots", "-config"}, 2, "", "flag needs an argument: -config\n"},
      {{"image-restore", "-time", "soon"}, 2, "", "invalid value \"soon\" for flag -time: "},
      {{"check", "-h"}, 0, "", "Usage of check:\n  -config string\n"},
      {{"image-backup", "-help"}, 0, "", "Usage of image-backup:\n"},
      {{"fingerprint"}, 1, "", "error: usage: vellbrim fingerprint <server[:port]>\n"},
      {{"fingerprint", "a", "b"}, 1, "", "error: usage: vellbrim fingerprint <server[:port]>\n"},
      {{"fingerprint", "-x"}, 1, "", "error: usage: vellbrim fingerprint <server[:port]>\n"},
      {{"fingerprint", "-h"}, 0, "", kFingerprintHelp},
      {{"fingerprint", "--help"}, 0, "", kFingerprintHelp},
      {{"fingerprint", "-help"}, 0, "", kFingerprintHelp},
  };
  std::string usage = Usage();
  for (const Case& c : cases) {
    std::string name = c.args.empty() ? "" : c.args[0];
    RunResult r = Vellbrim(home_.path(), c.args);
    EXPECT_EQ(r.code, c.code) << name << ": " << r.err;
    EXPECT_EQ(r.out, c.out == "*" ? usage : c.out) << name;
    // Only the start is compared, so a row may stop where the rest of the message is of no
    // interest, and an empty err leaves standard error unchecked.
    EXPECT_TRUE(r.err.starts_with(c.err)) << name << ": " << r.err;
  }
}

TEST_F(CliTest, MissingConfigIsTheCommandsError) {
  // Nothing has written a configuration into the new home folder, so check fails on the default
  // path, which the message must spell out in full.
  RunResult r = Vellbrim(home_.path(), {"check"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: no configuration file at " + home_.path() +
                       "/vellbrim/config.json; -config names another file\n");
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace vellbrim::e2e
