/*
 * Runs file jobs through runFileJob and reportFileRun against a seeded host and a fake manager,
 * then checks what each run leaves behind: the history file, the live state, last-run.json, the
 * posted summaries and the log. Some tests go through the real file backup; others put a scripted
 * function into the global fileJobBackup to choose the outcome. Host and manager live for one
 * test, so cases looped inside a test see history and posts add up unless they clear or count
 * them.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/vellbrim/service_filejob.h"
#include "cmd/vellbrim/service_runctx_test.h"
#include "testing/filejob_host/host.h"
#include "testing/support/data.h"

namespace vellbrim::cli {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class FileJobTest : public ManagerCancelTest {
 protected:
  void SetUp() override {
    ManagerCancelTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(seedFileHost(host_, *manager_));
    job_.Name = "Docs";
    job_.Paths = {"C:\\data"};
    job_.Destinations = {"Offsite"};
  }
  void TearDown() override {
    // fileJobBackup is a global, so a script left in it would also run in later tests, and one
    // that captured this fixture would point at a destroyed object.
    fileJobBackup = agent::RunFileBackup;
    ManagerCancelTest::TearDown();
  }

  Error Run(const std::string& cfg_path) {
    return runFileJob(Context::Background(), Context::Background(), cfg_path, job_, log_);
  }
  Error Run() { return Run(host_.ConfigPath()); }

  std::vector<nlohmann::json> Posted() const {
    std::vector<nlohmann::json> out;
    for (const auto& seen : manager_->Requests(managerfake::kReports)) {
      out.push_back(nlohmann::json::parse(seen.body));
    }
    return out;
  }
  nlohmann::json LastRun() const {
    return nlohmann::json::parse(testsupport::ReadText(host_.DataDir() + "/last-run.json"));
  }
  std::vector<live::FileRun> History() const { return loadFileRuns(host_.ConfigPath()); }
  bool Logged(const std::string& text) const {
    return logs_->Text().find(text) != std::string::npos;
  }
  bool Warned(const std::string& msg) const {
    for (const Record& r : logs_->Records()) {
      if (r.level == Level::kWarn && r.message == msg) return true;
    }
    return false;
  }

  // Scripts the file backup: the given results and error, with the
  // completion hook called first when complete is set.
  void Script(std::vector<agent::FileBackupResult> results, Error err, bool complete = true) {
    // Captures by value, since the script runs after Script has returned and its parameters are
    // gone. With complete false the hook stays silent, and the summary can go out only on
    // runFileJob's way out.
    fileJobBackup = [=](const Context&, config::Config, const std::string&,
                        agent::FileBackupRequest req, std::optional<Logger>) {
      if (complete) req.OnBackupComplete({results, Now(), err});
      return agent::FileBackupOutcome{results, err};
    };
  }

  filejobhost::Host host_;
  config::Job job_;
  std::shared_ptr<CaptureHandler> logs_ = std::make_shared<CaptureHandler>();
  Logger log_{logs_};
};

// A result whose sums are easy to foresee, with 100 bytes appended per file and one skipped entry
// per directory: format 2 with 2 files gives 200 bytes.
agent::FileBackupResult Root(std::string path, int format, int64_t files) {
  agent::FileBackupResult r;
  r.Path = std::move(path);
  r.Mode = "full";
  r.Files = files;
  r.Appended = 100 * files;
  r.Skipped = 1;
  r.PackFormat = format;
  return r;
}

TEST_F(FileJobTest, RealRunIsRecordedAndReportedOnce) {
  ASSERT_FALSE(Run()) << logs_->Text();

  std::vector<live::FileRun> runs = History();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].Job, "Docs");
  EXPECT_EQ(runs[0].ID, "docs");
  EXPECT_TRUE(runs[0].OK);
  EXPECT_EQ(runs[0].Files, 2);
  EXPECT_GT(runs[0].Bytes, 5000);
  EXPECT_GT(runs[0].PackFormat, 0);
  EXPECT_EQ(runs[0].Error, "");
  EXPECT_EQ(reporter_->Snapshot().FileRuns->size(), 1u);
  auto vols = reporter_->Snapshot().FileVolumes;
  ASSERT_TRUE(vols && !vols->empty());
  EXPECT_EQ(vols->at(0).Volume, "C:");

  // Both report calls ran (the completion hook and the way out); one post.
  std::vector<nlohmann::json> posted = Posted();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0]["command"], "file-backup");
  EXPECT_EQ(posted[0]["ok"], true);
  EXPECT_EQ(posted[0]["destination"], (nlohmann::json{{"name", "Offsite"}, {"type", "local"}}));
  EXPECT_FALSE(posted[0].contains("chain"));
  EXPECT_EQ(posted[0]["file"]["job"], "Docs");
  EXPECT_EQ(LastRun()["finished_at"], posted[0]["finished_at"]);
  EXPECT_TRUE(Logged("msg=\"file backup result\" path=C:/data mode=full files=2 changed=2")) << logs_->Text();
  EXPECT_TRUE(Logged("msg=\"file run reported\" command=file-backup job=Docs id=docs ok=true "
                     "directories=1"));
}

TEST_F(FileJobTest, RefusalsOfTheBackupFailTheRun) {
  struct Case {
    const char* name;
    std::vector<std::string> paths, targets;
    const char* want;  // part of the error
  };
  const std::vector<Case> cases = {
      {"vanished folder", {"C:\\gone"}, {"Offsite"}, "C:\\gone is not readable"},
      {"two destinations", {"C:\\data"}, {"Offsite", "Other"}, "Other"},
      {"unknown destination", {"C:\\data"}, {"Nowhere"}, "Nowhere"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    job_.Paths = c.paths;
    job_.Destinations = c.targets;
    Error err = Run();
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << err.Message();
    ++n;
    // Nothing is cleared between cases, so after the nth case history and posts each hold n
    // entries, the newest first in the history and last in the posts.
    std::vector<live::FileRun> runs = History();
    ASSERT_EQ(runs.size(), static_cast<size_t>(n));
    EXPECT_FALSE(runs[0].OK);
    EXPECT_EQ(runs[0].Error, err.Message());
    std::vector<nlohmann::json> posted = Posted();
    ASSERT_EQ(posted.size(), static_cast<size_t>(n));
    EXPECT_EQ(posted.back()["ok"], false);
    EXPECT_EQ(posted.back()["error"], err.Message());
  }
}

// Feeds chosen results through the real recording and reporting code. In the first case the
// formats 0, 2, 1 give 2, as 0 names no format and the first one named wins; the files add up to 1
// + 2 + 3 = 6, the bytes to 600 and the skipped entries to 3. In the last case the backup returns
// no error, yet a run without results must still fail.
TEST_F(FileJobTest, ScriptedOutcomes) {
  struct Case {
    const char* name;
    int requested;
    std::vector<agent::FileBackupResult> results;
    bool complete;
    const char* err;
    int64_t format;
    bool warned;
  };
  const std::vector<Case> cases = {
      {"formats 0, 2, 1", 0, {Root("C:\\a", 0, 1), Root("C:\\b", 2, 2), Root("C:\\c", 1, 3)}, true,
       "", 2, false},
      {"requested 2, still 1", 2, {Root("C:\\a", 1, 4)}, true, "", 1, true},
      {"nothing covered", 0, {}, false, "the job covered no readable directory", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case expects a single history record and only its own warnings. log_ is rebuilt because
    // it still holds the old handler; posts stay with the manager, so they are counted before the
    // run.
    fs::remove(fileRunsPath(host_.ConfigPath()));
    logs_ = std::make_shared<CaptureHandler>();
    log_ = Logger(logs_);
    job_.PackFormat = c.requested;
    const size_t posts = Posted().size();
    Script(c.results, Error{}, c.complete);
    Error err = Run();
    EXPECT_EQ(err.Message(), c.err);
    std::vector<live::FileRun> runs = History();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].OK, !err);
    EXPECT_EQ(runs[0].PackFormat, c.format);
    EXPECT_EQ(runs[0].PackFormatRequested, c.requested);
    int64_t files = 0;
    for (const auto& r : c.results) files += r.Files;
    EXPECT_EQ(runs[0].Files, files);
    EXPECT_EQ(runs[0].Skipped, static_cast<int64_t>(c.results.size()));
    EXPECT_EQ(runs[0].Bytes, 100 * files);
    // The text is the same for all cases: job Docs asked for format 2 and got 1. Only the second
    // case may log it.
    const std::string warning = runsummary::PackFormatWarning("Docs", 2, 1);
    EXPECT_EQ(Warned(warning), c.warned) << warning;
    ASSERT_EQ(Posted().size(), posts + 1);
    EXPECT_EQ(Posted().back().value("error", ""), c.err);
  }
}

// The empty name in the target list stands for PBS: with it the summary gives the PBS datastore
// beside the named destination, without it the datastore is empty. The blank Type of store1 is
// reported as local.
TEST_F(FileJobTest, SummaryNamesTheDestinationAndSetsThePBSFlag) {
  config::Config cfg = host_.Config();
  cfg.Targets["store1"] = config::Target{.Type = "", .Root = "E:\\s1", .Keep = 0, .Username = "", .Secret = ""};
  const Clock::time_point t = Now();
  reportFileRun(Context::Background(), host_.ConfigPath(), log_, &cfg, "Docs", "docs", 0,
                {"", "store1"}, t, t, {Root("C:\\a", 1, 1)}, Error{});
  std::vector<nlohmann::json> posted = Posted();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0]["destination"], (nlohmann::json{{"name", "store1"}, {"type", "local"}}));
  EXPECT_EQ(posted[0]["pbs"]["datastore"], "store");

  reportFileRun(Context::Background(), host_.ConfigPath(), log_, &cfg, "Docs", "docs", 0,
                {"store1"}, t, t, {Root("C:\\a", 1, 1)}, Error{});
  EXPECT_EQ(LastRun()["pbs"]["datastore"], "") << LastRun().dump();
}

// Without a configuration there is no manager to post to, so last-run.json is where the failure
// must show.
TEST_F(FileJobTest, MissingConfigurationWritesTheSummaryOnly) {
  const std::string missing = host_.DataDir() + "/missing.json";
  Error err = Run(missing);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("cannot read the config: ")) << err.Message();
  EXPECT_FALSE(fs::exists(fileRunsPath(missing)));
  EXPECT_EQ(LastRun()["error"], err.Message());
  EXPECT_EQ(LastRun()["command"], "file-backup");
  EXPECT_TRUE(Posted().empty());
}

TEST_F(FileJobTest, ManagerCancelIsTheRunsOutcome) {
  fileJobBackup = [this](const Context& ctx, config::Config, const std::string&,
                         agent::FileBackupRequest, std::optional<Logger>) {
    // Cancels from inside the backup, then waits for the cancel to reach ctx; the ten seconds only
    // bound the wait. The error returned afterwards must end up behind the manager's request in
    // the run's error.
    RequestCancel();
    ctx.WaitUntil(Clock::now() + 10s);
    return agent::FileBackupOutcome{{Root("C:\\a", 1, 1)}, Error::New("copy cut")};
  };
  auto [run, stop] = observeRun(Context::Background(), log_);
  // The service context stays live while the run context is cancelled, so the summary can still be
  // posted.
  Error err = runFileJob(run, Context::Background(), host_.ConfigPath(), job_, log_);
  stop();
  EXPECT_EQ(err.Message(), "cancelled at the manager's request; the run stopped at: copy cut");
  EXPECT_TRUE(Logged("msg=\"file job stopped before it finished\" job=Docs"));
  EXPECT_EQ(History().at(0).Error, err.Message());
  EXPECT_EQ(Posted().at(0)["error"], err.Message());
}

}  // namespace
}  // namespace vellbrim::cli
