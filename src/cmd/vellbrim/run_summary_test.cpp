/*
 * Tests where the summary file goes, how it is written, and how a summary is posted to the
 * manager. The posting tests run against a fake manager that records its requests, so they compare
 * the tokens and bodies actually sent. In the fixture Start comes first, then Load, which needs
 * the fake's URL and sets the path that Spool() relies on. Log output is captured, because the
 * functions under test return no errors and show failures only there.
 */
#include "cmd/vellbrim/run_summary.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "platform/fileops.h"
#include "testing/manager_fake/trusted.h"
#include "testing/support/machine_key.h"

namespace vellbrim::cli {
namespace {

namespace fs = std::filesystem;
using managerfake::Answer;

// Returns equal content on each call with the same flag, so a test can build the expected JSON
// from a fresh Sample. The failed form carries an error text and is therefore the longer one.
runsummary::Summary Sample(bool ok) {
  runsummary::Summary s;
  s.agent_id = "agent-x";
  s.command = "backup";
  s.ok = ok;
  if (!ok) s.error = "stopped because the service is shutting down; the run stopped at: context canceled";
  return s;
}

TEST(SummaryDirTest, FollowsTheLogDirectoryElseTheConfiguration) {
  auto with = [](std::string log_dir, std::string data_dir) {
    config::Config c;
    c.LogDir = std::move(log_dir);
    c.DataDir = std::move(data_dir);
    return c;
  };
  // The cases follow the order of the fallbacks: log directory, data directory, then the folder of
  // the config path. Windows and POSIX paths are mixed on purpose of coverage, and "D:\\logs"
  // shows that a drive root keeps its separator.
  const struct {
    std::optional<config::Config> cfg;
    std::string config_path, want;
  } cases[] = {
      {with("/srv/vb/logs", "/etc/vb"), "/etc/vb/config.json", "/srv/vb"},
      // A trailing separator makes the log directory its own parent.
      {with("/srv/vb/logs/", "/etc/vb"), "/etc/vb/config.json", "/srv/vb/logs"},
      {with("D:\\logs", ""), "C:\\vb\\config.json", "D:\\"},
      {with("", "C:\\ProgramData\\vb"), "x\\config.json", "C:\\ProgramData\\vb"},
      {with("", ""), "conf/config.json", "conf"},
      {std::nullopt, "config.json", "."},
      {std::nullopt, "C:\\vb\\config.json", "C:\\vb"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(summaryDir(c.cfg ? &*c.cfg : nullptr, c.config_path), c.want) << c.config_path;
  }
}

TEST(WriteSummaryFileTest, RewritesInPlaceIndentedWithoutFinalNewline) {
  testsupport::TempDir dir;
  auto logs = std::make_shared<CaptureHandler>();
  const std::string path = dir / "last-run.json";
  writeSummaryFile(dir.path(), Logger(logs), Sample(false));
  struct stat first {};
  ASSERT_EQ(::stat(path.c_str(), &first), 0);
  // open applies the process umask to the requested 0644: a mask of 077, for example, would leave
  // 0600.
  EXPECT_EQ(first.st_mode & 0777, 0644 & ~platform::FileCreationMask());

  // A shorter summary over a longer one: the same file, truncated.
  writeSummaryFile(dir.path(), Logger(logs), Sample(true));
  struct stat second {};
  ASSERT_EQ(::stat(path.c_str(), &second), 0);
  // An unchanged inode shows the file was rewritten rather than replaced by a rename.
  EXPECT_EQ(second.st_ino, first.st_ino);
  // Equality with the shorter text also proves the truncation: leftover bytes of the longer
  // summary would follow it otherwise.
  EXPECT_EQ(ReadFile(path).value_or(""), Sample(true).JSON(true));
  EXPECT_EQ(ReadFile(path).value_or("x").back(), '}');
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  EXPECT_TRUE(logs->Records().empty());

  // The folder is not created for the caller; the write fails and only a warning tells of it.
  writeSummaryFile(dir / "missing", Logger(logs), Sample(true));
  EXPECT_NE(logs->Text().find("level=WARN msg=\"could not write run summary\" path=" + dir /
                              "missing/last-run.json err="),
            std::string::npos)
      << logs->Text();
}

// Each test gets its own fake manager, config file and log capture. The fake expects "new-token",
// so a test chooses between an accepted and a refused post by the token it passes to Load.
class PostSummaryTest : public testsupport::MachineKeyTest {
 protected:
  void Start(managerfake::Options o = {}) {
    o.report_token = "new-token";
    o.agent_tokens = {"agent-token-1"};
    auto f = managerfake::StartTrusted(fake_env_, dir_ / "manager.pem", std::move(o));
    ASSERT_TRUE(f.has_value()) << f.error().Message();
    fake_ = std::move(*f);
  }

  // A configuration in the temporary folder that reports to the fake with
  // the given token; extra goes into the report section.
  config::Config Load(const std::string& token, const std::string& extra = "") {
    path_ = tmp_.Write("config.json", R"({"report": {"url": ")" + fake_->URL() +
                                          R"(", "token": ")" + token + "\"" + extra +
                                          R"(}, "agent_token": "agent-token-1"})");
    auto cfg = config::LoadConfig(path_);
    EXPECT_TRUE(cfg.has_value()) << cfg.error().Message();
    return cfg.value_or(config::Config{});
  }

  // Each report request as "<token> <body>".
  std::vector<std::string> Reports() {
    std::vector<std::string> out;
    for (const managerfake::Seen& s : fake_->Requests(managerfake::kReports)) {
      // Drops the seven characters of "Bearer " so that only the token remains.
      out.push_back(s.Header("Authorization").substr(7) + " " + s.body);
    }
    return out;
  }

  report::Spool Spool() { return reportSpool(path_, log_); }

  testsupport::EnvOverride fake_env_;
  std::unique_ptr<managerfake::Fake> fake_;
  std::string path_;
  std::shared_ptr<CaptureHandler> logs_ = std::make_shared<CaptureHandler>();
  Logger log_{logs_};
};

// The manager refuses the stored token: one refresh, the new token kept in
// memory and in the file (protected, nothing else changed), and the spool
// flushed with it after the post.
TEST_F(PostSummaryTest, RefusedTokenIsRefreshedKeptAndUsedByTheFlush) {
  Start();
  config::Config cfg = Load("old-token");
  // Save returns an Error, which is true on failure, so ASSERT_FALSE means the report was stored.
  ASSERT_FALSE(Spool().Save(R"({"spooled":1})"));
  // Changed only in memory, to show below that storing the token does not write the rest of cfg to
  // the file.
  cfg.PBS.Datastore = "changed-in-memory";

  const runsummary::Summary s = Sample(true);
  postSummary(Context::Background(), &cfg, log_, path_, false, s);

  // The order matters: the refused post, its repeat with the refreshed token, then the spooled
  // report, also with the new token.
  EXPECT_EQ(Reports(), (std::vector<std::string>{"old-token " + s.JSON(), "new-token " + s.JSON(),
                                                 R"(new-token {"spooled":1})"}));
  ASSERT_EQ(fake_->Requests(managerfake::kConfig).size(), 1u);
  // The refresh authenticates with the agent token, not with the refused report token.
  EXPECT_EQ(fake_->Requests(managerfake::kConfig)[0].Header("Authorization"),
            "Bearer agent-token-1");
  EXPECT_EQ(Spool().Len(), 0);
  EXPECT_EQ(cfg.Report.Token, "new-token");

  const std::string stored = ReadFile(path_).value_or("");
  // The file must not hold the token in plain text; it is stored in a form prefixed "dpapi:", and
  // loading the configuration again gives the plain value back.
  EXPECT_EQ(stored.find("new-token"), std::string::npos) << stored;
  EXPECT_TRUE(nlohmann::json::parse(stored)["report"]["token"].get<std::string>().starts_with(
      "dpapi:"));
  auto reloaded = config::LoadConfig(path_);
  ASSERT_TRUE(reloaded) << reloaded.error().Message();
  EXPECT_EQ(reloaded->Report.Token, "new-token");
  // Still empty on disk, so the in-memory change to the datastore was not saved.
  EXPECT_EQ(reloaded->PBS.Datastore, "");

  EXPECT_NE(logs_->Text().find("msg=\"spooled reports delivered\" count=1 remaining=0\n"),
            std::string::npos)
      << logs_->Text();
}

// The run's own cancellation does not stop its report.
TEST_F(PostSummaryTest, CancelledRunStillReports) {
  Start();
  config::Config cfg = Load("new-token");
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the call, so a send bound directly to ctx would have no time at all.
  cancel(Error{});
  postSummary(ctx, &cfg, log_, path_, false, Sample(false));
  EXPECT_EQ(Reports(), std::vector<std::string>{"new-token " + Sample(false).JSON()});
}

// A post that fails leaves the summary in the spool and flushes nothing.
TEST_F(PostSummaryTest, FailedPostIsSpooledWithoutAFlush) {
  Start();
  // One attempt makes the scripted 503 final, without a retry that the fake could accept.
  config::Config cfg = Load("new-token", R"(, "attempts": 1)");
  ASSERT_FALSE(Spool().Save(R"({"spooled":1})"));
  fake_->Script(managerfake::kReports, Answer{503, R"({"ok":false})"});
  postSummary(Context::Background(), &cfg, log_, path_, false, Sample(true));
  EXPECT_EQ(Reports().size(), 1u);
  // The report saved above plus the one that just failed. The single request shows that the older
  // one was not tried.
  EXPECT_EQ(Spool().Len(), 2);
  EXPECT_NE(logs_->Text().find("level=WARN msg=\"status report not delivered\" err=\"report: not "
                               "delivered, kept for later (spool has 2, after 1 attempt(s))"),
            std::string::npos)
      << logs_->Text();
  EXPECT_EQ(logs_->Text().find("spooled reports"), std::string::npos);
}

TEST_F(PostSummaryTest, NothingIsSentWhenReportingIsOff) {
  Start();
  // One case for each way out before any sending: the skip flag, reporting disabled in the file,
  // and no configuration.
  const struct {
    std::string name, extra;
    bool skip, no_config;
  } cases[] = {
      {"skipped", "", true, false},
      {"disabled", R"(, "enabled": false)", false, false},
      {"no configuration", "", false, true},
  };
  for (const auto& c : cases) {
    config::Config cfg = Load("new-token", c.extra);
    postSummary(Context::Background(), c.no_config ? nullptr : &cfg, log_, path_, c.skip,
                Sample(true));
    // Looks at requests of every kind, so a token refresh would fail the test as well as a post.
    EXPECT_TRUE(fake_->Requests().empty()) << c.name;
  }
  config::Config blank = Load("new-token");
  // A URL of spaces alone counts as no URL, so reporting is off although a token is set.
  blank.Report.URL = "  ";
  postSummary(Context::Background(), &blank, log_, path_, false, Sample(true));
  EXPECT_TRUE(fake_->Requests().empty());
}

}  // namespace
}  // namespace vellbrim::cli
