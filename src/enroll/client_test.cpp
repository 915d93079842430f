/*
 * Runs the enrolment client against a fake manager and checks both what it sends and how it reads
 * the answers. The fixture starts a fake and a client for each test; the fake records the requests
 * and can be scripted to give a fixed answer. One test walks through registration and the token
 * fetch in order, one goes through odd answers in a table, and one covers certificate checks and
 * requests that must not be sent. The last test needs no manager and looks at the encoders alone.
 */
#include "enroll/client.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/manager_fake/trusted.h"
#include "testing/support/env.h"
#include "testing/support/temp_dir.h"

namespace vellbrim::enroll {
namespace {

using managerfake::Answer;

class EnrollTest : public ::testing::Test {
 protected:
  void SetUp() override {
    managerfake::Options o;
    o.config = R"({"customer":{"code":"c1","name":"Customer"},
                   "pbs":{"server":"pbs.example","datastore":"store"},
                   "schedule":{"times":["01:30"],"catch_up_hours":1.5}})";
    auto f = managerfake::StartTrusted(env_, dir_ / "manager.pem", o);
    ASSERT_TRUE(f.has_value()) << f.error().Message();
    fake_ = std::move(*f);
    // The fake comes first because its URL is needed here. The three extra slashes let each test
    // prove that New strips them.
    auto c = New(fake_->URL() + "///");
    ASSERT_TRUE(c.has_value());
    client_ = std::move(*c);
  }

  // Members are destroyed in reverse order, so the client goes before the fake, and the
  // environment and the directory outlast both.
  testsupport::TempDir dir_;
  testsupport::EnvOverride env_;
  std::unique_ptr<managerfake::Fake> fake_;
  std::optional<Client> client_;
};

TEST_F(EnrollTest, RegisterAndFetchRoundTrip) {
  Request req;
  req.AgentVersion = "1.0";
  req.AgentID = "id-1";
  req.Host.Name = "hv1";
  req.Host.OS = "windows";
  // The wrong token comes first, to show that a refusal reaches the caller as an AuthError with
  // the manager's own text.
  auto wrong = client_->Register(Context::Background(), "not-the-token", req);
  ASSERT_FALSE(wrong.has_value());
  ASSERT_NE(As<AuthError>(wrong.error()), nullptr);
  EXPECT_EQ(wrong.error().Message(),
            "enroll: /api/v1/agent/register rejected the token: invalid enrolment token");

  auto st = client_->Register(Context::Background(), "enroll-token", req);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_FALSE(st->AgentToken.empty());
  EXPECT_TRUE(st->Assigned);
  ASSERT_TRUE(st->Config.has_value());
  EXPECT_EQ(st->Config->Customer.Code, "c1");
  ASSERT_TRUE(st->Config->Schedule.has_value());
  EXPECT_EQ(st->Config->Schedule->Times, std::vector<std::string>{"01:30"});
  EXPECT_EQ(st->Config->Schedule->CatchUpHours, 1.5);

  auto reg = fake_->Requests(managerfake::kRegister);
  ASSERT_EQ(reg.size(), 2u);
  // The first recorded request is the refused one; without it, reg[0] is the registration that
  // succeeded.
  reg.erase(reg.begin());
  EXPECT_EQ(reg[0].target, "/api/v1/agent/register");
  // Compared as text, so the key order counts too. The site and the host fields left empty must
  // not appear.
  EXPECT_EQ(reg[0].body,
            R"({"agent_version":"1.0","agent_id":"id-1","host":{"name":"hv1","os":"windows"}})");
  EXPECT_EQ(reg[0].Header("User-Agent"), "vellbrim-enroll/1");
  EXPECT_EQ(reg[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reg[0].Header("Accept"), "application/json");

  // The blanks around the token must be gone in the result, while the fetch itself uses the agent
  // token from the registration.
  fake_->RotateReportToken("  fresh  ");
  auto token = client_->FetchReportToken(Context::Background(), st->AgentToken);
  ASSERT_TRUE(token.has_value()) << token.error().Message();
  EXPECT_EQ(*token, "fresh");
  const auto fetch = fake_->Requests(managerfake::kConfig);
  // One call to FetchReportToken makes exactly one configuration request.
  ASSERT_EQ(fetch.size(), 1u);
  EXPECT_EQ(fetch[0].target, "/api/v1/agent/config");
  EXPECT_EQ(fetch[0].Header("Content-Type"), "");

  // A token of blanks only counts as none.
  fake_->RotateReportToken(" ");
  EXPECT_TRUE(Is(client_->FetchReportToken(Context::Background(), st->AgentToken).error(),
                 ErrNoReportToken));

  // A refused token is an AuthError with the manager's message.
  auto refused = client_->FetchConfig(Context::Background(), "nope");
  ASSERT_FALSE(refused.has_value());
  const AuthError* auth = As<AuthError>(refused.error());
  ASSERT_NE(auth, nullptr);
  EXPECT_EQ(refused.error().Message(),
            "enroll: /api/v1/agent/config rejected the token: unknown agent token");
}

// Every answer is scripted for the configuration path. The cases tell apart a 401, other error
// statuses with text or JSON, and a 200 whose body is empty, cut short or of the wrong type. The
// last case has an unknown key, a capital in "Status" and a null configuration, all of which must
// be accepted.
TEST_F(EnrollTest, Answers) {
  struct Case {
    const char* name;
    Answer answer;
    std::string err;  // empty: success
  };
  const Case cases[] = {
      {"401 without message",
       {401, "not json", {}},
       "enroll: /api/v1/agent/config rejected the token (HTTP 401)"},
      {"401 empty", {401, "", {}}, "enroll: /api/v1/agent/config rejected the token (HTTP 401)"},
      {"500 text",
       {500, "  database down \n", {}},
       "enroll: /api/v1/agent/config returned HTTP 500: database down"},
      {"500 json",
       {500, R"({"error":"broken"})", {}},
       "enroll: /api/v1/agent/config returned HTTP 500: broken"},
      {"empty 200", {200, "", {}}, "enroll: /api/v1/agent/config returned invalid JSON: "},
      {"cut 200",
       {200, R"({"ok":true,"status":"act)", {}},
       "enroll: /api/v1/agent/config returned invalid JSON: "},
      {"wrong type",
       {200, R"({"assigned":"yes"})", {}},
       "enroll: /api/v1/agent/config returned invalid JSON: "},
      {"wrong nested type",
       {200, R"({"config":{"schedule":{"times":"01:00"}}})", {}},
       "enroll: /api/v1/agent/config returned invalid JSON: "},
      {"unknown keys and case",
       {200, R"({"Status":"active","extra":{"x":1},"config":null})", {}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->Script(managerfake::kConfig, c.answer);
    auto st = client_->FetchConfig(Context::Background(), "t");
    if (c.err.empty()) {
      ASSERT_TRUE(st.has_value()) << st.error().Message();
      EXPECT_EQ(st->AgentStatus, "active");
      EXPECT_FALSE(st->Config.has_value());
    } else {
      ASSERT_FALSE(st.has_value());
      // Only the start is compared, because the JSON error text follows the prefix.
      EXPECT_TRUE(st.error().Message().starts_with(c.err)) << st.error().Message();
    }
  }
  // Every request went to the base with one slash, trailing slashes gone.
  for (const auto& s : fake_->Requests()) EXPECT_EQ(s.target, "/api/v1/agent/config");
}

TEST_F(EnrollTest, AlwaysVerifiesAndNeedsABase) {
  // The environment is changed before New is called, so this client is built without trust in the
  // fake's certificate.
  env_.Set("SSL_CERT_FILE", std::nullopt);
  env_.Set("SSL_CERT_DIR", dir_.path());
  auto untrusted = New(fake_->URL());
  // Building the client does not contact the manager, so the failure shows only at the first
  // fetch.
  ASSERT_TRUE(untrusted.has_value());
  auto st = untrusted->FetchConfig(Context::Background(), "t");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Message().starts_with("enroll: Get \"" + fake_->URL()))
      << st.error().Message();
  // The connection fails before a request is sent, so the bearer token never reaches the server.
  EXPECT_TRUE(fake_->Requests().empty());

  // New takes an empty URL; the request is what fails.
  auto none = New("");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(Is(none->FetchConfig(Context::Background(), "t").error(), ErrNoManager));
  // A token that would split the request is refused unsent.
  EXPECT_FALSE(client_->FetchConfig(Context::Background(), "a\r\nX: y").has_value());
  EXPECT_TRUE(fake_->Requests().empty());
}

TEST(RecordsTest, EmptyOptionalKeysAreLeftOut) {
  Request r;
  r.AgentVersion = "1";
  r.AgentID = "a";
  // Only one host field is set, so "host" must hold that single key.
  r.Host.OSName = "Windows Server";
  EXPECT_EQ(EncodeRequest(r),
            R"({"agent_version":"1","agent_id":"a","host":{"os_name":"Windows Server"}})");
  Config c;
  // The values are times, weekdays, catch-up hours and poll minutes, in declared order. The empty
  // list and the 0 must be left out; comparing parsed JSON ignores key order.
  c.Schedule = Schedule{{"01:00"}, {}, 0.5, 0};
  EXPECT_EQ(nlohmann::json::parse(EncodeConfig(c))["schedule"],
            nlohmann::json::parse(R"({"times":["01:00"],"catch_up_hours":0.5})"));
}

}  // namespace
}  // namespace vellbrim::enroll
