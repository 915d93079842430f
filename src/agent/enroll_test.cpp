/*
 * Runs EnsureEnrolled against a fake manager and checks the result, the requests sent, the log and
 * the configuration file. In the fixture tests Start comes first, because Load writes the fake's
 * URL into the file; Enroll then works on the loaded cfg and the same file. Scripted answers
 * replace the fake's usual replies where a test needs a failure. The last test needs no manager
 * and calls applyRemoteConfig directly.
 */
#include "agent/enroll.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "agent/identity.h"
#include "testing/manager_fake/trusted.h"
#include "testing/support/crash.h"
#include "testing/support/machine_key.h"

namespace vellbrim::agent {
namespace {

using managerfake::Answer;

// The empty report.url serves to show that an empty value clears nothing. There is no report token
// in here, so the "report-token" expected later is supplied by the fake.
constexpr const char* kAssignedConfig = R"({
  "customer": {"code": "c1", "name": "Customer One"},
  "pbs": {"server": "pbs.example:8007", "datastore": "store", "namespace": "c1/hv",
          "auth_id": "agent@pbs!c1", "secret": "pbs-secret-123"},
  "report": {"url": "", "path": "/api/v1/agent/reports"},
  "schedule": {"times": ["01:30"], "weekdays": ["mon"], "catch_up_hours": 2}})";

managerfake::Options Opts(std::string config, bool assigned = true) {
  managerfake::Options o;
  o.config = std::move(config);
  o.assigned = assigned;
  return o;
}

class EnsureEnrolledTest : public testsupport::MachineKeyTest {
 protected:
  void SetUp() override {
    MachineKeyTest::SetUp();
    // The fake accepts this token; tests that need a refusal or a missing token change the
    // variable before they call Enroll.
    SetEnv(config::kEnrollTokenEnv, "enroll-token");
  }

  void Start(managerfake::Options o) {
    auto f = managerfake::StartTrusted(fake_env_, dir_ / "manager.pem", std::move(o));
    ASSERT_TRUE(f.has_value()) << f.error().Message();
    fake_ = std::move(*f);
  }

  // Writes a configuration naming the fake and loads it.
  config::Config Load(const std::string& extra = "") {
    // extra is spliced in as text after the report object, so it must begin with a comma. The URL
    // is written with a trailing slash, which the tests expect to find unchanged.
    path_ = tmp_.Write("config.json",
                       R"({"report": {"url": ")" + fake_->URL() + R"(/"})" + extra + "}");
    auto cfg = config::LoadConfig(path_);
    EXPECT_TRUE(cfg.has_value()) << cfg.error().Message();
    return cfg.value_or(config::Config{});
  }

  EnrollResult Enroll(config::Config& cfg) {
    return EnsureEnrolled(Context::Background(), cfg, path_, log_);
  }

  // Parses the raw file and bypasses the loader, so a secret shows up in its stored form, with the
  // "dpapi:" prefix, and not decoded.
  nlohmann::json Stored() { return nlohmann::json::parse(testsupport::ReadText(path_)); }

  testsupport::EnvOverride fake_env_;
  std::unique_ptr<managerfake::Fake> fake_;
  std::string path_;
  std::shared_ptr<CaptureHandler> logs_ = std::make_shared<CaptureHandler>();
  Logger log_{logs_};
};

TEST_F(EnsureEnrolledTest, RegistersAppliesAndStoresSecretsProtected) {
  Start(Opts(kAssignedConfig));
  config::Config cfg = Load(R"(, "enroll": {"token": "stored-token"})");
  EnrollResult r = Enroll(cfg);
  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_TRUE(r.status);
  EXPECT_TRUE(r.status->Registered);
  EXPECT_TRUE(r.status->Assigned);
  EXPECT_EQ(r.status->Status, "assigned");
  EXPECT_EQ(r.status->Customer, "c1");

  // The environment's enrolment token wins over the stored one.
  auto reg = fake_->Requests(managerfake::kRegister);
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg[0].Header("Authorization"), "Bearer enroll-token");
  auto body = nlohmann::json::parse(reg[0].body);
  EXPECT_EQ(body["agent_version"], "0.2.0-dev");
  EXPECT_EQ(body["agent_id"], AgentID());
  EXPECT_EQ(body["host"]["os"], "windows");

  // The loader gives the secrets back in plain form, which shows that they were stored and can be
  // read again.
  auto loaded = config::LoadConfig(path_);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->AgentToken, fake_->AgentTokens().at(0));
  EXPECT_EQ(loaded->PBS.Server, "pbs.example:8007");
  EXPECT_EQ(loaded->PBS.Secret, "pbs-secret-123");
  EXPECT_EQ(loaded->Report.Token, "report-token");
  EXPECT_EQ(loaded->Customer, "c1");
  EXPECT_EQ(loaded->Schedule.Source, "manager");
  EXPECT_EQ(loaded->Schedule.Weekdays, std::vector<std::string>{"mon"});
  EXPECT_EQ(loaded->Report.URL, fake_->URL() + "/");  // an empty remote value clears nothing

  // The same secrets must be absent from the raw file and from the log, and so must the enrolment
  // token taken from the environment.
  const std::string file = testsupport::ReadText(path_);
  const std::string logs = logs_->Text();
  for (const std::string& secret : {fake_->AgentTokens().at(0), std::string("pbs-secret-123"),
                                    std::string("report-token"), std::string("enroll-token")}) {
    EXPECT_EQ(file.find(secret), std::string::npos) << secret;
    EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(logs.find("registering with the backup manager"), std::string::npos);
  EXPECT_NE(logs.find("registered with the manager"), std::string::npos);

  // The next exchange uses the stored token and changes nothing.
  r = Enroll(cfg);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_FALSE(r.status->Registered);
  EXPECT_TRUE(r.status->Assigned);
  EXPECT_EQ(fake_->Requests(managerfake::kRegister).size(), 1u);
  EXPECT_EQ(testsupport::ReadText(path_), file);
}

// Registration alone is enough to save the token. A pending agent has no configuration yet, but
// with the token stored its next run can go straight to the fetch.
TEST_F(EnsureEnrolledTest, RegisteredButNotAssignedKeepsTheToken) {
  Start(Opts("", false));
  config::Config cfg = Load();
  EnrollResult r = Enroll(cfg);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_TRUE(r.status->Registered);
  EXPECT_FALSE(r.status->Assigned);
  EXPECT_EQ(r.status->Status, "pending");
  EXPECT_EQ(r.status->Customer, "");
  EXPECT_TRUE(Stored()["agent_token"].get<std::string>().starts_with("dpapi:"));
}

TEST_F(EnsureEnrolledTest, NoManagerNoEnrolmentToken) {
  Start(Opts(""));
  config::Config blank;
  blank.Report.URL = "  ";
  // The path need not exist, because a blank URL returns before the file is touched.
  EnrollResult none = EnsureEnrolled(Context::Background(), blank, dir_ / "absent.json", log_);
  EXPECT_FALSE(none.status);
  EXPECT_FALSE(none.err);

  SetEnv(config::kEnrollTokenEnv, std::nullopt);
  config::Config cfg = Load();
  EnrollResult r = Enroll(cfg);
  // The status is present although nothing was reached; that tells a failed exchange from one
  // without a manager.
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.err.Message(),
            "not registered and no enrolment token: set VELLBRIM_ENROLL_TOKEN or enroll.token in "
            "the config");
  // The missing token is found before a request is made.
  EXPECT_TRUE(fake_->Requests().empty());
}

TEST_F(EnsureEnrolledTest, RefusedAgentTokenRegistersOnce) {
  Start(Opts(kAssignedConfig));
  config::Config cfg = Load(R"(, "agent_token": "rotated-away")");
  EnrollResult r = Enroll(cfg);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_TRUE(r.status->Registered);
  EXPECT_TRUE(r.status->Assigned);
  // One fetch with the refused token and one with the new token, with a single registration in
  // between.
  EXPECT_EQ(fake_->Requests(managerfake::kRegister).size(), 1u);
  EXPECT_EQ(fake_->Requests(managerfake::kConfig).size(), 2u);
  EXPECT_NE(logs_->Text().find("manager rejected our agent token; registering again"),
            std::string::npos);
  EXPECT_EQ(logs_->Text().find("rotated-away"), std::string::npos);

  // The new token refused too: that refusal ends the exchange, and the file
  // holds the newer token.
  const std::string first = cfg.AgentToken;
  // Two refusals are needed: the first meets the stored token and causes a registration, the
  // second meets the token just issued.
  fake_->Script(managerfake::kConfig, Answer{401, R"({"ok":false,"error":"no"})"});
  fake_->Script(managerfake::kConfig, Answer{401, R"({"ok":false,"error":"no"})"});
  r = Enroll(cfg);
  ASSERT_NE(As<enroll::AuthError>(r.err), nullptr) << r.err.Message();
  EXPECT_EQ(fake_->Requests(managerfake::kRegister).size(), 2u);
  EXPECT_NE(cfg.AgentToken, first);
  EXPECT_EQ(config::LoadConfig(path_)->AgentToken, cfg.AgentToken);
}

TEST_F(EnsureEnrolledTest, FailedReRegistrationKeepsTheFileToken) {
  Start(Opts(""));
  config::Config cfg = Load(R"(, "agent_token": "old-token")");
  const std::string before = testsupport::ReadText(path_);
  SetEnv(config::kEnrollTokenEnv, "wrong-token");
  EnrollResult r = Enroll(cfg);
  ASSERT_NE(As<enroll::AuthError>(r.err), nullptr) << r.err.Message();
  // The refused token is gone from memory, but the file is written after a successful registration
  // alone, so "old-token" is still there for the next run.
  EXPECT_EQ(cfg.AgentToken, "");
  EXPECT_EQ(testsupport::ReadText(path_), before);
}

TEST_F(EnsureEnrolledTest, BadRepliesNameTheManagerAndChangeNothing) {
  Start(Opts(kAssignedConfig));
  struct Case {
    const char* name;
    Answer answer;
    const char* want;
  };
  // None of these answers is an authentication error; one that led to a new registration would
  // change the token in the file. Status 200 can fail too: "assigned":"yes" has the wrong type,
  // and the message has to name the field.
  const Case cases[] = {
      {"not JSON", {200, "<html>gateway</html>"}, "returned invalid JSON"},
      {"cut off", {200, R"({"ok":true,"assigned":true,"config":{"pbs":)"}, "returned invalid JSON"},
      {"wrong types", {200, R"({"ok":true,"assigned":"yes"})"}, "assigned"},
      {"too large",
       {200, R"({"ok":true,"detail":")" + std::string(70000, 'x') + R"("})"},
       "returned invalid JSON"},
      {"server error", {500, R"({"ok":false,"error":"database down"})"}, "HTTP 500: database down"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A stored token skips registration, so the scripted answer goes to the first fetch.
    config::Config cfg = Load(R"(, "agent_token": "t", "user": "x")");
    const std::string before = testsupport::ReadText(path_);
    fake_->Script(managerfake::kConfig, c.answer);
    EnrollResult r = Enroll(cfg);
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err.Message().find("manager " + fake_->URL()), std::string::npos)
        << r.err.Message();
    EXPECT_NE(r.err.Message().find(c.want), std::string::npos) << r.err.Message();
    EXPECT_EQ(testsupport::ReadText(path_), before);
  }
}

TEST_F(EnsureEnrolledTest, UnparsableScheduleKeepsTheLocalOneWithAWarning) {
  Start(Opts(R"({"customer": {"code": "c2"}, "pbs": {"server": "pbs2"},
                "schedule": {"times": ["25:99"]}})"));
  config::Config cfg = Load(R"(, "schedule": {"times": ["03:00"]})");
  // 25:99 is not a time of day, so the schedule is refused while the server and customer of the
  // same reply are applied.
  EnrollResult r = Enroll(cfg);
  ASSERT_FALSE(r.err) << r.err.Message();
  auto loaded = config::LoadConfig(path_);
  EXPECT_EQ(loaded->PBS.Server, "pbs2");
  EXPECT_EQ(loaded->Customer, "c2");
  EXPECT_EQ(loaded->Schedule.Times, std::vector<std::string>{"03:00"});
  EXPECT_EQ(loaded->Schedule.Source, "");
  EXPECT_NE(logs_->Text().find("ignoring the manager's schedule"), std::string::npos);
}

// A value the loader refuses would lock every later command out of the
// file, enrol and config included, so the manager could never mend it.
TEST_F(EnsureEnrolledTest, ValuesTheLoaderRefusesAreLeftOutAndTheFileStillLoads) {
  struct Case {
    const char* name;
    std::string pbs;     // the manager's "pbs" object
    std::string report;  // the manager's "report" object
    std::string refused_key;
    std::string server;  // pbs.server as saved
  };
  // Each case pairs one bad value with a good datastore, which must still arrive. Port 101447 is
  // above 65535, the highest there is. In the last case the server is good and gets saved, while
  // the ftp address is refused, because the manager is asked over http or https.
  const Case cases[] = {
      {"server as a URL", R"({"server": "https://pbs2:8007", "datastore": "ds2"})", "{}",
       "pbs.server", "pbs1:8007"},
      {"port out of range", R"({"server": "pbs2:101447", "datastore": "ds2"})", "{}",
       "pbs.server", "pbs1:8007"},
      {"server with a blank", R"({"server": "pbs 2", "datastore": "ds2"})", "{}",
       "pbs.server", "pbs1:8007"},
      {"manager URL not http", R"({"server": "pbs2", "datastore": "ds2"})",
       R"({"url": "ftp://manager.example/"})", "report.url", "pbs2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case also sends an unparsable schedule, so two refusals meet in one reply. Start
    // replaces the fake of the case before, and Load then writes the new URL.
    Start(Opts(R"({"customer": {"code": "c2"}, "pbs": )" + c.pbs + R"(, "report": )" + c.report +
               R"(, "schedule": {"times": ["25:99"]}})"));
    config::Config cfg = Load(R"(, "pbs": {"server": "pbs1:8007"})");
    const std::string url = cfg.Report.URL;
    EnrollResult r = Enroll(cfg);
    ASSERT_FALSE(r.err) << r.err.Message();
    auto loaded = config::LoadConfig(path_);
    ASSERT_TRUE(loaded) << loaded.error().Message();
    EXPECT_EQ(loaded->PBS.Datastore, "ds2");
    EXPECT_EQ(loaded->Customer, "c2");
    EXPECT_EQ(loaded->Report.URL, url);
    EXPECT_EQ(loaded->PBS.Server, c.server);
    EXPECT_NE(logs_->Text().find("ignoring the manager's " + c.refused_key), std::string::npos);
    EXPECT_NE(logs_->Text().find("ignoring the manager's schedule"), std::string::npos);
  }
}

TEST_F(EnsureEnrolledTest, SaveFailureIsReturnedAndTheFileKept) {
  Start(Opts(kAssignedConfig));
  config::Config cfg = Load();
  const std::string before = testsupport::ReadText(path_);
  // Set up after Load, so the write that fails is the one that saves the new token.
  testsupport::FailAt fail("WriteFileAtomic/write", EROFS);
  EnrollResult r = Enroll(cfg);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err.Message().starts_with("save the agent token: write ")) << r.err.Message();
  EXPECT_EQ(testsupport::ReadText(path_), before);
}

TEST_F(EnsureEnrolledTest, SaveFailureAfterAssignmentNamesWhatWasSaved) {
  Start(Opts(kAssignedConfig));
  config::Config cfg = Load();
  ASSERT_FALSE(Enroll(cfg).err);
  const std::string before = testsupport::ReadText(path_);
  // Changing cfg alone makes the manager's server count as new. Without this, applyRemoteConfig
  // would report no change and the save that has to fail would not take place. The stored token is
  // accepted, so the failing save is that of the configuration and not of a registration.
  cfg.PBS.Server = "changed-locally";
  testsupport::FailAt fail("WriteFileAtomic/write", EROFS);
  EnrollResult r = Enroll(cfg);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err.Message().starts_with("save the manager's configuration: write "))
      << r.err.Message();
  EXPECT_EQ(testsupport::ReadText(path_), before);
}

TEST(ApplyRemoteConfig, ValuesAndSchedule) {
  config::Config base;
  base.PBS.Server = "old";
  base.PBS.Fingerprint = "fp";
  base.Customer = "c0";
  // Together with the source and weekday below, this equals what the "same schedule" case sends,
  // so that case counts as unchanged.
  base.Schedule.Times = std::vector<std::string>{"01:00"};
  base.Schedule.Source = "manager";
  base.Schedule.Weekdays = {"mon"};

  // std::nullopt leaves the schedule out, while an empty list sends a schedule without times. The
  // weekday goes with the times to match base, and the two zeros match its defaults.
  auto remote = [](std::optional<std::vector<std::string>> times, std::string server = "",
                   std::string customer = "") {
    enroll::Config c;
    if (times)
      c.Schedule = enroll::Schedule{
          *times, times->empty() ? std::vector<std::string>{} : std::vector<std::string>{"mon"}, 0,
          0};
    c.PBS.Server = std::move(server);
    c.Customer.Code = std::move(customer);
    return c;
  };
  const std::vector<std::string> bad = {"7pm"};
  struct Case {
    const char* name;
    enroll::Config remote;
    bool with_jobs;
    bool changed;
    std::vector<std::string> times;
    std::string source;
  };
  // The third case sends a schedule equal to base, yet the local job makes it differ, so it is
  // replaced. In the fifth the schedule is refused, but the server "new" still makes the result
  // true.
  const Case cases[] = {
      {"nothing sent", remote(std::nullopt), false, false, {"01:00"}, "manager"},
      {"same schedule", remote({{"01:00"}}), false, false, {"01:00"}, "manager"},
      {"local jobs replaced", remote({{"01:00"}}), true, true, {"01:00"}, "manager"},
      {"no times empties it", remote({{}}), false, true, {}, "manager"},
      {"bad schedule left out", remote(bad, "new"), false, true, {"01:00"}, "manager"},
      {"same customer", remote(std::nullopt, "", "c0"), false, false, {"01:00"}, "manager"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg = base;
    if (c.with_jobs) cfg.Schedule.Jobs.emplace_back().Name = "j";
    std::vector<RefusedValue> refused;
    EXPECT_EQ(applyRemoteConfig(cfg, c.remote, &refused), c.changed);
    EXPECT_EQ(cfg.Schedule.Times.value_or(std::vector<std::string>{}), c.times);
    EXPECT_EQ(cfg.Schedule.Source, c.source);
    // A refusal is expected for the "7pm" schedule alone.
    EXPECT_EQ(!refused.empty(), c.remote.Schedule.has_value() && c.remote.Schedule->Times == bad);
    // Replacing the schedule drops the local job, because the manager's has none.
    EXPECT_EQ(cfg.Schedule.Jobs.size(), c.with_jobs && !c.changed ? 1u : 0u);
    EXPECT_EQ(cfg.PBS.Server, c.remote.PBS.Server.empty() ? "old" : c.remote.PBS.Server);
    // The manager's values include no fingerprint, so the local one must outlast each case.
    EXPECT_EQ(cfg.PBS.Fingerprint, "fp");
    EXPECT_EQ(cfg.Customer, "c0");
  }
}

}  // namespace
}  // namespace vellbrim::agent
