// The service command of the executable against the service control manager
// and Task Scheduler stand-ins.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/e2e.h"

namespace vellbrim::e2e {
namespace {

class ServiceCliTest : public ::testing::Test {
 protected:
  RunResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), "service");
    return Vellbrim(home_.path(), args, "",
                    {{"VELLBRIM_SERVICE_MANAGER", home_ / "services"},
                     {"VELLBRIM_EVENTLOG", home_ / "eventlog"},
                     {"VELLBRIM_SCHTASKS", VB_SCHTASKS_FAKE_EXE},
                     {"VB_SCHTASKS_LOG", home_ / "schtasks.log"},
                     {"VB_SCHTASKS_EXIT", "0"}});
  }
  TempDir home_;
};

TEST_F(ServiceCliTest, WordsAndExitCodes) {
  const RunResult usage = Run({"help"});
  EXPECT_EQ(usage.code, 0);
  EXPECT_TRUE(usage.out.starts_with("Usage: vellbrim service <command> [-config <path>]\n\n"));
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;  // "*" for the usage text
    std::string err;  // start of standard error
  };
  for (const Case& c : std::vector<Case>{
           {{}, 1, "*", "error: a service command is required\n"},
           {{"bogus"}, 1, "", "error: unknown service command \"bogus\"\n"},
           {{"install", "-nope"}, 2, "", "flag provided but not defined: -nope\nUsage of service install:\n"},
       }) {
    const RunResult r = Run(c.args);
    const std::string name = c.args.empty() ? "" : c.args[0];
    EXPECT_EQ(r.code, c.code) << name << ": " << r.err;
    EXPECT_EQ(r.out, c.out == "*" ? usage.out : c.out) << name;
    EXPECT_TRUE(r.err.starts_with(c.err)) << name << ": " << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(home_ / "services/vellbrim"));
}

TEST_F(ServiceCliTest, InstallStatusStopAndUninstall) {
  const std::string folder = home_ / "my \"odd\" dir";
  std::filesystem::create_directories(folder);
  const std::string cfg = folder + "/config.json";
  const RunResult install = Run({"install", "-config", cfg});
  EXPECT_EQ(install.code, 0) << install.err;
  EXPECT_EQ(install.out,
            "installed service \"vellbrim\"\n  binary: " +
                std::filesystem::canonical(VB_VELLBRIM_EXE).string() + "\n  config: " + cfg +
                "\n  note: the config file does not exist yet; the service will wait for it\n"
                "  warning: the scheduled task \"vellbrim backup\" also exists; remove it to "
                "avoid a second nightly run:\n"
                "           schtasks /Delete /TN \"vellbrim backup\" /F\n");
  EXPECT_EQ(Slurp(home_ / "schtasks.log"), "[\"/Query\",\"/TN\",\"vellbrim backup\"]\n");
  EXPECT_TRUE(std::filesystem::exists(home_ / "eventlog/sources/vellbrim.json"));

  const RunResult again = Run({"install", "-config", cfg});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.err,
            "error: service \"vellbrim\" is already installed; run \"vellbrim service uninstall\" "
            "first\n");

  const RunResult status = Run({"status", "-config", cfg});
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(status.out, "service     : stopped\nconfig      : no configuration file at " + cfg +
                            "; -config names another file\n");

  const RunResult stop = Run({"stop"});
  EXPECT_EQ(stop.code, 1);
  EXPECT_TRUE(stop.err.starts_with("error: stop service: ")) << stop.err;

  const RunResult removed = Run({"uninstall"});
  EXPECT_EQ(removed.code, 0) << removed.err;
  EXPECT_EQ(removed.out, "service \"vellbrim\" removed (config, logs and state are kept)\n");
  EXPECT_FALSE(std::filesystem::exists(home_ / "eventlog/sources/vellbrim.json"));
  for (const char* word : {"uninstall", "start", "stop"}) {
    const RunResult gone = Run({word});
    EXPECT_EQ(gone.code, 1) << word;
    EXPECT_EQ(gone.err, "error: service \"vellbrim\" is not installed\n") << word;
  }
  EXPECT_EQ(Run({"status"}).out.substr(0, 28), "service     : not installed\n");
}

}  // namespace
}  // namespace vellbrim::e2e
