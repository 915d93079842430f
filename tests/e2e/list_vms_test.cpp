// vellbrim list-vms against the fake PowerShell.
#include <string>

#include <gtest/gtest.h>

#include "tests/e2e/e2e.h"
#include "testing/powershell_fake/fixture.h"

namespace vellbrim::e2e {
namespace {

using nlohmann::json;

// Checks the table list-vms prints by serving it three VMs from a fake PowerShell. The constructor
// installs the ListVMs rule, ListVMs writes the given text as the configuration and runs the
// command, and fake_ counts the calls that reached PowerShell. A test may replace the rule before
// it runs the command.
class ListVMsTest : public ::testing::Test {
 protected:
  ListVMsTest() {
    json vms = json::array();
    const char* rows[][4] = {
        {"web01", "6b1c6a4e-2f0d-4c57-9a43-0e5d8f1a2b3c", "Running", "9.0"},
        {"Web 02 (test)", "0d9e3b8a-6c1f-4e2a-8b7d-5f4c3a2b1e0d", "Off", "10.0"},
        {"db", "9f8e7d6c-5b4a-4392-8172-6a5b4c3d2e1f", "Running", "5.0"},
    };
    for (const auto& r : rows) {
      vms.push_back({{"Name", r[0]}, {"Id", r[1]}, {"State", r[2]},
                     {"Generation", std::string(r[3]) == "5.0" ? 1 : 2}, {"Version", r[3]}});
    }
    fake_.SetRules(json::array({{{"op", "ListVMs"}, {"vars", json::object()}, {"json", vms}}}));
  }

  RunResult ListVMs(const std::string& config) {
    std::string path = home_.Write("config.json", config);
    return Vellbrim(home_.path(), {"list-vms", "-config", path});
  }

  TempDir home_;
  powershellfake::Fixture fake_;
};

TEST_F(ListVMsTest, TableWithSelection) {
  // db matches both lists and exclude wins. web* also takes Web 02 (test), so case is ignored, and
  // its backup id turns each run of spaces and parentheses into one dash, with none at the end.
  RunResult r = ListVMs(R"({"hyperv": {"include": ["web*", "db"], "exclude": ["db"],
                            "backup_id_prefix": "hv1-"}})");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "NAME           STATE    GEN  VERSION  SELECTED  BACKUP-ID\n"
            "web01          Running  2    9.0      true      hv1-web01\n"
            "Web 02 (test)  Off      2    10.0     true      hv1-Web-02-test\n"
            "db             Running  1    5.0      false     hv1-db\n");
  EXPECT_EQ(fake_.Calls().size(), 1u);
}

TEST_F(ListVMsTest, BrokenConfigurationStillPrintsTheTable) {
  RunResult r = ListVMs("{\"hyperv\": ");
  EXPECT_EQ(r.code, 0) << r.err;
  // Without a readable configuration nothing is selected and the backup id stays blank, yet the
  // exit code is 0.
  EXPECT_EQ(r.out,
            "NAME           STATE    GEN  VERSION  SELECTED  BACKUP-ID\n"
            "web01          Running  2    9.0      false     \n"
            "Web 02 (test)  Off      2    10.0     false     \n"
            "db             Running  1    5.0      false     \n");
}

TEST_F(ListVMsTest, Errors) {
  fake_.SetRules(json::array({{{"op", "ListVMs"}, {"throw", "The Hyper-V module is not installed."}}}));
  RunResult r = ListVMs("{}");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with(
      "error: powershell: exit status 1: The Hyper-V module is not installed. @ At line:"))
      << r.err;

  RunResult flags = Vellbrim(home_.path(), {"list-vms", "-bogus"});
  EXPECT_EQ(flags.code, 2);
  // The bad flag ends the command before PowerShell is asked; the one call is from the run above.
  EXPECT_TRUE(fake_.Calls().size() == 1u);
}

}  // namespace
}  // namespace vellbrim::e2e
