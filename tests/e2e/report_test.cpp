// report: the fresh or last summary printed, posted to vb-manager-fake, and
// the spool flushed after the post.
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

constexpr const char* kNotConfigured =
    "error: status reporting is not configured: add a \"report\" section with a \"url\" to the "
    "config\n";

// A summary as a run leaves it, with a key the record does not know.
constexpr const char* kLastRun = R"({
  "schema_version": 1,
  "agent_version": "1.0.0",
  "agent_id": "agent-e2e",
  "command": "backup",
  "host": {"name": "hv1", "os": "windows"},
  "pbs": {"server": "pbs.example:8007", "datastore": "store"},
  "started_at": "2025-01-02T10:00:00Z",
  "finished_at": "2025-01-02T10:01:00Z",
  "duration_seconds": 60,
  "ok": false,
  "error": "1 of 1 VM backups failed",
  "vm_count": 1,
  "failed_count": 1,
  "vms": [{"vm": "web01", "backup_id": "web01", "seconds": 1.5, "error": "boom"}],
  "from_a_later_version": true
})";

// vb-manager-fake over plain HTTP; each request it serves is a JSON line.
class HTTPManager : public FakeProcess {
 public:
  HTTPManager() {
    std::vector<std::string> words =
        Launch(VB_MANAGER_FAKE_EXE, {"-http", "-report-token", "e2e-report-token"}, "url=");
    if (!words.empty()) url_ = words[0].substr(4);
  }
  // The next request served.
  nlohmann::json Next() {
    auto line = child_->ReadLine();
    if (!line) {
      ADD_FAILURE() << line.error().Message();
      return {};
    }
    return nlohmann::json::parse(*line);
  }
  const std::string& url() const { return url_; }

 private:
  std::string url_;
};

class ReportCommandTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(vb_); }
  void Configure(const std::string& text) { std::ofstream(vb_ / "config.json") << text; }
  void WriteLastRun(const std::string& text) { std::ofstream(vb_ / "last-run.json") << text; }
  RunResult Report(std::vector<std::string> args) {
    args.insert(args.begin(), "report");
    return Vellbrim(home_.path(), std::move(args));
  }

  TempDir home_;
  const fs::path vb_ = fs::path(home_.path()) / "vellbrim";
  const std::string last_run_ = (vb_ / "last-run.json").string();
};

TEST_F(ReportCommandTest, PrintsWithoutAReportSection) {
  Configure("{}");
  RunResult fresh = Report({"-dry-run"});
  ASSERT_EQ(fresh.code, 0) << fresh.err;
  ASSERT_TRUE(fresh.out.ends_with("}\n")) << fresh.out;
  EXPECT_TRUE(fresh.out.starts_with("{\n  \"schema_version\": 1,")) << fresh.out;
  auto doc = nlohmann::json::parse(fresh.out);
  EXPECT_EQ(doc["command"], "report");
  EXPECT_EQ(doc["ok"], true);
  EXPECT_EQ(doc["started_at"], doc["finished_at"]);

  RunResult send = Report({});
  EXPECT_EQ(send.code, 1);
  EXPECT_EQ(send.err, kNotConfigured);

  RunResult missing = Report({"-last"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "error: no earlier run summary at " + last_run_ + ": run a backup first\n");

  WriteLastRun(R"({"ok": tru)");
  RunResult damaged = Report({"-last", "-dry-run"});
  EXPECT_EQ(damaged.code, 1);
  EXPECT_TRUE(damaged.err.starts_with("error: parse " + last_run_ + ": ")) << damaged.err;

  // The last summary comes back re-encoded: the unknown key is gone.
  WriteLastRun(kLastRun);
  RunResult last = Report({"-last", "-dry-run"});
  ASSERT_EQ(last.code, 0) << last.err;
  auto want = nlohmann::json::parse(kLastRun);
  want.erase("from_a_later_version");
  EXPECT_EQ(nlohmann::json::parse(last.out), want);
  EXPECT_TRUE(last.out.ends_with("}\n"));
}

// The last summary is posted as it was kept, then the spooled report goes
// out with the same token and leaves the spool.
TEST_F(ReportCommandTest, PostsTheLastSummaryAndFlushesTheSpool) {
  HTTPManager manager;
  Configure(R"({"report": {"url": ")" + manager.url() + R"(", "token": "e2e-report-token"}})");
  WriteLastRun(kLastRun);
  fs::create_directories(vb_ / "report-spool");
  std::ofstream(vb_ / "report-spool" / "20250101T000000Z-0000abcd.json") << R"({"spooled":true})";

  RunResult r = Report({"-last"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("msg=\"posting status\" url=" + manager.url() +
                       "/api/v1/agent/reports agent_id=agent-e2e"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("msg=\"spooled reports delivered\" count=1 remaining=0"), std::string::npos)
      << r.err;

  nlohmann::json post = manager.Next();
  EXPECT_EQ(post["route"], "reports");
  // The fake names the token it issued, never writing it.
  EXPECT_EQ(post["headers"]["Authorization"], "Bearer [report token]");
  auto want = nlohmann::json::parse(kLastRun);
  want.erase("from_a_later_version");
  EXPECT_EQ(nlohmann::json::parse(post["body"].get<std::string>()), want);
  nlohmann::json flushed = manager.Next();
  EXPECT_EQ(flushed["body"], R"({"spooled":true})");
  EXPECT_TRUE(fs::is_empty(vb_ / "report-spool"));

  // The command's own log file holds the same records.
  std::vector<fs::path> logs;
  for (const auto& e : fs::directory_iterator(vb_ / "logs")) logs.push_back(e.path());
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(logs[0].filename().string().starts_with("report-"));
}

}  // namespace
}  // namespace vellbrim::e2e
