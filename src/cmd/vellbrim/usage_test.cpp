#include "cmd/vellbrim/usage.h"

#include <sstream>

#include <gtest/gtest.h>

namespace vellbrim::cli {
namespace {

TEST(Usage, DescriptionsStartInOneColumn) {
  std::string text = usageText("1.2.3", "C:\\ProgramData\\vellbrim\\config.json");
  EXPECT_TRUE(text.starts_with(
      "vellbrim 1.2.3 - Windows backup agent for Proxmox Backup Server\n\n"
      "Usage: vellbrim <command> [flags]\n\nSetup:\n"
      "  fingerprint <server[:port]>       show a PBS server's certificate fingerprint\n"));
  EXPECT_NE(text.find("\n  service uninstall | start | stop  manage it\n"), std::string::npos);
  EXPECT_NE(text.find("\n  pack-repack  -job <id> -out <new sibling folder> [-seal-gib N] [-plan]\n"
                      "                                    rebuild an existing pack into a new set "
                      "with different segment\n"
                      "                                    boundaries; reads the old one, never "
                      "replaces or activates it\n"),
            std::string::npos);
  EXPECT_NE(text.find("\nRCT experiments (elevated; history in %ProgramData%\\vellbrim\\rct-probe):\n"),
            std::string::npos);
  EXPECT_TRUE(text.ends_with(
      "\n\nCommon flags:\n  -config <path>   (default C:\\ProgramData\\vellbrim\\config.json)\n"));
}

TEST(Usage, NoCommandWaitsForEnterOnlyWhenAloneOnTheConsole) {
  for (bool alone : {false, true}) {
    std::ostringstream out;
    std::istringstream in("\nrest");
    EXPECT_EQ(noCommand(out, in, alone, "USAGE\n"), 2);
    std::string want = "vellbrim needs a command, e.g. \"vellbrim backup\" or \"vellbrim check\".\n\nUSAGE\n";
    if (alone) want += "\nPress Enter to close...";
    EXPECT_EQ(out.str(), want);
    EXPECT_EQ(in.tellg(), alone ? 1 : 0) << "one line read when prompting";
  }
}

}  // namespace
}  // namespace vellbrim::cli
