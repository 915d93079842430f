// enroll and config against the fake backup manager over HTTPS.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "local/secret.h"
#include "platform/dataprotect.h"
#include "testing/support/env.h"
#include "tests/e2e/e2e.h"

namespace vellbrim::e2e {
namespace {

namespace fs = std::filesystem;

// Drives the built vellbrim through enrolment against a fake manager process. A test starts the
// fake, writes a config holding the fake's URL, runs commands, then reads back the requests the
// fake printed. Start has to come before Configure, because the URL is known once the fake has
// spoken. The config file is the state that links the commands of a test: one run stores the
// sealed agent token there and the next run finds it. Cmd also collects the output of its runs,
// which ExpectNoSecretShown searches at the end.
constexpr const char* kEnrollToken = "e2e-enroll-token";
constexpr const char* kReportToken = "e2e-report-token";
constexpr const char* kPBSSecret = "e2e-pbs-secret";
// Compared with ends_with, so log lines on standard error may come before it.
constexpr const char* kNoToken =
    "error: not registered and no enrolment token: set VELLBRIM_ENROLL_TOKEN or enroll.token in "
    "the config\n";

// vb-manager-fake on 127.0.0.1 over HTTPS; each request it serves is one
// JSON line on its output.
class ManagerFake : public FakeProcess {
 public:
  explicit ManagerFake(const std::string& pem, std::vector<std::string> extra) {
    // The settings handed out on assignment. Their times differ from the 22:00 that Configure
    // writes, so a test can tell whose schedule is in the config file.
    std::vector<std::string> args = {
        "-pem",
        pem,
        "-enroll-token",
        kEnrollToken,
        "-report-token",
        kReportToken,
        "-config",
        std::string(R"({"customer":{"code":"c1","name":"Customer One"},)") +
            R"("pbs":{"server":"pbs.example:8007","datastore":"store","namespace":"c1",)" +
            R"("auth_id":"agent@pbs!c1","secret":")" + kPBSSecret + R"("},)" +
            R"("report":{"path":"/api/v1/agent/reports"},)" +
            R"("schedule":{"times":["01:30","13:30"],"weekdays":["mon","fri"]}})"};
    args.insert(args.end(), extra.begin(), extra.end());
    // The first line: "url=<base> cert=<pem>".
    std::vector<std::string> words = Launch(VB_MANAGER_FAKE_EXE, std::move(args), "url=");
    // Launch has checked the "url=" that substr(4) cuts off. An empty list means that it has
    // already recorded the failure, and url_ stays empty.
    if (!words.empty()) url_ = words[0].substr(4);
  }

  // The next n requests served, as "route token" with the bearer token.
  std::vector<std::string> Served(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n && child_; i++) {
      // Reading takes the line off the pipe, so a call goes on where the last one stopped: after
      // Served(2), Served(1) gives the third request. On a read error the list comes back short,
      // which is why callers check its size before they index it.
      auto line = child_->ReadLine();
      if (!line) {
        ADD_FAILURE() << line.error().Message();
        break;
      }
      lines_.push_back(*line);
      auto j = nlohmann::json::parse(*line);
      std::string auth = j["headers"].value("Authorization", "");
      // "Bearer " is seven characters long: "Bearer rotated-token" gives "rotated-token". A
      // request without the header gives the route followed by a blank.
      if (auth.starts_with("Bearer ")) auth = auth.substr(7);
      out.push_back(j["route"].get<std::string>() + " " + auth);
    }
    return out;
  }

  const std::string& url() const { return url_; }
  // The output lines read so far.
  const std::vector<std::string>& seen() const { return lines_; }

 private:
  std::string url_;
  std::vector<std::string> lines_;
};

class EnrollCommandsTest : public ::testing::Test {
 protected:
  void Configure(const std::string& extra) {
    // Needs a running fake for its URL. The text in extra lands just before the closing brace, so
    // it must be empty or start with a comma. The stream is a temporary and closes at the end of
    // the statement, so the file is complete before a command reads it.
    fs::create_directories(dir_ / "vellbrim");
    std::ofstream(config_path_) << R"({"report": {"url": ")" << fake_->url()
                                << R"("}, "schedule": {"times": ["22:00"]})" << extra << "}";
  }
  void Start(std::vector<std::string> extra) {
    fake_ = std::make_unique<ManagerFake>(dir_ / "manager.pem", std::move(extra));
  }
  EnvList Env(bool with_token) {
    // The fake's own certificate is the trusted one, so its path must match the one Start passes.
    // The empty proxy variables override those of the calling environment, which could send the
    // requests elsewhere.
    EnvList env = {{"SSL_CERT_FILE", dir_ / "manager.pem"},
                   {"VELLBRIM_MACHINE_KEY", dir_ / "machine.key"},
                   {"https_proxy", ""},
                   {"HTTPS_PROXY", ""}};
    if (with_token) env.emplace_back("VELLBRIM_ENROLL_TOKEN", kEnrollToken);
    return env;
  }
  RunResult Cmd(std::vector<std::string> args, bool with_token) {
    RunResult r = Vellbrim(dir_.path(), std::move(args), "", Env(with_token));
    // Both streams are kept whatever the exit code. Runs started through Background do not pass
    // here, so their output is not searched for secrets.
    seen_.push_back(r.out + r.err);
    return r;
  }
  nlohmann::json Stored() { return nlohmann::json::parse(Slurp(config_path_)); }
  // The agent token the configuration keeps sealed; "" when there is none.
  std::string StoredAgentToken() {
    const std::string sealed = Stored().value("agent_token", "");
    EXPECT_TRUE(sealed.starts_with("dpapi:")) << sealed;
    // EXPECT_TRUE does not leave the function, so this return keeps a value without the prefix
    // away from substr and the decryption.
    if (!sealed.starts_with("dpapi:")) return "";
    // The commands sealed the token under the key file named in Env; this process must use the
    // same file to open it.
    testsupport::EnvOverride key(platform::kMachineKeyEnv, dir_ / "machine.key");
    Result<std::string> opened = local::UnprotectSecret(sealed.substr(6));
    EXPECT_TRUE(opened) << opened.error().Message();
    return opened ? *opened : "";
  }
  // No output holds one of the secrets.
  void ExpectNoSecretShown(std::vector<std::string> secrets) {
    secrets.insert(secrets.end(), {kEnrollToken, kReportToken, kPBSSecret});
    // Covers the commands run up to this call, so it belongs at the end of a test.
    for (const std::string& out : seen_) {
      for (const std::string& s : secrets)
        EXPECT_EQ(out.find(s), std::string::npos) << s << ":\n" << out;
    }
  }

  TempDir dir_;
  // Built from dir_, so dir_ must stay declared above it. As fake_ comes later still, the fake is
  // stopped before dir_ is destroyed.
  const std::string config_path_ = dir_ / "vellbrim/config.json";
  std::unique_ptr<ManagerFake> fake_;
  std::vector<std::string> seen_;
};

TEST_F(EnrollCommandsTest, RegisterWaitForAssignmentAndShowIt) {
  // Two config requests are answered as pending and the third brings the assignment. The first
  // enroll with a token uses up one; the waiting run makes the other two.
  Start({"-assign-after", "2"});
  Configure("");

  // Fails before anything is sent: the first request read from the fake further down is the
  // registration of the next run.
  RunResult none = Cmd({"enroll"}, false);
  EXPECT_EQ(none.code, 1);
  EXPECT_TRUE(none.err.ends_with(kNoToken)) << none.err;

  RunResult reg = Cmd({"enroll"}, true);
  ASSERT_EQ(reg.code, 0) << reg.err;
  std::string id;
  EXPECT_TRUE(RE2::FullMatch(
      reg.out,
      "registered as (.+) \\(pending\\) - waiting to be assigned to a customer in the manager\n",
      &id))
      << reg.out;
  std::vector<std::string> served = fake_->Served(2);
  ASSERT_EQ(served.size(), 2u);
  // The fake names the tokens it knows instead of writing them out.
  EXPECT_EQ(served[0], "register [enrolment token]");
  EXPECT_EQ(served[1], "config [agent token]");
  const std::string agent_token = StoredAgentToken();
  ASSERT_FALSE(agent_token.empty());
  // These are the raw request lines, so bodies and other headers are searched too, not just the
  // route and token that Served returns.
  for (const std::string& out : fake_->seen()) {
    EXPECT_EQ(out.find(agent_token), std::string::npos) << out;
    EXPECT_EQ(out.find(kEnrollToken), std::string::npos) << out;
  }

  // Runs without the enrolment token, so it has to get by with the agent token that the
  // registration stored.
  RunResult wait = Cmd({"enroll", "-wait", "30s"}, false);
  ASSERT_EQ(wait.code, 0) << wait.err;
  EXPECT_EQ(wait.out,
            "assigned to c1\n  server    : pbs.example:8007\n  datastore : store\n"
            "  namespace : c1\n  reports to: " +
                fake_->url() + "/api/v1/agent/reports\n");
  EXPECT_NE(wait.err.find("not assigned yet, checking again in 5s"), std::string::npos);
  EXPECT_EQ(fake_->Served(2), std::vector<std::string>(2, "config [agent token]"));

  nlohmann::json stored = Stored();
  EXPECT_EQ(stored["pbs"]["server"], "pbs.example:8007");
  EXPECT_EQ(stored["customer"], "c1");
  EXPECT_TRUE(stored["pbs"]["secret"].get<std::string>().starts_with("dpapi:"));
  EXPECT_TRUE(stored["report"]["token"].get<std::string>().starts_with("dpapi:"));
  // The manager's times have replaced the 22:00 from Configure.
  EXPECT_EQ(stored["schedule"]["times"], nlohmann::json({"01:30", "13:30"}));
  EXPECT_EQ(stored["schedule"]["weekdays"], nlohmann::json({"mon", "fri"}));
  EXPECT_EQ(stored["schedule"]["source"], "manager");

  RunResult shown = Cmd({"config"}, false);
  ASSERT_EQ(shown.code, 0) << shown.err;
  EXPECT_EQ(shown.out,
            "assigned to c1\n  server    : pbs.example:8007\n  datastore : store\n"
            "  namespace : c1\n  auth id   : agent@pbs!c1\n  reports to: " +
                fake_->url() + "/api/v1/agent/reports\n");
  // Showing the config asks the manager again: one more request arrives.
  EXPECT_EQ(fake_->Served(1), std::vector<std::string>{"config [agent token]"});
  ExpectNoSecretShown({agent_token});
}

TEST_F(EnrollCommandsTest, NoManagerURL) {
  fs::create_directories(dir_ / "vellbrim");
  // No fake is started. The URL is two blanks, which must count as no URL, and the enrolment token
  // is supplied so that the missing token cannot be the reason for the error.
  std::ofstream(config_path_) << R"({"report": {"url": "  "}})";
  for (const char* word : {"enroll", "config"}) {
    RunResult r = Cmd({word}, true);
    EXPECT_EQ(r.code, 1) << word;
    EXPECT_EQ(r.err,
              "error: no manager configured: add a \"report\" section with a \"url\" to the "
              "config\n")
        << word;
  }
}

// The manager URL may carry a password; the summary shows it hidden.
TEST_F(EnrollCommandsTest, ReportsToHidesThePassword) {
  Start({});
  const std::string url = fake_->url();
  const std::string with_password = "https://agent:hunter2@" + url.substr(url.find("://") + 3);
  fs::create_directories(dir_ / "vellbrim");
  std::ofstream(config_path_) << R"({"report": {"url": ")" << with_password << R"("}})";
  for (const char* word : {"enroll", "config"}) {
    RunResult r = Cmd({word}, true);
    ASSERT_EQ(r.code, 0) << word << ": " << r.err;
    EXPECT_NE(r.out.find("  reports to: https://agent:xxxxx@"), std::string::npos) << r.out;
  }
  ExpectNoSecretShown({"hunter2"});
}

TEST_F(EnrollCommandsTest, NotAssignedConfigSaysSo) {
  Start({"-unassigned"});
  Configure("");
  RunResult r = Cmd({"config"}, true);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "not assigned yet (status \"pending\"); the local config is unchanged\n");
  // The 22:00 from Configure is still there.
  EXPECT_EQ(Stored()["schedule"]["times"], nlohmann::json({"22:00"}));
}

TEST_F(EnrollCommandsTest, InterruptEndsTheWait) {
  Start({"-unassigned"});
  Configure("");
  Background run(dir_.path(), {"enroll", "-wait", "1m"}, Env(true));
  // A SIGINT sent before the program blocks it would kill the process by default action, and there
  // would be no exit code 1 to check.
  ASSERT_TRUE(run.WaitForSignalWatch());
  ASSERT_EQ(fake_->Served(2).size(), 2u);  // registered and asked once
  // Polls standard error for up to 5 seconds (500 times 10 ms), so that the signal arrives during
  // the pause between two requests. If the text does not show up, the last check of the test
  // reports it.
  for (int i = 0; i < 500 && Slurp(dir_ / "stderr").find("checking again") == std::string::npos;
       i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  run.Signal(SIGINT);
  RunResult r = run.Wait();
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.ends_with("error: context canceled\n")) << r.err;
  EXPECT_NE(r.err.find("not assigned yet, checking again in 5s"), std::string::npos) << r.err;
}

TEST_F(EnrollCommandsTest, RotatedAgentTokenRegistersOnceMore) {
  // Refuses one config request with 401, so the request after the new registration goes through.
  Start({"-refuse", "config:1:401"});
  Configure(R"(, "agent_token": "rotated-token")");
  RunResult r = Cmd({"config"}, true);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("assigned to c1\n")) << r.out;
  EXPECT_NE(r.err.find("manager rejected our agent token; registering again"), std::string::npos)
      << r.err;
  std::vector<std::string> served = fake_->Served(3);
  ASSERT_EQ(served.size(), 3u);
  // The fake does not know this token, so it prints it as sent instead of a name in brackets.
  EXPECT_EQ(served[0], "config rotated-token");
  EXPECT_EQ(served[1], "register [enrolment token]");
  EXPECT_EQ(served[2], "config [agent token]");
  const std::string agent_token = StoredAgentToken();
  ASSERT_FALSE(agent_token.empty());
  EXPECT_NE(agent_token, "rotated-token");
  ExpectNoSecretShown({"rotated-token", agent_token});
}

TEST_F(EnrollCommandsTest, SecondRefusalIsTheError) {
  // With two refusals the request after the new registration fails as well. The command must then
  // give up instead of registering again and again.
  Start({"-refuse", "config:2:401"});
  Configure(R"(, "agent_token": "rotated-token")");
  RunResult r = Cmd({"enroll"}, true);
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.ends_with("error: manager " + fake_->url() +
                              ": enroll: /api/v1/agent/config rejected the token: refused by the "
                              "fake\n"))
      << r.err;
  EXPECT_EQ(r.out, "");
  ExpectNoSecretShown({"rotated-token"});
}

}  // namespace
}  // namespace vellbrim::e2e
