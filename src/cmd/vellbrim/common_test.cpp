/*
 * Checks how a command's record is filled from its flags, its configuration file and, for
 * enrolment, a fake backup manager. CommonTest swaps consoleLog for a capturing writer and writes
 * small config files into a temporary folder, then compares the captured text with the per-run log
 * files. LoadEnrolledTest does the same around loadEnrolled and looks at which PBS server the
 * client ends up with. Both fixtures replace the global consoleLog before a logger is built, since
 * loadConfig picks it up at that moment, and put it back afterwards.
 */
#include "cmd/vellbrim/common.h"
#include "cmd/vellbrim/live_reporter.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/files.h"
#include "testing/manager_fake/trusted.h"
#include "testing/support/machine_key.h"
#include "testing/support/temp_dir.h"

namespace vellbrim::cli {
namespace {

namespace fs = std::filesystem;

class CommonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_console_ = consoleLog;
    console_ = std::make_shared<CaptureWriter>();
    consoleLog = console_;
  }
  void TearDown() override { consoleLog = saved_console_; }

  // The text in more is pasted in just before the closing brace, so it has to begin with a comma,
  // as in , "workers": 1000. A second call in the same test overwrites the first file.
  std::string WriteConfig(const std::string& log_dir, const std::string& more = "") {
    std::string path = tmp_ / "config.json";
    std::ofstream(path) << R"({"pbs": {"server": "127.0.0.1:1", "datastore": "store",)"
                        << R"( "auth_id": "u@pbs!t", "secret": "s"}, "log_dir": ")" << log_dir
                        << "\"" << more << "}";
    return path;
  }

  std::vector<std::string> LogFiles(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code passed in, a folder that does not exist gives an empty list instead of
    // an exception.
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().string());
    return out;
  }

  testsupport::TempDir tmp_;
  std::ostringstream flag_output_;
  std::shared_ptr<CaptureWriter> console_;
  std::shared_ptr<LogWriter> saved_console_;
};

TEST_F(CommonTest, RecordsGoToTheConsoleAndThePerRunFile) {
  std::string logs = tmp_ / "logs";
  std::string cfg = WriteConfig(logs);
  auto c = newCommon("image-backup");
  auto client = c->load({"-config", cfg}, true);
  ASSERT_TRUE(client) << client.error().Message();
  EXPECT_EQ(client->cfg().Datastore, "store");
  c->log.Info("done", {{"chunks", 3}});
  // The text handler is built with level Info, so this record must show up in neither place.
  c->log.Debug("dropped");
  c->close();

  auto files = LogFiles(logs);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(fs::path(files[0]).filename().string().starts_with("image-backup-"));
  auto text = ReadFile(files[0]);
  ASSERT_TRUE(text);
  // Whole texts can be compared, time stamps included, because each record is formatted once and
  // then written to both.
  EXPECT_EQ(*text, console_->Text());
  EXPECT_NE(text->find(" level=INFO msg=done chunks=3\n"), std::string::npos) << *text;
  EXPECT_EQ(text->find("dropped"), std::string::npos);
}

// Only a logger built while a reporter is set feeds its tail.
TEST_F(CommonTest, LoggersBuiltWhileALiveReporterRunsReachItsTail) {
  std::string cfg = WriteConfig(tmp_ / "logs");
  auto r = live::New("cli");
  auto before = newCommon("backup");
  ASSERT_FALSE(before->loadConfig({"-config", cfg}, false));
  // The first record was loaded while no reporter was set and the second while r was. Clearing the
  // reporter again before anything is logged shows that the choice is made when the logger is
  // built, not when a record is written.
  liveReporter.store(r);
  auto during = newCommon("backup");
  ASSERT_FALSE(during->loadConfig({"-config", cfg}, false));
  liveReporter.store(nullptr);
  before->log.Info("before");
  during->log.Info("during", {{"vm", "web"}});
  auto [lines, dropped] = r->LogTail();
  // Only "during" may arrive here. A count of two would mean that the older logger had found the
  // reporter after all.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Msg, "during");
  EXPECT_EQ(lines[0].Attrs.at("vm"), "web");
  EXPECT_NE(console_->Text().find("msg=during vm=web"), std::string::npos);
}

TEST_F(CommonTest, LoadWarningsAreLogged) {
  std::string logs = tmp_ / "logs";
  auto c = newCommon("check");
  // 1000 workers are above the limit, so the load succeeds with 64 and leaves one warning to log.
  ASSERT_FALSE(c->loadConfig({"-config", WriteConfig(logs, R"(, "workers": 1000)")}, true));
  c->close();
  EXPECT_EQ(c->cfg->Workers, 64);
  const std::string want =
      "level=WARN msg=\"workers is 1000, above the limit of 64; 64 are used\" config=" +
      (tmp_ / "config.json") + "\n";
  EXPECT_NE(console_->Text().find(want), std::string::npos) << console_->Text();
  auto files = LogFiles(logs);
  ASSERT_EQ(files.size(), 1u);
  // The warning is logged after the file writer has been joined in, so the file has to match the
  // console here too.
  EXPECT_EQ(ReadFile(files[0]).value_or(""), console_->Text());
}

TEST_F(CommonTest, WithoutLogFileOrWithAnUnusableFolderOnlyTheConsoleLogs) {
  std::string blocker = tmp_ / "not-a-folder";
  std::ofstream(blocker) << "x";
  // The first case has a usable folder but asks for no file. The second asks for one below a
  // regular file, where no folder can be made. Both loads must succeed.
  for (auto [log_dir, with_file] : {std::pair{tmp_ / "logs", false}, {blocker + "/logs", true}}) {
    auto c = newCommon("check");
    ASSERT_FALSE(c->loadConfig({"-config", WriteConfig(log_dir)}, with_file));
    c->log.Warn("still logged");
    EXPECT_EQ(c->logFile, nullptr);
    // Holds in the first case because the log folder is not created unless a file is asked for.
    EXPECT_FALSE(fs::exists(tmp_ / "logs"));
  }
  EXPECT_NE(console_->Text().find("level=WARN msg=\"still logged\""), std::string::npos);
}

TEST_F(CommonTest, UnreadableConfigIsReturnedUnchanged) {
  auto c = newCommon("check");
  auto client = c->load({"-config", tmp_ / "missing.json"}, true);
  ASSERT_FALSE(client);
  // The loader passes the error of the configuration read on as it is, so callers can still test
  // for ErrNotExist.
  EXPECT_TRUE(Is(client.error(), ErrNotExist)) << client.error().Message();
  EXPECT_FALSE(c->cfg.has_value());
}

TEST_F(CommonTest, MissingPBSSettingsFailAfterTheLogsWereOpened) {
  std::string path = tmp_ / "config.json";
  // This configuration has a log folder but no pbs section, so loadConfig succeeds and only the
  // client that follows it is refused.
  std::ofstream(path) << R"({"log_dir": ")" << (tmp_ / "logs") << "\"}";
  auto c = newCommon("image-backup");
  auto client = c->load({"-config", path}, true);
  ASSERT_FALSE(client);
  EXPECT_TRUE(client.error().Message().starts_with(
      "pbs: server, datastore, auth_id and secret are required (missing: pbs.server, "))
      << client.error().Message();
  // The log file is there although load failed, which is what lets logFailure write the reason
  // into it.
  EXPECT_EQ(LogFiles(tmp_ / "logs").size(), 1u);
}

TEST_F(CommonTest, FlagErrorsComeBackWithTheirExitCode) {
  struct Case {
    Args args;
    int code;
  };
  // The last case gives -config without its value, which is a flag error like an unknown flag and
  // not an empty path.
  for (const Case& c : std::vector<Case>{{{"-h"}, 0}, {{"-help"}, 0}, {{"-nope"}, 2}, {{"-config"}, 2}}) {
    auto cmd = newCommon("check");
    // Collects the usage text of all four cases, to be searched after the loop.
    cmd->fs.SetOutput(flag_output_);
    Error err = cmd->loadConfig(c.args, false);
    const CommandExit* exit = As<CommandExit>(err);
    ASSERT_NE(exit, nullptr) << c.args[0] << ": " << err.Message();
    EXPECT_EQ(exit->code, c.code) << c.args[0];
    // Parsing comes before the configuration is read, so nothing may have been loaded.
    EXPECT_FALSE(cmd->cfg.has_value());
  }
  EXPECT_NE(flag_output_.str().find("Usage of check:\n  -config string\n"), std::string::npos)
      << flag_output_.str();
}

// loadEnrolled against the fake manager, or an address where nothing
// listens.
class LoadEnrolledTest : public testsupport::MachineKeyTest {
 protected:
  void SetUp() override {
    // The base fixture is set up first and torn down last, so the console writer is swapped only
    // while the base's set-up is in place.
    MachineKeyTest::SetUp();
    SetEnv(config::kEnrollTokenEnv, "enroll-token");
    saved_console_ = consoleLog;
    consoleLog = console_;
  }
  void TearDown() override {
    consoleLog = saved_console_;
    MachineKeyTest::TearDown();
  }

  // Has to run before a test asks fake_ for its URL. With assigned false the manager registers the
  // host but reports it as pending.
  void Start(bool assigned) {
    managerfake::Options o;
    o.assigned = assigned;
    o.config = R"({"pbs": {"server": "pbs.example:8007", "datastore": "store",)"
               R"( "auth_id": "agent@pbs!c1", "secret": "s"}})";
    auto f = managerfake::StartTrusted(fake_env_, dir_ / "manager.pem", o);
    ASSERT_TRUE(f.has_value()) << f.error().Message();
    fake_ = std::move(*f);
  }

  // The pbs argument is raw JSON. Passing {} leaves the PBS settings unset, so a server can then
  // come only from the manager.
  std::string Config(const std::string& url, const std::string& pbs) {
    return tmp_.Write("config.json", R"({"report": {"url": ")" + url + R"("}, "pbs": )" + pbs +
                                         R"(, "log_dir": ")" + (dir_ / "logs").string() + "\"}");
  }

  static constexpr const char* kLocalPBS =
      R"({"server": "local:8007", "datastore": "ds", "auth_id": "u@pbs!t", "secret": "s"})";

  testsupport::EnvOverride fake_env_;
  std::unique_ptr<managerfake::Fake> fake_;
  std::shared_ptr<CaptureWriter> console_ = std::make_shared<CaptureWriter>();
  std::shared_ptr<LogWriter> saved_console_;
};

TEST_F(LoadEnrolledTest, RegistersAndTakesTheManagersConfiguration) {
  Start(true);
  auto c = newCommon("backup");
  auto client = c->loadEnrolled(Context::Background(), {"-config", Config(fake_->URL(), "{}")}, false);
  ASSERT_TRUE(client) << client.error().Message();
  // The local pbs section was empty, so this address proves that the client was built from the
  // settings taken over during enrolment.
  EXPECT_EQ(client->cfg().Server, "pbs.example:8007");
  EXPECT_EQ(fake_->Requests(managerfake::kRegister).size(), 1u);
  EXPECT_FALSE(c->cfg->AgentToken.empty());
}

TEST_F(LoadEnrolledTest, NotAssignedGoesOnWithTheLocalConfiguration) {
  Start(false);
  auto c = newCommon("backup");
  auto client =
      c->loadEnrolled(Context::Background(), {"-config", Config(fake_->URL(), kLocalPBS)}, false);
  ASSERT_TRUE(client) << client.error().Message();
  // The fake's own configuration names another server, so this shows that an unassigned host keeps
  // its local one.
  EXPECT_EQ(client->cfg().Server, "local:8007");
  EXPECT_NE(console_->Text().find("level=WARN msg=\"registered but not assigned to a customer yet; "
                                  "using the local config\" status=pending\n"),
            std::string::npos)
      << console_->Text();
}

// Nothing listens at the manager's address: a warning while a PBS server is
// configured, the command's error without one.
TEST_F(LoadEnrolledTest, UnreachableManager) {
  const std::string nowhere = "https://127.0.0.1:1";
  auto c = newCommon("backup");
  auto client =
      c->loadEnrolled(Context::Background(), {"-config", Config(nowhere, kLocalPBS)}, false);
  ASSERT_TRUE(client) << client.error().Message();
  EXPECT_NE(console_->Text().find("level=WARN msg=\"could not refresh configuration from the "
                                  "manager; using the local config\" err="),
            std::string::npos)
      << console_->Text();

  // The same unreachable manager with no local PBS server: there is nothing to fall back on, so
  // the warning becomes an error.
  auto bare = newCommon("backup");
  auto none = bare->loadEnrolled(Context::Background(), {"-config", Config(nowhere, "{}")}, false);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Message().starts_with(
      "not configured and could not reach the manager: "))
      << none.error().Message();
}

// Without report.url the manager is not asked at all, and a missing PBS
// setting is the PBS client's error.
TEST_F(LoadEnrolledTest, NoManagerURLMakesNoRequest) {
  Start(true);
  auto c = newCommon("backup");
  // The URL is two blanks, which loadEnrolled trims to nothing. The manager is running, so the
  // empty request list below shows that it was not asked.
  auto client = c->loadEnrolled(Context::Background(), {"-config", Config("  ", "{}")}, false);
  ASSERT_FALSE(client);
  EXPECT_TRUE(client.error().Message().starts_with("pbs: server, datastore, auth_id and secret"))
      << client.error().Message();
  EXPECT_TRUE(fake_->Requests().empty());
}

TEST(Multi, KeepsEveryValueInOrder) {
  FlagSet fs("backup");
  multi vms;
  fs.Var(&vms, "vm", "VM name");
  // Uses both spellings, "-vm a" and "-vm=b", and repeats a value to show that duplicates stay.
  ASSERT_FALSE(fs.Parse({"-vm", "a", "-vm=b", "-vm", "a"}));
  EXPECT_EQ(vms.values, (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(vms.String(), "[a b a]");
  // With no values the text is the same as ZeroString gives.
  EXPECT_EQ(multi().String(), "[]");
}

}  // namespace
}  // namespace vellbrim::cli
