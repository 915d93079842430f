/*
 * Drives Send against a fake manager and checks what a caller can observe: the error text, the
 * requests the manager received, the log records and the files in the spool. Refusals and delays
 * are scripted before the call that meets them, and Cfg() supplies settings that each test then
 * bends to its case. Where one test makes several calls, request counts are compared with a count
 * taken beforehand, because the fake's list runs on across calls.
 */
#include "report/send.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "core/files.h"
#include "core/gotext.h"
#include "enroll/client.h"
#include "report/fake_manager_test.h"
#include "report/post.h"
#include "report/spool.h"

namespace vellbrim::report {
namespace {

using managerfake::Answer;
using std::chrono::milliseconds;

const std::string kBody = R"({"schema_version":1,"ok":true})";

Payload Doc(std::string body = kBody) {
  return [body] { return Result<std::string>(body); };
}

// ^[0-9]{8}T[0-9]{6}Z-[0-9a-f]{8}\.json$
bool IsSpoolName(const std::string& n) {
  // A pattern with one letter per character: d takes a decimal digit, h a lower-case hex digit,
  // and anything else itself. The literal parts contain neither d nor h, so they can't be
  // mistaken; the whole is 8+1+6+2+8+5 = 30 characters.
  const std::string shape =
      "dddddddd"
      "T"
      "dddddd"
      "Z-"
      "hhhhhhhh"
      ".json";
  if (n.size() != shape.size()) return false;
  for (size_t i = 0; i < n.size(); ++i) {
    const char c = n[i];
    const bool ok = shape[i] == 'd'   ? c >= '0' && c <= '9'
                    : shape[i] == 'h' ? (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')
                                      : c == shape[i];
    if (!ok) return false;
  }
  return true;
}

// Points into r, so the record must outlive the result; a missing key gives null, and of
// duplicates the first wins.
const Attr* Find(const Record& r, std::string_view key) {
  for (const Attr& a : r.attrs) {
    if (a.key == key) return &a;
  }
  return nullptr;
}

class SendTest : public testing::ManagerTest {
 protected:
  Config Cfg() {
    Config c;
    c.URL = fake_->URL();
    c.Token = fake_->ReportToken();
    c.backoff = milliseconds(100);
    c.SpoolDir = dir_ / "data/report-spool";
    return c;
  }
  // No record may carry a token or a URL's password.
  void ExpectNoSecrets() {
    const std::string text = log_handler_->Text();
    for (const std::string& s :
         {fake_->ReportToken(), std::string("report-token"), std::string("hunter2")}) {
      EXPECT_EQ(text.find(s), std::string::npos) << s << " in " << text;
    }
  }
};

TEST_F(SendTest, TransientFailuresAreRetriedThenSpooled) {
  for (int i = 0; i < 3; ++i) fake_->Script(managerfake::kReports, Answer{503, "busy", {}});
  Config cfg = Cfg();
  cfg.URL = "https://agent:hunter2@" + fake_->URL().substr(8);
  Error err = Send(Context::Background(), cfg, Doc(), log_);
  EXPECT_EQ(err.Message(),
            "report: not delivered, kept for later (spool has 1, after 3 attempt(s)): report: "
            "server returned 503 Service Unavailable: busy");

  const auto posts = fake_->Requests(managerfake::kReports);
  ASSERT_EQ(posts.size(), 3u);
  for (const auto& p : posts) {
    EXPECT_EQ(p.method, "POST");
    EXPECT_EQ(p.body, kBody);
    EXPECT_EQ(p.Header("Content-Type"), "application/json");
    EXPECT_EQ(p.Header("Accept"), "application/json");
    EXPECT_EQ(p.Header("User-Agent"), "vellbrim-report/1");
    EXPECT_EQ(p.Header("Authorization"), "Bearer report-token");
  }
  std::vector<Duration> waits;
  for (const Record& r : log_handler_->Records()) {
    if (r.message != "status report failed, retrying") continue;
    ASSERT_NE(Find(r, "retry_in"), nullptr);
    waits.push_back(*ParseDuration(Find(r, "retry_in")->value.Text()));
  }
  // Three attempts leave two gaps, so two retry records are expected; the last failure logs none.
  ASSERT_EQ(waits, (std::vector<Duration>{milliseconds(100), milliseconds(200)}));
  EXPECT_GE(posts[1].at - posts[0].at, waits[0]);
  EXPECT_GE(posts[2].at - posts[1].at, waits[1]);

  Spool spool{cfg.SpoolDir, 0, {}};
  auto names = spool.list();
  ASSERT_TRUE(names.has_value());
  ASSERT_EQ(names->size(), 1u);
  EXPECT_TRUE(IsSpoolName((*names)[0])) << (*names)[0];
  EXPECT_EQ(*ReadFile(cfg.SpoolDir + "/" + (*names)[0]), kBody);
  struct stat st {};
  ASSERT_EQ(::stat(cfg.SpoolDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ExpectNoSecrets();
  EXPECT_EQ(err.Message().find("hunter2"), std::string::npos);
}

TEST_F(SendTest, RotatedTokenIsRefreshedOnce) {
  auto client = enroll::New(fake_->URL());
  ASSERT_TRUE(client.has_value());
  auto reg = client->Register(Context::Background(), "enroll-token", enroll::Request{});
  ASSERT_TRUE(reg.has_value()) << reg.error().Message();
  const std::string agent_token = reg->AgentToken;

  struct Case {
    const char* name;
    bool stale_refresh;  // the refresh hands back a token the manager no longer holds
  };
  for (const Case& c : {Case{"refresh works", false}, Case{"second refusal", true}}) {
    SCOPED_TRACE(c.name);
    // Cfg() comes before the rotation, so the first post carries a token the manager has just
    // dropped.
    Config cfg = Cfg();
    fake_->RotateReportToken(std::string("rotated-") + (c.stale_refresh ? "b" : "a"));
    const size_t before = fake_->Requests(managerfake::kReports).size();
    int refreshes = 0;
    std::vector<std::string> persisted;
    cfg.RefreshToken = [&](const Context& ctx) -> Result<std::string> {
      ++refreshes;
      auto t = client->FetchReportToken(ctx, agent_token);
      // Rotating again after the fetch makes the token just handed out stale, so the second post
      // is refused as well.
      if (t && c.stale_refresh) fake_->RotateReportToken("rotated-c");
      return t;
    };
    cfg.PersistToken = [&](const std::string& t) {
      persisted.push_back(t);
      return Error();
    };
    Error err = Send(Context::Background(), cfg, Doc(), log_);
    // Two posts in both cases: the refused one and the repost with the fetched token. A second
    // refusal ends the call, since only one refresh is tried and the refusal isn't retried as
    // transient.
    EXPECT_EQ(fake_->Requests(managerfake::kReports).size() - before, 2u);
    EXPECT_EQ(refreshes, 1);
    ASSERT_EQ(persisted.size(), 1u);
    if (!c.stale_refresh) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(persisted[0], "rotated-a");
      const auto records = log_handler_->Records();
      ASSERT_FALSE(records.empty());
      EXPECT_EQ(records.back().message, "status reported");
      // The repost belongs to the same attempt, hence 1 after two posts.
      EXPECT_EQ(Find(records.back(), "attempt")->value.Text(), "1");
    } else {
      // The token is saved although the manager refused it, because Send persists what it fetched
      // on the failure path too.
      EXPECT_EQ(persisted[0], "rotated-b");
      EXPECT_TRUE(err.Message().starts_with("report: not delivered, kept for later"))
          << err.Message();
      EXPECT_TRUE(unauthorized(err));
    }
  }
  const std::string text = log_handler_->Text();
  for (const char* secret : {"rotated-a", "rotated-b", "report-token"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(text.find(agent_token), std::string::npos);
}

TEST_F(SendTest, RefusalIsNotSpooled) {
  fake_->Script(managerfake::kReports, Answer{400, " bad summary \n", {}});
  Config cfg = Cfg();
  Error err = Send(Context::Background(), cfg, Doc(), log_);
  // One "report: " comes from the status error's own text and one from Send's wrap; the blanks
  // around the scripted body are gone.
  EXPECT_EQ(err.Message(), "report: report: server returned 400 Bad Request: bad summary");
  EXPECT_EQ(fake_->Requests(managerfake::kReports).size(), 1u);
  EXPECT_EQ((Spool{cfg.SpoolDir, 0, {}}.Len()), 0);
  const statusError* se = As<statusError>(err);
  ASSERT_NE(se, nullptr);
  EXPECT_FALSE(se->Retryable);
}

TEST_F(SendTest, CancelDuringAnAnswerSpoolsAtOnce) {
  // The answer is held back ten seconds, so the cancel after 100 ms falls inside the post; the
  // three-second limit below shows that Send didn't wait for it.
  fake_->Script(managerfake::kReports, Answer{200, "{}", std::chrono::seconds(10)});
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&cancel] {
    std::this_thread::sleep_for(milliseconds(100));
    cancel({});
  });
  const auto start = std::chrono::steady_clock::now();
  Error err = Send(ctx, Cfg(), Doc(), log_);
  const auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_TRUE(err.Message().starts_with(
      "report: not delivered, kept for later (spool has 1, after 1 attempt(s)): "))
      << err.Message();
  EXPECT_TRUE(Is(err, ErrCanceled));

  // A budget already spent: one attempt, no wait, kept for later.
  auto [past, cancel_past] =
      WithDeadline(Context::Background(), Clock::now() - std::chrono::seconds(1));
  // The count stays the same below: with the deadline passed no request reaches the manager, yet
  // it still counts as attempt 1 and the report joins the one already in the folder.
  const size_t posts = fake_->Requests().size();
  Error late = Send(past, Cfg(), Doc(), log_);
  cancel_past({});
  EXPECT_TRUE(late.Message().starts_with(
      "report: not delivered, kept for later (spool has 2, after 1 attempt(s)): "))
      << late.Message();
  EXPECT_TRUE(Is(late, ErrDeadlineExceeded));
  EXPECT_EQ(fake_->Requests().size(), posts);
}

TEST_F(SendTest, CertificateTrustAndDisabled) {
  env_.Set("SSL_CERT_FILE", std::nullopt);
  env_.Set("SSL_CERT_DIR", dir_.path());  // trusts nothing
  Config cfg = Cfg();
  // Without a folder and with a single attempt, Send returns the plain "report" wrap, with no text
  // about the spool or the attempts before the transport error.
  cfg.SpoolDir.clear();
  cfg.Attempts = 1;
  Error err = Send(Context::Background(), cfg, Doc(), log_);
  EXPECT_TRUE(err.Message().starts_with("report: Post \"" + fake_->URL())) << err.Message();
  cfg.InsecureSkipVerify = true;
  EXPECT_FALSE(Send(Context::Background(), cfg, Doc(), log_));

  // None of the three calls that follow may reach the manager or the spool, though Cfg() gives
  // them a folder: two end at the Active() check and one when the payload fails to encode.
  const size_t posts = fake_->Requests().size();
  Config off = Cfg();
  off.SetEnabled(false);
  EXPECT_TRUE(Is(Send(Context::Background(), off, Doc(), log_), ErrDisabled));
  Config blank = Cfg();
  blank.URL = " ";
  EXPECT_TRUE(Is(Send(Context::Background(), blank, Doc(), log_), ErrDisabled));
  Config bad = Cfg();
  EXPECT_EQ(Send(
                Context::Background(), bad,
                [] { return Result<std::string>(Fail(Error::New("nan"))); }, log_)
                .Message(),
            "report: encode payload: nan");
  EXPECT_EQ(fake_->Requests().size(), posts);
  EXPECT_EQ((Spool{Cfg().SpoolDir, 0, {}}.Len()), 0);
}

}  // namespace
}  // namespace vellbrim::report
