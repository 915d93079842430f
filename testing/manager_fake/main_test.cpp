/*
 * Runs the vb-manager-fake executable as a child process and talks to it with curl, so its
 * arguments, printed lines, replies and exit code are checked from outside. Each test takes the
 * URL from the first output line, posts to it, reads the JSON line printed for that request, then
 * sends SIGTERM and expects exit code 0. VB_TEST_BINARY_DIR must name the directory above
 * testing/manager_fake.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "testing/support/child.h"
#include "testing/support/temp_dir.h"

namespace vellbrim::managerfake {
namespace {

using testsupport::Child;
using testsupport::ChildOptions;

// The executable serves a report post from an outside client, prints it, and
// ends on SIGTERM.
TEST(ManagerFakeMainTest, ServesPrintsAndStops) {
  const char* bin_dir = std::getenv("VB_TEST_BINARY_DIR");
  ASSERT_NE(bin_dir, nullptr);
  testsupport::TempDir dir;
  const std::string pem = dir / "manager.pem";
  ChildOptions o;
  o.program = std::string(bin_dir) + "/testing/manager_fake/vb-manager-fake";
  o.args = {"-pem", pem, "-report-token", "t-1", "-refuse", "config:1:503"};
  o.pipe_stdout = true;
  auto fake = Child::Start(o);
  ASSERT_TRUE(fake.has_value()) << fake.error().Message();
  auto first = (*fake)->ReadLine();
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  ASSERT_TRUE(first->starts_with("url=https://127.0.0.1:")) << *first;
  EXPECT_TRUE(first->ends_with(" cert=" + pem)) << *first;
  const std::string url = first->substr(4, first->find(' ') - 4);

  ChildOptions curl;
  curl.program = "/usr/bin/curl";
  // The -o option keeps the reply body out of standard output, so the file "code" holds the status
  // alone; -d makes the request a POST.
  curl.args = {"-s", "-o",           dir / "body",
               "-w", "%{http_code}", "--cacert",
               pem,  "-H",           "Authorization: Bearer t-1",
               "-d", "{}",           url + "/api/v1/agent/reports"};
  curl.stdout_file = dir / "code";
  auto c = Child::Start(curl);
  ASSERT_TRUE(c.has_value());
  auto st = (*c)->Wait(std::chrono::seconds(20));
  ASSERT_TRUE(st.has_value());
  // Exit code 127 is taken to mean that curl could not be run, which skips the test instead of
  // failing it.
  if (st->code == 127) GTEST_SKIP() << "curl is not installed";
  EXPECT_EQ(st->code, 0);
  EXPECT_EQ(testsupport::ReadText(dir / "code"), "200");

  auto line = (*fake)->ReadLine();
  ASSERT_TRUE(line.has_value());
  const nlohmann::json j = nlohmann::json::parse(*line);
  EXPECT_EQ(j["route"], "reports");
  EXPECT_EQ(j["method"], "POST");
  EXPECT_EQ(j["body"], "{}");
  // The report token is named, never written.
  EXPECT_EQ(j["headers"]["Authorization"], "Bearer [report token]");
  // The whole line is searched, so the token would be noticed in any field, not just in the
  // header.
  EXPECT_EQ(line->find("t-1"), std::string::npos) << *line;

  (*fake)->Signal(SIGTERM);
  auto end = (*fake)->Wait(std::chrono::seconds(10));
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->code, 0);
}

// Outbox lines on standard input ride on the live replies, with the interval
// set by -live-interval.
TEST(ManagerFakeMainTest, LiveOutboxFromStandardInput) {
  const char* bin_dir = std::getenv("VB_TEST_BINARY_DIR");
  ASSERT_NE(bin_dir, nullptr);
  testsupport::TempDir dir;
  const std::string pem = dir / "manager.pem";
  dir.Write("outbox", R"({"command": {"id": 7, "action": "backup"}})" "\n" R"({"cancel": true})" "\n");
  ChildOptions o;
  o.program = "/bin/sh";
  // The words after the script become $0, $1 and $2, so the paths need no quoting inside it. With
  // exec the fake replaces the shell, so the later SIGTERM and exit code are the fake's own.
  o.args = {"-c", "exec \"$0\" -pem \"$1\" -agent-token a-1 -live-interval 2.5 < \"$2\"",
            std::string(bin_dir) + "/testing/manager_fake/vb-manager-fake", pem, dir / "outbox"};
  o.pipe_stdout = true;
  auto fake = Child::Start(o);
  ASSERT_TRUE(fake.has_value()) << fake.error().Message();
  auto first = (*fake)->ReadLine();
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  const std::string url = first->substr(4, first->find(' ') - 4);

  nlohmann::json reply;
  // The number of posts before the outbox shows up is not fixed, hence up to 50 tries. The checks
  // after the loop read the last reply alone, so it must carry the command and the cancel
  // together.
  for (int i = 0; i < 50 && !reply.contains("cancel"); i++) {
    ChildOptions curl;
    curl.program = "/usr/bin/curl";
    curl.args = {"-s", "--cacert", pem, "-H", "Authorization: Bearer a-1", "-d", "{}",
                 url + "/api/v1/agent/live"};
    curl.stdout_file = dir / "reply";
    auto c = Child::Start(curl);
    ASSERT_TRUE(c.has_value());
    auto st = (*c)->Wait(std::chrono::seconds(20));
    ASSERT_TRUE(st.has_value());
    if (st->code == 127) GTEST_SKIP() << "curl is not installed";
    reply = nlohmann::json::parse(testsupport::ReadText(dir / "reply"));
    // Reading one line per post keeps each printed line paired with its request.
    auto line = (*fake)->ReadLine();
    ASSERT_TRUE(line.has_value());
    const nlohmann::json seen = nlohmann::json::parse(*line);
    EXPECT_EQ(seen["route"], "live");
    // An agent token is named, never written out.
    EXPECT_EQ(seen["headers"]["Authorization"], "Bearer [agent token]");
  }
  EXPECT_EQ(reply["interval_seconds"], 2.5);
  EXPECT_EQ(reply["command"]["id"], 7);
  EXPECT_EQ(reply["cancel"], true);

  (*fake)->Signal(SIGTERM);
  auto end = (*fake)->Wait(std::chrono::seconds(10));
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->code, 0);
}

}  // namespace
}  // namespace vellbrim::managerfake
