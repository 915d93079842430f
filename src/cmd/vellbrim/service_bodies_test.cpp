/*
 * Runs the service's command and schedule bodies and checks what a run leaves behind: the result
 * queued for the manager, the log lines and the event log entries, and for file and PBS runs also
 * folders, snapshots and posted summaries. BodyTest holds the shared surroundings, and the
 * fixtures derived from it add scripted chain stages, a file job host, or a fake PBS server with a
 * fake PowerShell. Table tests call Fresh before each case, so counts such as one pending result
 * or one event belong to that case alone. The stage and file backup hooks are globals, so the
 * fixtures that replace them restore them in TearDown.
 */
#include "cmd/vellbrim/service_bodies.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/jobid.h"
#include "cmd/vellbrim/service_chain.h"
#include "cmd/vellbrim/service_dates.h"
#include "cmd/vellbrim/service_filejob.h"
#include "cmd/vellbrim/service_runctx_test.h"
#include "core/json_read.h"
#include "core/text.h"
#include "platform/eventlog.h"
#include "platform/volumes.h"
#include "testing/filejob_host/host.h"
#include "testing/pbs_fake/fake.h"
#include "testing/powershell_fake/fixture.h"
#include "testing/support/data.h"
#include "testing/support/fake_pbs.h"
#include "update/marker.h"
#include "vdisk/disk.h"

namespace vellbrim::cli {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// Expected twice for one run: as the text of a result that is still OK, and as the message of a
// warning in the log.
constexpr char kLate[] = "cancel requested after the upload finished; the backup completed";

// One event as the stand-in wrote it.
struct Event {
  // Holds the Windows event type: 4 is information, 2 a warning and 1 an error. The tables below
  // pair these with finished, cancelled or stopped, and failed runs.
  int type;
  std::string text;
  bool operator==(const Event&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in Event's namespace; a
// failed comparison then shows type and text instead of raw bytes.
void PrintTo(const Event& e, std::ostream* os) { *os << e.type << ": " << e.text; }

// A body's surroundings: the live reporter linked to a fake manager, the
// event log in the test's folder and a log that keeps its records.
class BodyTest : public ManagerCancelTest {
 protected:
  // The environment variable has to be set before the source is registered, because Events reads
  // the log back from this test's folder and nowhere else.
  void SetUp() override {
    ManagerCancelTest::SetUp();
    SetEnv(platform::kEventLogEnv, (dir_ / "eventlog").string());
    auto src = platform::RegisterEventSource("vellbrim");
    ASSERT_TRUE(src.has_value());
    ev_.eventLog = *src;
  }

  // Reads one JSON document per line and keeps its type and first string. A log that was not
  // written yet gives an empty list, since the stream fails to open and the loop never starts; a
  // line that does not parse is skipped.
  std::vector<Event> Events() const {
    std::vector<Event> out;
    std::ifstream in(dir_ / "eventlog/Application.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto doc = ParseJson(line);
      if (doc) out.push_back({(*doc)["type"].get<int>(), (*doc)["strings"][0].get<std::string>()});
    }
    return out;
  }
  void ClearEvents() const { fs::remove(dir_ / "eventlog/Application.jsonl"); }

  // The one result the body handed over.
  std::optional<cmdresults::Result> TakeResult() {
    // A wrong count is recorded as a failure but does not end the test. Callers compare the
    // optional itself with a Result, so an empty one simply compares unequal.
    EXPECT_EQ(reporter_->PendingResults(), 1);
    return reporter_->ResultHead();
  }

  // A new reporter linked to a new fake manager, a new log and no events:
  // the next case of a table starts from nothing.
  void Fresh() {
    // The old link goes first, while the reporter it was made with is still in place. Since
    // manager_ is a bare pointer into the link, it dangles from here until it is set again below,
    // and a pointer saved by a test before Fresh is no longer usable.
    link_.reset();
    reporter_ = live::New("service");
    liveReporter.store(reporter_);
    link_ = std::make_unique<ManagerLink>((dir_ / "manager.pem").string(), reporter_);
    manager_ = link_->fake.get();
    logs_ = std::make_shared<CaptureHandler>();
    // The logger is rebuilt together with its handler; otherwise the bodies would go on writing to
    // the previous case's records while the checks read the new, empty ones.
    log_ = Logger(logs_);
    fs::remove(dir_ / "eventlog/Application.jsonl");
  }

  // Matches the bare message exactly, without level or attributes, so a test can count how often a
  // message was logged whatever its attributes are.
  std::vector<Record> Named(const std::string& msg) const {
    std::vector<Record> out;
    for (const Record& r : logs_->Records()) {
      if (r.message == msg) out.push_back(r);
    }
    return out;
  }
  // The text form of the one record named msg without its time, "" when
  // there is not exactly one.
  std::string Line(const std::string& msg) const {
    const std::vector<Record> rs = Named(msg);
    // More than one match gives an empty string as well, so comparing with an expected line also
    // proves that the line was logged exactly once.
    return rs.size() == 1 ? WithoutTime(rs[0]) : "";
  }
  // The last record: a body's outcome.
  std::string LastLine() const {
    const std::vector<Record> rs = logs_->Records();
    return rs.empty() ? "" : WithoutTime(rs.back());
  }
  static std::string WithoutTime(const Record& r) {
    std::string t = FormatText(r);
    // Everything before the level is cut, which removes the time, and so is the last character of
    // the text form. A text without "level=" would make substr throw and fail the test.
    const size_t at = t.find("level=");
    return t.substr(at, t.size() - at - 1);
  }

  serviceHandler ev_;
  std::shared_ptr<CaptureHandler> logs_ = std::make_shared<CaptureHandler>();
  Logger log_{logs_};
};

// What a scripted chain stage does.
enum class Act { kOK, kFail, kCancel, kStop };

// The manager's backup in its chain and destination forms, and the
// scheduled VM job, over scripted chain stages.
class ChainBodyTest : public BodyTest {
 protected:
  // Both hooks end up in Act, which tells the stages apart by label: a local stage by its trimmed
  // destination, the PBS stage by the fixed name PBS. An empty configuration is enough, as the
  // scripted stages never look at it.
  void SetUp() override {
    BodyTest::SetUp();
    cfg_path_ = (dir_ / "config.json").string();
    ASSERT_FALSE(config::SaveConfig(cfg_path_, config::Config{}));
    chainLocalStage = [this](const Context& ctx, const std::string&, const live::Command& c,
                             std::optional<runsummary::ChainRef>, const Logger&) {
      return Act(ctx, std::string(TrimSpace(c.Destination)), c.VMs);
    };
    chainPBSStage = [this](const Context& ctx, const std::string&, const std::vector<std::string>& vms,
                           const runsummary::Stage&) { return Act(ctx, "PBS", vms); };
  }
  // The lambdas capture this fixture, so the real stages have to be back before it is destroyed.
  void TearDown() override {
    chainLocalStage = runLocalBackup;
    chainPBSStage = runPBSStage;
    BodyTest::TearDown();
  }

  // A fresh case: the service context, whose end is the service's stop,
  // and the script.
  void Fresh(std::map<std::string, enum Act> script) {
    // The base version is called by its qualified name because this overload hides it. The context
    // is replaced too: once a case has stopped it, it stays stopped and would end the next case
    // before its first stage.
    BodyTest::Fresh();
    std::tie(ctx_, stop_) = WithCancel(Context::Background());
    script_ = std::move(script);
    ran_.clear();
  }

  // Plays one stage and notes its label and VMs. The script is looked up with operator[], so a
  // label it does not mention gets the zero value, kOK; an empty script therefore means that every
  // stage succeeds. The method also hides the enum of the same name inside this class, which is
  // why the members and parameters here spell the type as "enum Act".
  Error Act(const Context& ctx, const std::string& label, const std::vector<std::string>& vms) {
    ran_.push_back(label);
    vms_ = vms;
    switch (script_[label]) {
      case Act::kOK:
        return {};
      case Act::kFail:
        return Error::New(label + " broke");
      case Act::kCancel:
        RequestCancel();
        // Proves that the manager's request reaches the context this stage was given. The wait is
        // an upper bound, so a cancel that never arrives fails the check after ten seconds instead
        // of hanging the run.
        EXPECT_TRUE(ctx.WaitUntil(Clock::now() + 10s));
        return Error::New(label + " cut short");
      case Act::kStop:
        // Ends the parent context, not the stage's own, so the wait below passes only if the body
        // derived the stage's context from the one it was called with.
        stop_(Error{});
        EXPECT_TRUE(ctx.WaitUntil(Clock::now() + 10s));
        return Error::New(label + " cut short");
    }
    return {};
  }

  std::string cfg_path_;
  Context ctx_ = Context::Background();
  CancelFunc stop_;
  std::map<std::string, enum Act> script_;
  std::vector<std::string> ran_;
  std::vector<std::string> vms_;
};

// Each case breaks at most the second stage, so the first always runs and the stage list is the
// same throughout. The two interrupted cases differ in their result: a manager's cancel gives only
// its own sentence, while a service stop appends the chain's error, "1 of 2 stage(s) failed: nas:
// nas cut short".
TEST_F(ChainBodyTest, ManagerChainOutcomes) {
  struct Case {
    const char* name;
    std::map<std::string, enum Act> script;
    bool ok;
    std::string err;
    std::string line;
    Event event;
  };
  const std::vector<Case> cases = {
      {"finished", {}, true, "", "level=INFO msg=\"backup chain finished\" by=alice stages=2",
       {4, "Backup chain requested by alice finished OK (2 stage(s))"}},
      {"a stage failed", {{"nas", Act::kFail}}, false, "1 of 2 stage(s) failed: nas: nas broke",
       "level=ERROR msg=\"backup chain failed\" err=\"1 of 2 stage(s) failed: nas: nas broke\"",
       {1, "Backup chain requested by alice failed: 1 of 2 stage(s) failed: nas: nas broke"}},
      {"manager cancel in the second stage", {{"nas", Act::kCancel}}, false,
       "cancelled at the manager's request",
       "level=WARN msg=\"backup chain cancelled at the manager's request\" by=alice",
       {2, "Backup chain requested by alice cancelled at the manager's request"}},
      {"service stop in the second stage", {{"nas", Act::kStop}}, false,
       "stopped because the service is shutting down; the run stopped at: 1 of 2 stage(s) failed: "
       "nas: nas cut short",
       "level=WARN msg=\"backup chain stopped because the service is shutting down\" by=alice",
       {2, "Backup chain requested by alice stopped because the service is shutting down"}},
  };
  int64_t id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh(c.script);
    live::Command cmd;
    // A new id for each case shows that the result carries the id of its own command and is not
    // left over from an earlier one.
    cmd.ID = ++id;
    cmd.Action = "backup";
    cmd.VMs = {"web", "db"};
    // The empty entry stands for PBS, so this chain runs the stages PBS and nas. The request's log
    // line prints the entries as they came, hence the text " -> nas" with nothing before the
    // arrow.
    cmd.Chain = {"", "nas"};
    cmd.Destination = "elsewhere";  // the chain wins
    cmd.By = "alice";
    runCommandBackup(ctx_, cfg_path_, log_, ev_, cmd);

    EXPECT_EQ(ran_, (std::vector<std::string>{"PBS", "nas"}));
    EXPECT_EQ(vms_, cmd.VMs);
    EXPECT_EQ(TakeResult(), (cmdresults::Result{id, c.ok, c.err}));
    EXPECT_EQ(Line("backup chain requested by the manager"),
              "level=INFO msg=\"backup chain requested by the manager\" by=alice stages=\" -> nas\" "
              "vms=web,db");
    EXPECT_EQ(LastLine(), c.line);
    EXPECT_EQ(Events(), std::vector<Event>{c.event});
  }
}

// A single destination goes through the real local backup and not through the chain hooks, which
// is why no stage may have run. The empty configuration knows no destination, so every name is
// refused.
TEST_F(ChainBodyTest, ManagerDestinationFailures) {
  struct Case {
    const char* name;
    bool stopped;
    std::string err;
    std::string line;
    Event event;
  };
  // The log and the events name the trimmed destination; the stage gets
  // the command unchanged, and names compare exactly.
  const std::string no_such = "this host has no destination called \" ..\\\\x \"";
  const std::vector<Case> cases = {
      {"a destination that names a path", false, no_such,
       "level=ERROR msg=\"local backup requested by the manager failed\" destination=..\\x "
       "err=\"this host has no destination called \\\" ..\\\\\\\\x \\\"\"",
       {1, "Local backup to ..\\x requested by bob failed: " + no_such}},
      {"service stop", true,
       "stopped because the service is shutting down; the run stopped at: " + no_such,
       "level=WARN msg=\"local backup requested by the manager stopped because the service is "
       "shutting down\" destination=..\\x by=bob",
       {2, "Local backup to ..\\x requested by bob stopped because the service is shutting down"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh({});
    // The context has ended before the body starts. The destination is still looked up and its
    // error is kept behind the stop's text, but log level and event drop from error to warning.
    if (c.stopped) stop_(Error{});
    live::Command cmd;
    cmd.ID = 7;
    cmd.Action = "backup";
    cmd.Destination = " ..\\x ";
    cmd.By = "bob";
    runCommandBackup(ctx_, cfg_path_, log_, ev_, cmd);

    EXPECT_TRUE(ran_.empty());
    EXPECT_EQ(TakeResult(), (cmdresults::Result{7, false, c.err}));
    EXPECT_EQ(Line("local backup requested by the manager"),
              "level=INFO msg=\"local backup requested by the manager\" by=bob destination=..\\x "
              "vms=\"\"");
    EXPECT_EQ(LastLine(), c.line);
    EXPECT_EQ(Events(), std::vector<Event>{c.event});
  }
}

// The schedule runs the same chain as a manager's command but names the empty destination: it logs
// "PBS -> store1" at the start and "[PBS store1]" at the end. The expected time goes through
// longDate, so the test does not depend on how a date is written.
TEST_F(ChainBodyTest, ScheduledVMJob) {
  agent::JobSchedule j;
  j.Name = "Nightly";
  j.VMs = {"web"};
  j.Destinations = {"", "store1"};
  const Clock::time_point slot = Clock::time_point(1741125600s);
  struct Case {
    const char* name;
    std::map<std::string, enum Act> script;
    std::string line;
    Event event;
  };
  const std::vector<Case> cases = {
      {"finished", {}, "level=INFO msg=\"scheduled job finished\" job=Nightly where=\"[PBS store1]\"",
       {4, "Scheduled job Nightly ([PBS store1]) finished OK"}},
      {"failed", {{"PBS", Act::kFail}},
       "level=ERROR msg=\"scheduled job failed\" job=Nightly where=\"[PBS store1]\" "
       "err=\"1 of 2 stage(s) failed: PBS: PBS broke\"",
       {1, "Scheduled job Nightly ([PBS store1]) failed: 1 of 2 stage(s) failed: PBS: PBS broke"}},
      {"manager cancel", {{"PBS", Act::kCancel}},
       "level=WARN msg=\"scheduled job cancelled at the manager's request\" job=Nightly "
       "where=\"[PBS store1]\"",
       {2, "Scheduled job Nightly ([PBS store1]) cancelled at the manager's request"}},
      {"service stop", {{"store1", Act::kStop}},
       "level=WARN msg=\"scheduled job stopped because the service is shutting down\" job=Nightly "
       "where=\"[PBS store1]\"",
       {2, "Scheduled job Nightly ([PBS store1]) stopped because the service is shutting down"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh(c.script);
    Error err = scheduledVMRun(ctx_, cfg_path_, j, slot, log_, ev_);
    // Type 4 is the finished case, so this ties the returned error to the event: the run must
    // return an error exactly when the event is not the success one.
    EXPECT_EQ(!err, c.event.type == 4) << err.Message();
    EXPECT_EQ(Line("starting scheduled job"),
              "level=INFO msg=\"starting scheduled job\" job=Nightly where=\"PBS -> store1\" "
              "scheduled=\"" + longDate(slot) + "\" vms=web");
    EXPECT_EQ(LastLine(), c.line);
    EXPECT_EQ(Events(), std::vector<Event>{c.event});
    // Act overwrites the VMs at each stage, so this sees the last stage that ran.
    EXPECT_EQ(vms_, j.VMs);
    // The run has no command id, so it answers nothing.
    EXPECT_EQ(reporter_->PendingResults(), 0);
  }
}

// The manager's file backup and the scheduled file job on a host for file
// jobs (C:\data with two files, the destination Offsite), whose summaries
// go to the fake manager.
class FileBodyTest : public BodyTest {
 protected:
  void SetUp() override {
    BodyTest::SetUp();
    // An ASSERT inside a helper only leaves the helper; this wrapper stops SetUp too when seeding
    // the host fails.
    ASSERT_NO_FATAL_FAILURE(seedFileHost(host_, *manager_));
  }
  void TearDown() override {
    // The tests put lambdas here that refer to their own local variables. Those are gone once the
    // test body returns, so the real backup has to come back before anything else could call the
    // hook.
    fileJobBackup = agent::RunFileBackup;
    BodyTest::TearDown();
  }
  // A fresh case whose summaries go to the new fake manager.
  void Fresh() {
    BodyTest::Fresh();
    // The body reads its configuration from disk by path, so the new manager's URL has to be saved
    // and not only set. Without this a case would post to the manager that the base Fresh has just
    // torn down.
    host_.Config().Report.URL = manager_->URL();
    ASSERT_FALSE(host_.Save());
  }

  // The job name and the id disagree on purpose: the name Docs must win and give the id docs, and
  // no folder called other may appear. Tests that need the id itself clear the name.
  live::Command Docs() const {
    live::Command c;
    c.ID = 11;
    c.Action = "dirbackup";
    c.FilePaths = {"C:\\data"};
    c.FileJob = "Docs";
    c.FileID = "other";
    c.FileDestinations = {"Offsite"};
    c.By = "carol";
    return c;
  }
  void Run(const live::Command& c, const std::string& cfg_path) {
    runCommandFileBackup(Context::Background(), cfg_path, log_, ev_, c);
  }
  void Run(const live::Command& c) { Run(c, host_.ConfigPath()); }

  // A body that is not JSON makes parse throw, which fails the test instead of dropping the
  // report.
  std::vector<json> Posted() const {
    std::vector<json> out;
    for (const auto& seen : manager_->Requests(managerfake::kReports)) out.push_back(json::parse(seen.body));
    return out;
  }
  bool HasLastRun() const { return fs::exists(host_.DataDir() + "/last-run.json"); }
  json LastRun() const { return json::parse(testsupport::ReadText(host_.DataDir() + "/last-run.json")); }
  // The history's place follows from the configuration's path, so a test with another path has to
  // ask for that one, as the missing configuration test does.
  bool HasHistory() const { return fs::exists(fileRunsPath(host_.ConfigPath())); }

  filejobhost::Host host_;
};

// These commands fail on their paths alone, before the configuration or the job's id matters, so
// apart from the result they leave no trace: no log line, event, history, last run or summary.
// Compare BadInputIsRefused, where the refusal comes later and is logged.
TEST_F(FileBodyTest, RefusedBeforeAnythingRuns) {
  struct Case {
    const char* name;
    int64_t id;
    std::vector<std::string> paths;
    std::string err;  // empty: no result at all
  };
  const std::string tail = " is not an absolute path: it has to start with a drive letter, like D:\\data";
  const std::vector<Case> cases = {
      {"no paths", 11, {}, "no directories given"},
      {"a relative path among others", 12, {"C:\\data", " ", " data "}, "\"data\"" + tail},
      {"a climb", 13, {"..\\x"}, "\"..\\\\x\"" + tail},
      {"a rooted path without a drive", 14, {"\\data"}, "\"\\\\data\"" + tail},
      {"id 0 is never answered", 0, {}, ""},
  };
  // Never reset between the cases, so once the backup is reached, every later case fails as well.
  bool ran = false;
  fileJobBackup = [&](const Context&, config::Config, const std::string&, agent::FileBackupRequest,
                      std::optional<Logger>) {
    ran = true;
    return agent::FileBackupOutcome{};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    live::Command cmd = Docs();
    cmd.ID = c.id;
    cmd.FilePaths = c.paths;
    Run(cmd);
    if (c.err.empty()) {
      EXPECT_EQ(reporter_->PendingResults(), 0);
    } else {
      EXPECT_EQ(TakeResult(), (cmdresults::Result{c.id, false, c.err}));
    }
    EXPECT_FALSE(ran);
    EXPECT_TRUE(logs_->Records().empty()) << logs_->Text();
    EXPECT_TRUE(Events().empty());
    EXPECT_FALSE(HasHistory());
    EXPECT_FALSE(HasLastRun());
    EXPECT_TRUE(Posted().empty());
  }
}

// Runs the real file backup over the two seeded files. The id derived from the job's name has to
// appear in the request line, the event, the history and the job's folder.
TEST_F(FileBodyTest, NamedJobGivesEveryTextItsID) {
  Run(Docs());
  EXPECT_EQ(TakeResult(), (cmdresults::Result{11, true, ""}));
  EXPECT_EQ(Line("file backup requested by the manager"),
            "level=INFO msg=\"file backup requested by the manager\" by=carol paths=C:\\data id=docs "
            "mode=\"\" exclude=\"\"");
  EXPECT_TRUE(Line("file backup result").starts_with(
      "level=INFO msg=\"file backup result\" path=C:/data mode=full files=2 changed=2 forgotten=0"))
      << logs_->Text();
  EXPECT_EQ(Events(), (std::vector<Event>{{4, "File backup docs finished OK (1 path(s))"}}));
  std::vector<live::FileRun> runs = loadFileRuns(host_.ConfigPath());
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].Job, "Docs");
  EXPECT_EQ(runs[0].ID, "docs");
  EXPECT_TRUE(runs[0].OK);
  EXPECT_EQ(runs[0].Files, 2);
  EXPECT_TRUE(fs::is_directory(host_.DataDir() + "/dirjobs/docs"));
  EXPECT_FALSE(fs::exists(host_.DataDir() + "/dirjobs/other"));
  // Reported once, although both the completion hook and the way out report.
  std::vector<json> posted = Posted();
  // The size is asserted, not expected, because the next lines index the first element, which
  // would be undefined on an empty vector.
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0]["ok"], true);
  EXPECT_EQ(posted[0]["file"]["job"], "Docs");
  // The busy marker has to be gone after the run; CancelledBackupIsAFailure checks that it is held
  // during one.
  EXPECT_FALSE(update::Busy(host_.DataDir()));
}

// The manager's URL is part of the configuration, so without one nothing can be posted, and no
// history is written beside the missing file either. The local last run summary still records the
// error, with no directories in it, and the manager still gets its result.
TEST_F(FileBodyTest, MissingConfigurationWritesTheSummaryOnly) {
  const std::string missing = host_.DataDir() + "/missing.json";
  Run(Docs(), missing);
  std::optional<cmdresults::Result> r = TakeResult();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->OK);
  EXPECT_TRUE(r->Error.starts_with("cannot read the config: ")) << r->Error;
  EXPECT_EQ(Events(), (std::vector<Event>{{1, "File backup docs could not start: " + r->Error}}));
  EXPECT_EQ(Named("file backup requested by the manager could not start").size(), 1u);
  EXPECT_FALSE(fs::exists(fileRunsPath(missing)));
  json last = LastRun();
  EXPECT_EQ(last["error"], r->Error);
  EXPECT_EQ(last["command"], "file-backup");
  EXPECT_EQ(last.value("directories", json::array()).size(), 0u) << last.dump();
  EXPECT_TRUE(Posted().empty());
}

TEST_F(FileBodyTest, CancelledBackupIsAFailure) {
  bool held = false;
  // Stands in for the backup and checks the request it receives: the id comes from the job's name,
  // and the commit step and pack format arrive as the command gave them.
  fileJobBackup = [&](const Context& ctx, config::Config, const std::string&,
                      agent::FileBackupRequest req, std::optional<Logger>) {
    held = update::Busy(host_.DataDir());
    EXPECT_EQ(req.ID, "docs");
    EXPECT_EQ(req.Job, "Docs");
    EXPECT_EQ(req.CommitEvery, "64M");
    EXPECT_EQ(req.PackFormat, 2);
    RequestCancel();
    EXPECT_TRUE(ctx.WaitUntil(Clock::now() + 10s));
    agent::FileBackupResult root;
    root.Path = "C:\\data";
    root.PackFormat = 1;
    // The outcome is delivered twice, through the hook and again as the return value, as a real
    // run may do. The single history entry, single posted summary and single pack format warning
    // below prove that the second delivery is not recorded again.
    req.OnBackupComplete({{root}, Now(), Error::New("copy cut")});
    return agent::FileBackupOutcome{{root}, Error::New("copy cut")};
  };
  live::Command c = Docs();
  c.CommitEvery = "64M";
  c.FilePackFormat = 2;
  Run(c);
  const std::string want = "cancelled at the manager's request; the run stopped at: copy cut";
  EXPECT_TRUE(held);
  EXPECT_FALSE(update::Busy(host_.DataDir()));
  // The request must not outlive its run; a flag left standing would cancel the next command as
  // well.
  EXPECT_FALSE(reporter_->Cancelled());
  EXPECT_EQ(TakeResult(), (cmdresults::Result{11, false, want}));
  // A file backup asked for by the manager treats a cancel as a failure, with level ERROR and
  // event type 1. The chain and the scheduled jobs report the same request as a warning with type
  // 2.
  EXPECT_EQ(LastLine(), "level=ERROR msg=\"file backup failed\" err=\"" + want + "\"");
  EXPECT_EQ(Named(runsummary::PackFormatWarning("Docs", 2, 1)).size(), 1u);
  EXPECT_EQ(Events(), (std::vector<Event>{{1, "File backup docs failed: " + want}}));
  std::vector<live::FileRun> runs = loadFileRuns(host_.ConfigPath());
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].Error, want);
  EXPECT_EQ(runs[0].PackFormatRequested, 2);
  std::vector<json> posted = Posted();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0]["error"], want);
}

// Outside input is refused before the backup touches a directory; only an
// unknown destination is found after the job's own folder in the data
// folder was made.
TEST_F(FileBodyTest, BadInputIsRefused) {
  struct Case {
    const char* name;
    std::function<void(live::Command&)> change;
    std::string want;  // part of the error
    // True where the job folder must not exist afterwards. The initializer lets the table leave
    // the field out, so only the one exception has to set it.
    bool untouched = true;
  };
  std::vector<std::string> many;
  for (int i = 0; i < 3000; ++i) many.push_back("C:\\missing" + std::to_string(i));
  const std::vector<Case> cases = {
      {"a device path", [](live::Command& c) { c.FilePaths = {"\\\\.\\PhysicalDrive0"}; }, "PhysicalDrive0"},
      {"a NUL character", [](live::Command& c) { c.FilePaths = {std::string("C:\\da\0ta", 8)}; }, "C:"},
      {"a 64 KiB path", [](live::Command& c) { c.FilePaths = {"C:\\" + std::string(65536, 'a')}; }, "aaaa"},
      {"thousands of paths", [&](live::Command& c) { c.FilePaths = many; }, "C:\\missing0 is not readable"},
      {"an id that climbs", [](live::Command& c) { c.FileJob = ""; c.FileID = "../../x"; },
       "the job id \"../../x\" cannot name a folder"},
      {"an unknown destination", [](live::Command& c) { c.FileDestinations = {"Nowhere"}; },
       "this host has no destination called \"Nowhere\"", false},
      {"a negative commit step", [](live::Command& c) { c.CommitEvery = "-1"; },
       "the commit step is unusable: \"-1\" is not a positive size"},
      {"a commit step past 63 bits", [](live::Command& c) { c.CommitEvery = "99999999999T"; },
       "the commit step is unusable: \"99999999999\" is not a size"},
      {"an unknown mode", [](live::Command& c) { c.FileMode = "Full"; },
       "unknown mode \"Full\": it has to be incremental, full or reconcile"},
      {"an unknown pack format", [](live::Command& c) { c.FilePackFormat = 7; },
       "pack format 7 is not one this agent can write"},
      {"a pack format past int", [](live::Command& c) { c.FilePackFormat = (int64_t{1} << 32) + 2; },
       "pack format 4294967298 is not one this agent can write"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    // Removed for each case, so the existence check below speaks of this case and not of the
    // folder that the unknown destination leaves behind.
    fs::remove_all(host_.DataDir() + "/dirjobs");
    live::Command cmd = Docs();
    c.change(cmd);
    Run(cmd);
    std::optional<cmdresults::Result> r = TakeResult();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->OK);
    EXPECT_NE(r->Error.find(c.want), std::string::npos) << r->Error.substr(0, 200);
    EXPECT_EQ(fs::exists(host_.DataDir() + "/dirjobs"), !c.untouched);
    // Unlike a refusal on the paths alone, these runs count as started and failed: each writes one
    // event and one log line.
    EXPECT_EQ(Events().size(), 1u);
    EXPECT_EQ(Named("file backup failed").size(), 1u);
  }
}

TEST_F(FileBodyTest, ScheduledFileJob) {
  agent::JobSchedule j;
  j.Name = "Docs";
  j.Paths = {"C:\\data"};
  j.Destinations = {"Offsite"};
  const Clock::time_point slot = Clock::time_point(1741125600s);
  struct Case {
    const char* name;
    enum Act act;
    std::string line;
    Event event;
  };
  const std::vector<Case> cases = {
      {"finished", Act::kOK, "level=INFO msg=\"scheduled file job finished\" job=Docs",
       {4, "File job Docs finished OK"}},
      {"failed", Act::kFail, "level=ERROR msg=\"scheduled file job failed\" job=Docs err=\"disk gone\"",
       {1, "File job Docs failed: disk gone"}},
      {"manager cancel", Act::kCancel,
       "level=WARN msg=\"scheduled file job cancelled at the manager's request\" job=Docs",
       {2, "File job Docs cancelled at the manager's request"}},
      {"service stop", Act::kStop,
       "level=WARN msg=\"scheduled file job stopped because the service is shutting down\" job=Docs",
       {2, "File job Docs stopped because the service is shutting down"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    auto [ctx, stop] = WithCancel(Context::Background());
    bool held = false;
    fileJobBackup = [&](const Context& run, config::Config, const std::string&, agent::FileBackupRequest,
                        std::optional<Logger>) {
      // Read inside the backup, the only moment at which the marker has to be held; after the run
      // it must be free again, whatever the outcome.
      held = update::Busy(host_.DataDir());
      agent::FileBackupResult root;
      root.Path = "C:\\data";
      switch (c.act) {
        case Act::kOK:
          return agent::FileBackupOutcome{{root}, {}};
        case Act::kFail:
          return agent::FileBackupOutcome{{root}, Error::New("disk gone")};
        case Act::kCancel:
          RequestCancel();
          break;
        case Act::kStop:
          stop(Error{});
          break;
      }
      // Only the cancel and stop cases get here, the other two have returned. The wait shows that
      // either signal ends the context handed to the backup.
      EXPECT_TRUE(run.WaitUntil(Clock::now() + 10s));
      return agent::FileBackupOutcome{{root}, Error::New("copy cut")};
    };
    Error err = scheduledFileRun(ctx, host_.ConfigPath(), j, slot, log_, ev_);
    EXPECT_EQ(!err, c.act == Act::kOK) << err.Message();
    EXPECT_TRUE(held);
    EXPECT_FALSE(update::Busy(host_.DataDir()));
    EXPECT_EQ(Line("starting scheduled file job"),
              "level=INFO msg=\"starting scheduled file job\" job=Docs paths=C:\\data where=Offsite "
              "scheduled=\"" + longDate(slot) + "\"");
    EXPECT_EQ(LastLine(), c.line);
    EXPECT_EQ(Events(), std::vector<Event>{c.event});
  }
}

// The manager's backup to PBS and the flat schedule through the backup run
// driver, against the fake PBS server and the fake PowerShell's host with
// two VMs, web and db, whose disks are small VHDX files; the configuration
// selects db.
class PBSBodyTest : public BodyTest {
 protected:
  // The order matters: drive D: has to be mapped before the disks are created on it, and the disks
  // have to exist before the host that lists them is described. The configuration comes last
  // because it needs the fake server's and the manager's addresses.
  void SetUp() override {
    BodyTest::SetUp();
    SetEnv("ProgramData", (dir_ / "pd").string());
    fs::create_directories(dir_ / "pd/vellbrim");
    fs::create_directories(dir_ / "d");
    std::ofstream(dir_ / "volumes.json")
        << json::array({{{"volume", "D:"}, {"path", dir_ / "d"}, {"filesystem", "NTFS"}}}).dump();
    // The mapping of D: to the folder d is given twice, as a file named by the environment and as
    // a map inside this process. Both have to name the same folder, or one side would not find the
    // disks that the other made.
    SetEnv(platform::kVolumesSetting, (dir_ / "volumes.json").string());
    platform::VolumeMap m;
    ASSERT_FALSE(m.Put({"D:", (dir_ / "d").string(), "NTFS", 1}));
    volumes_.emplace(m);

    const char* ids[] = {"11111111-1111-4111-8111-111111111111", "22222222-2222-4222-8222-222222222222"};
    const char* names[] = {"web", "db"};
    json vms = json::array();
    for (int i = 0; i < 2; ++i) {
      const std::string disk = std::string("D:\\") + names[i] + ".vhdx";
      auto c = vdisk::CreateAttached(disk, 4 * kMiB);
      ASSERT_TRUE(c) << c.error().Message();
      // The seed is the VM's index, so the two disks differ in content, and the first of their
      // four MiB holds data while the rest was never written.
      ASSERT_FALSE(c->disk->WriteAt(testsupport::Bytes(testsupport::RandomBytes(kMiB, i)), 0));
      ASSERT_FALSE(c->finish(true));
      vms.push_back({{"id", ids[i]},
                     {"name", names[i]},
                     {"state", "Off"},
                     {"path", std::string("D:\\") + names[i]},
                     {"disks", json::array({disk})},
                     {"slots", json::array({{{"type", "SCSI"}, {"number", 0}, {"location", 0}}})}});
    }
    ps_.SetHost({{"host", "HV01"}, {"next", 1}, {"vms", vms}});

    pbs_ = testsupport::StartFake();
    ASSERT_NE(pbs_, nullptr);
    cfg_path_ = (dir_ / "config.json").string();
    config::Config& cfg = cfg_;
    cfg.PBS = pbs_->ClientConfig();
    cfg.AllowRootNamespace = true;
    cfg.LogDir = (dir_ / "logs").string();
    cfg.Report.URL = manager_->URL();
    cfg.Report.Token = "report-token";
    cfg.AgentToken = "agent-token";
    cfg.HyperV.Include = std::vector<std::string>{"db"};
    cfg.HyperV.CheckpointRemoval = "destroy";
    // This is 0.06 seconds, which keeps a wait for a merge from slowing the tests.
    cfg.HyperV.MergeWaitMinutes = 0.001;
    ASSERT_FALSE(config::SaveConfig(cfg_path_, cfg));
  }
  void TearDown() override {
    // CancelAfterTheUploadFinished installs a callback that refers to a local variable of the
    // test. It is removed here so that a late request cannot reach it.
    manager_->OnRequest({});
    BodyTest::TearDown();
  }
  // A fresh case whose summaries go to the new fake manager.
  void Fresh() {
    // Only the manager is new. The PBS server and its snapshots stay, so snapshot counts add up
    // over the cases of a table.
    BodyTest::Fresh();
    cfg_.Report.URL = manager_->URL();
    ASSERT_FALSE(config::SaveConfig(cfg_path_, cfg_));
  }

  live::Command Backup(std::vector<std::string> vms) const {
    live::Command c;
    c.ID = 21;
    c.Action = "backup";
    c.VMs = std::move(vms);
    c.By = "dave";
    return c;
  }
  size_t Snapshots(const std::string& vm) const {
    // Snapshots are grouped by the VM's name, not by its id, so web and db can be asked for
    // directly.
    return pbs_->datastore().SnapshotTimes({"", "vm", vm}).size();
  }
  std::vector<json> Summaries() const {
    std::vector<json> out;
    for (const auto& seen : manager_->Requests(managerfake::kReports)) out.push_back(json::parse(seen.body));
    return out;
  }

  static constexpr uint64_t kMiB = 1 << 20;
  std::optional<platform::ScopedVolumeMap> volumes_;
  powershellfake::Fixture ps_;
  std::unique_ptr<pbsfake::Fake> pbs_;
  std::string cfg_path_;
  config::Config cfg_;
};

// Names from the command must be taken as values even if they look like options. Since the server
// is shared by the cases, the counts are running totals: the first case saves web, the second
// falls back to the configured db, and the third adds nothing.
TEST_F(PBSBodyTest, EveryNameIsAVMValue) {
  struct Case {
    const char* name;
    std::vector<std::string> vms;
    std::string logged;  // the vms attribute of the request's line
    size_t web, db;      // snapshots after the case
    std::string err;
  };
  const std::vector<Case> cases = {
      {"a blank entry and a name", {"", " web "}, "\", web \"", 1, 0, ""},
      {"only blank entries: the configuration's selection", {"  "}, "\"  \"", 1, 1, ""},
      {"names that look like flags", {"-h", "-config=/x", "--"}, "\"-h,-config=/x,--\"", 1, 1,
       "no VMs selected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    // Had "-h" been parsed as an option, the help text would go to stderr. Only one capture can be
    // open at a time, so it is closed right after the run and before the checks.
    testing::internal::CaptureStderr();
    runCommandBackup(Context::Background(), cfg_path_, log_, ev_, Backup(c.vms));
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.find("Usage of"), std::string::npos) << out;
    EXPECT_EQ(TakeResult(), (cmdresults::Result{21, c.err.empty(), c.err}));
    EXPECT_EQ(Snapshots("web"), c.web);
    EXPECT_EQ(Snapshots("db"), c.db);
    EXPECT_EQ(Line("backup requested by the manager"),
              "level=INFO msg=\"backup requested by the manager\" by=dave vms=" + c.logged);
    if (c.err.empty()) {
      EXPECT_EQ(LastLine(), "level=INFO msg=\"backup requested by the manager finished\" by=dave");
      EXPECT_EQ(Events(), (std::vector<Event>{{4, "Backup requested by dave finished OK"}}));
    } else {
      EXPECT_EQ(LastLine(), "level=ERROR msg=\"backup requested by the manager failed\" err=\"" + c.err + "\"");
      EXPECT_EQ(Events(), (std::vector<Event>{{1, "Backup requested by dave failed: " + c.err}}));
    }
    // The summary is the console backup's: no destination stage, no chain.
    std::vector<json> sums = Summaries();
    ASSERT_EQ(sums.size(), 1u);
    EXPECT_EQ(sums[0]["command"], "backup");
    EXPECT_FALSE(sums[0].contains("chain")) << sums[0].dump();
  }
}

TEST_F(PBSBodyTest, CancelAfterTheUploadFinished) {
  // The manager asks to cancel while it takes the run's summary: the
  // upload is over by then.
  std::atomic<bool> asked{false};
  manager_->OnRequest([&](const managerfake::Seen& seen) {
    // The exchange lets only the first report through, so the cancel is requested once even if
    // further requests come in at the same time.
    if (seen.route != managerfake::kReports || asked.exchange(true)) return;
    RequestCancel();
    std::this_thread::sleep_for(200ms);  // several polls of the cancel watch
  });
  runCommandBackup(Context::Background(), cfg_path_, log_, ev_, Backup({"web"}));
  ASSERT_TRUE(asked);
  EXPECT_EQ(Snapshots("web"), 1u);
  // The snapshot exists, so the run stays a success. The late request shows only as a note in the
  // result's text and as a warning, and it is cleared afterwards.
  EXPECT_EQ(TakeResult(), (cmdresults::Result{21, true, kLate}));
  EXPECT_EQ(Line(kLate), "level=WARN msg=\"" + std::string(kLate) + "\" by=dave");
  EXPECT_EQ(LastLine(), "level=INFO msg=\"backup requested by the manager finished\" by=dave");
  EXPECT_EQ(Events(), (std::vector<Event>{{4, "Backup requested by dave finished OK"}}));
  EXPECT_FALSE(reporter_->Cancelled());
}

// Without a command there are no VM names, so the configuration's selection of db decides. The
// body itself logs nothing, writes no event and queues no result; its only answer is the returned
// error, as the missing configuration shows.
TEST_F(PBSBodyTest, FlatScheduleRunsTheConfiguredSelection) {
  Error err = flatScheduleRun(Context::Background(), cfg_path_, log_);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(Snapshots("db"), 1u);
  EXPECT_EQ(Snapshots("web"), 0u);
  // The scheduler loop and the recording of the finished run log it.
  EXPECT_TRUE(logs_->Records().empty()) << logs_->Text();
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(reporter_->PendingResults(), 0);

  err = flatScheduleRun(Context::Background(), (dir_ / "missing.json").string(), log_);
  EXPECT_TRUE(err);
}

}  // namespace
}  // namespace vellbrim::cli
