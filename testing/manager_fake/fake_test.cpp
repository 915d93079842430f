/*
 * Drives one fake over plain HTTP through registration, a release download, reports, token
 * rotation and a scripted answer, then checks what it recorded. The steps build on each other: the
 * agent token issued by registration opens the later routes, and the final record counts depend on
 * every report sent before.
 */
#include "testing/manager_fake/fake.h"

#include <gtest/gtest.h>

#include "httpc/client.h"

namespace vellbrim::managerfake {
namespace {

// A transport failure is recorded as a test failure and gives a default response, so callers can
// go on reading status and body. An empty token sends no Authorization header.
httpc::Response Call(const Fake& f, const std::string& method, const std::string& path,
                     const std::string& token, std::optional<std::string> body = std::nullopt) {
  auto c = httpc::NewClient({});
  httpc::Request r;
  r.method = method;
  r.url = f.URL() + path;
  r.max_body = 1 << 20;
  r.body = std::move(body);
  if (!token.empty()) r.headers = {{"Authorization", "Bearer " + token}};
  auto res = c->Do(Context::Background(), r);
  EXPECT_TRUE(res.has_value()) << res.error().Message();
  return res ? *res : httpc::Response{};
}

TEST(FakeTest, RoutesTokensAndRecords) {
  Options o;
  o.http = true;
  o.reports_path = "/in";
  auto f = Fake::Start(o);
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  Fake& fake = **f;
  EXPECT_TRUE(fake.URL().starts_with("http://127.0.0.1:"));

  EXPECT_EQ(Call(fake, "POST", "/api/v1/agent/register", "wrong", "{}").status, 401);
  const auto reg = Call(fake, "POST", "/api/v1/agent/register", "enroll-token", "{}");
  ASSERT_EQ(reg.status, 200);
  // The refused registration issued nothing, so the one token present belongs to the second call.
  ASSERT_EQ(fake.AgentTokens().size(), 1u);
  const std::string agent = fake.AgentTokens()[0];
  EXPECT_NE(reg.body.find(agent), std::string::npos);

  // The explicit length is needed because the data starts with a zero byte, at which a plain C
  // string would end.
  fake.AddRelease("/releases/v2.exe", std::string("\0\1binary", 8));
  EXPECT_EQ(Call(fake, "GET", "/releases/v2.exe", "report-token").status, 401);
  const auto rel = Call(fake, "GET", "/releases/v2.exe", agent);
  EXPECT_EQ(rel.status, 200);
  EXPECT_EQ(rel.body, std::string("\0\1binary", 8));

  EXPECT_EQ(Call(fake, "POST", "/in", "report-token", "{}").status, 200);
  fake.RotateReportToken("next");
  EXPECT_EQ(Call(fake, "POST", "/in", "report-token", "{}").status, 401);
  const auto cfg = Call(fake, "GET", "/api/v1/agent/config", agent);
  EXPECT_NE(cfg.body.find(R"("token":"next")"), std::string::npos) << cfg.body;

  fake.Script(kReports, Answer{503, "later", std::chrono::milliseconds(50)});
  const auto scripted = Call(fake, "POST", "/in", "next", "{\"a\":1}");
  EXPECT_EQ(scripted.status, 503);
  EXPECT_EQ(scripted.body, "later");
  EXPECT_EQ(Call(fake, "POST", "/in", "next", "{}").status, 200);  // the script is used up

  const auto reports = fake.Requests(kReports);
  // Refused and scripted requests are recorded too: 200, 401, 503 and 200 make four, with the
  // scripted one at index 2.
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports[2].body, "{\"a\":1}");
  EXPECT_EQ(reports[2].Header("authorization"), "Bearer next");
  EXPECT_GT(reports[2].client_port, 0);
  EXPECT_EQ(Call(fake, "GET", "/nowhere", "").status, 404);
  EXPECT_EQ(fake.Requests().back().route, "");
}

}  // namespace
}  // namespace vellbrim::managerfake
