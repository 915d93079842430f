#include "cmd/vellbrim/usage.h"

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace vellbrim::cli {
namespace {

// The usage text is kept byte for byte: every line, its indent and the
// column where descriptions start.
TEST(Usage, MatchesTheGoldenText) {
  std::ifstream golden(std::string(VB_MAIN_TESTDATA) + "/usage.txt", std::ios::binary);
  ASSERT_TRUE(golden) << "missing testdata/usage.txt";
  std::stringstream want;
  want << golden.rdbuf();
  EXPECT_EQ(usageText("1.2.3", "C:\\ProgramData\\vellbrim\\config.json"), want.str());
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
