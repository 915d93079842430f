// install-task with the scheduler tool's stand-in: the arguments it gets,
// its output passed through, and the refusals that never start it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/e2e/e2e.h"

namespace vellbrim::e2e {
namespace {

namespace fs = std::filesystem;

// Runs the real install-task command with VELLBRIM_SCHTASKS pointing at a fake tool, then checks
// both the command's exit code and output and the argument lists the tool recorded. A test calls
// Run, the fake logs what it got to log_, and Calls reads that log back; with no log the tool was
// not started. The constructor puts a default configuration in place first, so a test that passes
// no -config gets past loading it.
class InstallTaskTest : public ::testing::Test {
 protected:
  // The task's configuration must load: the default one is there.
  InstallTaskTest() {
    fs::create_directories(home_ / "vellbrim");
    home_.Write("vellbrim/config.json", "{}");
  }

  RunResult Run(std::vector<std::string> args, const EnvList& extra = {}) {
    EnvList env = {{"VELLBRIM_SCHTASKS", VB_SCHTASKS_FAKE_EXE}, {"VB_SCHTASKS_LOG", log_}};
    // Entries from extra go after the defaults, which lets a test name VELLBRIM_SCHTASKS a second
    // time; the missing-tool check depends on the later entry taking effect.
    env.insert(env.end(), extra.begin(), extra.end());
    args.insert(args.begin(), "install-task");
    return Vellbrim(home_.path(), args, "", env);
  }

  // The argument lists of every call the tool got.
  std::vector<std::vector<std::string>> Calls() {
    std::vector<std::vector<std::string>> out;
    if (!fs::exists(log_)) return out;
    std::istringstream in(Slurp(log_));
    // Each line is one JSON array of strings. A newline inside an argument is escaped in JSON, so
    // it cannot split a record.
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  // Must stay declared before log_, whose initializer builds its path from this folder.
  TempDir home_;
  const std::string log_ = home_ / "schtasks.log";
};

TEST_F(InstallTaskTest, CreatesTheDailyTask) {
  const std::string volumes = home_.Write(
      "volumes.json", nlohmann::json::array({{{"volume", "C:"}, {"path", home_.path()}}}).dump());
  fs::create_directories(home_ / "ProgramData/vellbrim");
  home_.Write("ProgramData/vellbrim/config.json", "{}");
  const RunResult r = Run({"-at", "7:30", "-config", "C:\\ProgramData\\vellbrim\\config.json"},
                          {{"VB_SCHTASKS_STDOUT", "SUCCESS: The scheduled task was created.\nline 2\n"},
                           {"VB_SCHTASKS_STDERR", "WARNING: one\n"},
                           {"VELLBRIM_VOLUMES", volumes}});
  EXPECT_EQ(r.code, 0) << r.err;
  // The tool's stderr line appears between its two stdout lines: both streams reach the command's
  // stdout, and its own stderr stays empty.
  EXPECT_EQ(r.out, "SUCCESS: The scheduled task was created.\nWARNING: one\nline 2\n");
  EXPECT_EQ(r.err, "");
  const std::string exe = fs::canonical(VB_VELLBRIM_EXE).string();
  const std::vector<std::vector<std::string>> calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  // The /TR value is one argument with the program and the configuration path each in quotes; the
  // backslashes of that path arrive doubled. The time is handed on as typed, 7:30 and not 07:30.
  EXPECT_EQ(calls[0], (std::vector<std::string>{
                          "/Create", "/F", "/TN", "vellbrim backup", "/TR",
                          "\"" + exe + "\" backup -config \"C:\\\\ProgramData\\\\vellbrim\\\\config.json\"",
                          "/SC", "DAILY", "/ST", "7:30", "/RU", "SYSTEM", "/RL", "HIGHEST"}));
}

TEST_F(InstallTaskTest, NameReachesTheToolAsOneArgument) {
  // Quotes, an ampersand, a semicolon and a newline could each split or change the name if it
  // passed through a shell command line.
  const std::string name = "nightly \"vb\" & echo x; rm -rf /\nsecond line";
  const RunResult r = Run({"-at", "22:00", "-name", name});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  const std::vector<std::vector<std::string>> calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  // Checked before indexing: 3 is the value after /TN and 5 the one after /TR.
  ASSERT_EQ(calls[0].size(), 14u);
  EXPECT_EQ(calls[0][3], name);
  // The default configuration path, under ProgramData.
  EXPECT_TRUE(calls[0][5].ends_with(" backup -config \"" + home_.path() + "/vellbrim/config.json\""))
      << calls[0][5];
}

// The task starts in another folder: a -config that is not absolute is
// completed against the command's folder (D:\work through the volume map)
// as Windows completes a path.
TEST_F(InstallTaskTest, RelativeConfigBecomesAbsolute) {
  const std::string volumes = home_.Write(
      "volumes.json", nlohmann::json::array({{{"volume", "D:"}, {"path", home_.path()}},
                                             {{"volume", "E:"}, {"path", home_ / "e"}}})
                          .dump());
  for (const char* dir : {"work/rel", "e/rel"}) fs::create_directories(home_ / dir);
  for (const char* file : {"work/rel/cfg.json", "e/rel/cfg.json"}) home_.Write(file, "{}");
  // From D:\work, a plain relative path and D:rel both start in D:\work, \work\rel takes only the
  // drive, and E:rel starts at the root of E: because the command's folder is on another drive.
  const struct {
    std::string given, task;
  } cases[] = {
      {"rel\\cfg.json", "D:\\\\work\\\\rel\\\\cfg.json"},
      {"\\work\\rel\\cfg.json", "D:\\\\work\\\\rel\\\\cfg.json"},
      {"D:rel\\cfg.json", "D:\\\\work\\\\rel\\\\cfg.json"},
      {"E:rel\\cfg.json", "E:\\\\rel\\\\cfg.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    // Built by hand instead of through Run, since the result depends on the working folder, set in
    // opts.dir.
    platform::ProcessOptions opts;
    opts.program = VB_VELLBRIM_EXE;
    opts.args = {"install-task", "-at", "22:00", "-config", c.given};
    opts.env = {{"ProgramData", home_.path()},
                {"VELLBRIM_SCHTASKS", VB_SCHTASKS_FAKE_EXE},
                {"VB_SCHTASKS_LOG", log_},
                {"VELLBRIM_VOLUMES", volumes}};
    opts.dir = home_ / "work";
    opts.timeout = std::chrono::minutes(1);
    const RunResult r = RunToEnd(opts);
    ASSERT_EQ(r.code, 0) << r.err;
    const std::vector<std::vector<std::string>> calls = Calls();
    ASSERT_FALSE(calls.empty());
    ASSERT_EQ(calls.back().size(), 14u);
    EXPECT_TRUE(calls.back()[5].ends_with(" backup -config \"" + c.task + "\"")) << calls.back()[5];
  }
}

TEST_F(InstallTaskTest, ToolFailureAfterItsOutput) {
  const RunResult r = Run({"-at", "07:30"}, {{"VB_SCHTASKS_STDERR", "ERROR: Access is denied.\n"},
                                             {"VB_SCHTASKS_EXIT", "1"}});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "ERROR: Access is denied.\n");
  EXPECT_EQ(r.err, "error: exit status 1\n");

  const RunResult missing = Run({"-at", "07:30"}, {{"VELLBRIM_SCHTASKS", home_ / "no-such-tool"}});
  EXPECT_EQ(missing.code, 1);
  EXPECT_TRUE(missing.err.starts_with("error: ")) << missing.err;
  EXPECT_NE(missing.err.find("; VELLBRIM_SCHTASKS names the Task Scheduler program to run)\n"),
            std::string::npos)
      << missing.err;
  // The single call is from the first run; the second had no program to start.
  EXPECT_EQ(Calls().size(), 1u);
}

TEST_F(InstallTaskTest, BadTimesNeverStartTheTool) {
  const std::string needs =
      "error: install-task needs -at HH:MM, e.g. -at 22:00: a nightly backup has to be asked for, "
      "not assumed\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // A missing and an empty -at get the same advice. The hour may have one digit but the minute may
  // not, spaces are not trimmed, and non-ASCII characters are refused and quoted back byte for
  // byte.
  const Case cases[] = {
      {{}, needs},
      {{"-at", ""}, needs},
      {{"-at", "24:00"}, "error: bad -at \"24:00\"\n"},
      {{"-at", "22:0"}, "error: bad -at \"22:0\"\n"},
      {{"-at", "7:30 "}, "error: bad -at \"7:30 \"\n"},
      {{"-at", " 7:30"}, "error: bad -at \" 7:30\"\n"},
      {{"-at", "7.30"}, "error: bad -at \"7.30\"\n"},
      {{"-at", "\xd9\xa0\xd9\xa7:\xd9\xa3\xd9\xa0"}, "error: bad -at \"\xd9\xa0\xd9\xa7:\xd9\xa3\xd9\xa0\"\n"},
  };
  for (const Case& c : cases) {
    const RunResult r = Run(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_TRUE(Calls().empty());
}

}  // namespace
}  // namespace vellbrim::e2e
