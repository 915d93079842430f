// The run state against a live reporter linked to a fake manager: command
// results are read back from the posts that carried them, so every answer
// is seen as the manager sees it. Run bodies are scripted.
#include "cmd/vellbrim/run_state.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/observer.h"
#include "cmd/vellbrim/service_bodies.h"
#include "cmd/vellbrim/service_events_test.h"
#include "cmd/vellbrim/service_runctx_test.h"
#include "platform/eventlog.h"
#include "testing/support/temp_dir.h"

namespace vellbrim::cli {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Leaves Destination and Chain empty, so the key starts with "backup:pbs/".
live::Command Backup(int64_t id, Strings vms) {
  live::Command c;
  c.ID = id;
  c.Action = "backup";
  c.VMs = std::move(vms);
  return c;
}

// An empty job makes the key fall back to the file id and then to the paths.
live::Command FileBackup(int64_t id, std::string job) {
  live::Command c;
  c.ID = id;
  c.Action = "dirbackup";
  c.FileJob = std::move(job);
  return c;
}

// Pins the exact keys, since two commands are merged when their keys match. The first two rows
// differ in case, order and spaces yet share backup:pbs/a,b, while their names keep the spelling
// given.
TEST(CommandRunKeyTest, KeysAndNames) {
  auto chain = [](Strings stages, Strings vms) {
    live::Command c = Backup(1, std::move(vms));
    c.Chain = std::move(stages);
    return c;
  };
  auto dest = [](std::string d, Strings vms) {
    live::Command c = Backup(1, std::move(vms));
    c.Destination = std::move(d);
    return c;
  };
  auto files = [](std::string job, std::string id, Strings paths) {
    live::Command c = FileBackup(1, std::move(job));
    c.FileID = std::move(id);
    c.FilePaths = std::move(paths);
    return c;
  };
  struct Case {
    live::Command c;
    std::string key, name;
  } cases[] = {
      {Backup(1, {"B", " a"}), "backup:pbs/a,b", "backup of B, a"},
      {Backup(1, {"A", "b"}), "backup:pbs/a,b", "backup of A,b"},
      {Backup(1, {}), "backup:pbs/", "backup of every selected VM"},
      // Blank entries stay; Unicode is lower-cased and sorted by bytes.
      {Backup(1, {"web", "", "ÉCOLE", "Zeta"}), "backup:pbs/,web,zeta,école",
       "backup of web,,ÉCOLE,Zeta"},
      {chain({"", "Offsite"}, {"Web", "db"}), "backup:pbs->offsite/db,web", "backup of Web,db"},
      {[&] {
         // A chain wins over a destination, which then leaves no trace in the key.
         live::Command c = chain({"USB"}, {"web"});
         c.Destination = "ignored";
         return c;
       }(),
       "backup:usb/web", "backup of web"},
      {dest("  NAS 1 ", {"web"}), "backup:nas 1/web", "backup of web"},
      {dest(" ", {"web"}), "backup:pbs/web", "backup of web"},
      {[] {
         live::Command c = Backup(1, {"web"});
         c.Action = "Backup";  // any action but "dirbackup" keys as a backup
         return c;
       }(),
       "backup:pbs/web", "backup of web"},
      {files("Docs", "other", {"C:\\x"}), "filejob:docs", "file backup of job Docs"},
      {files("", "Ab-1", {"C:\\Data", "D:\\b"}), "file:ab-1", "file backup of C:\\Data; D:\\b"},
      {files(" ", "../../x", {"C:\\x"}), "file:../../x", "file backup of C:\\x"},
      {files("", "", {"C:\\Data", "D:\\Ä"}), "file:c:\\data|d:\\ä", "file backup of C:\\Data; D:\\Ä"},
  };
  for (const Case& c : cases) {
    // Each check prints the other expected string, which tells the failing row apart.
    EXPECT_EQ(commandRunKey(c.c), c.key) << c.name;
    EXPECT_EQ(commandRunName(c.c), c.name) << c.key;
  }
}

// A worker on its own task, scripted bodies that report their start and
// wait for the test, the service's folder and event log in the temporary
// folder.
class RunStateTest : public ManagerCancelTest {
 protected:
  void SetUp() override {
    ManagerCancelTest::SetUp();
    // The folders are redirected before the event source is registered and before any state is
    // saved, so that both land in the temporary folder.
    SetEnv("ProgramData", dir_.string());
    SetEnv(platform::kEventLogEnv, (dir_ / "eventlog").string());
    std::filesystem::create_directories(dir_ / "vellbrim");
    auto src = platform::RegisterEventSource("vellbrim");
    ASSERT_TRUE(src.has_value());
    ev_.eventLog = *src;
    // Replaces both command bodies with one script: it reports its id, waits to be released, then
    // sets its own result. Tests use this to hold a run at a known point.
    commandBackupBody = commandFileBackupBody =
        [this](const Context& ctx, const std::string&, const Logger&, const serviceHandler&,
               const live::Command& c) {
          // Checks that submitCommand passed a context carrying the live reporter as observer.
          EXPECT_EQ(agent::ObserverFrom(ctx).get(), reporter_.get());
          ASSERT_FALSE(started_.Send(Context::Background(), c.ID));
          // With ignore_stop_ set the body waits on the background context, so that a cancel does
          // not end it. This stands for a run slow to clean up.
          if (ignore_stop_) {
            release_.Wait(Context::Background());
          } else {
            release_.Wait(ctx);
          }
          // The outcome depends on whether the context had ended when the body was let go, which
          // shows in the result whether the stop reached the body.
          reporter_->SetCommandResult(cmdresults::Result{
              .ID = c.ID, .OK = !ctx.Done(), .Error = ctx.Done() ? "body saw the stop" : ""});
        };
  }
  void TearDown() override {
    // Both wakers are notified before the join, because a body or blocker that waits on the
    // background context does not end on a cancel and would hang StopWorker.
    release_.Notify();
    blocker_.Notify();
    StopWorker();
    // These are globals shared by the tests of this program, so they are put back after each one.
    commandBackupBody = runCommandBackup;
    commandFileBackupBody = runCommandFileBackup;
    runShutdownGrace = 30min;
    // Drops the reporter's connection, which the fake would wait out.
    reporter_->Configure("", "", false);
    ManagerCancelTest::TearDown();
  }

  void StartWorker() {
    worker_ = std::jthread([this] {
      // The channel is closed only after worker has returned. shutdown takes the close as proof
      // that the last finished run has been sent.
      rs_.worker(ctx_, Logger(log_));
      workerDone_.Close();
    });
  }
  void StopWorker() {
    cancel_(Error());
    // joinable is false when the worker was never started or the test joined it itself.
    if (worker_.joinable()) worker_.join();
  }
  // The id of the next body that starts.
  int64_t Started() {
    // The limit turns a body that never starts into a failed check and an id of 0 instead of a
    // hang. The outer test covers the timeout, the inner one a closed channel.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    auto id = started_.Recv(ctx);
    cancel(Error());
    EXPECT_TRUE(id && *id) << "no body started";
    return id && *id ? **id : 0;
  }
  // A run under key that holds the worker until the test releases it.
  void Block(const std::string& key) {
    // Waits on the background context, so cancelling the worker does not free it; only blocker_
    // does.
    rs_.submit(key, "blocker", [this](Context) -> Error {
      blocker_.Wait(Context::Background());
      return {};
    }, Logger(log_));
  }

  // Every result the reporter hands the manager, by id, in the order they
  // were first carried. Posts until no result is pending.
  std::vector<cmdresults::Result> Results() {
    // Bounded, so that a result that is never accepted fails the check below instead of looping
    // for ever.
    for (int i = 0; i < 200 && reporter_->PendingResults() > 0; i++) {
      reporter_->Flush(Context::Background());
    }
    EXPECT_EQ(reporter_->PendingResults(), 0);
    std::vector<cmdresults::Result> out;
    std::set<int64_t> seen;
    for (const managerfake::LivePost& p : manager_->LivePosts()) {
      // An id of 0 marks a post without a result. Later posts that carry an id already seen are
      // skipped, so the list shows the first result for each id.
      if (p.result_id == 0 || !seen.insert(p.result_id).second) continue;
      auto doc = nlohmann::json::parse(p.body);
      auto r = cmdresults::DecodeResult(doc["state"]["command_result"]);
      EXPECT_TRUE(r.has_value());
      if (r) out.push_back(*r);
    }
    return out;
  }
  // For tests in which the order of the results does not matter.
  std::map<int64_t, cmdresults::Result> ResultsByID() {
    std::map<int64_t, cmdresults::Result> out;
    for (const cmdresults::Result& r : Results()) out[r.ID] = r;
    return out;
  }
  // Compares the whole message without its fields, so one text counts for different ids.
  int Logged(const std::string& msg) const {
    int n = 0;
    for (const Record& r : log_->Records()) n += r.message == msg;
    return n;
  }
  std::vector<std::string> Events() const {
    return eventMessages(dir_ / "eventlog");
  }

  runState rs_;
  serviceState st_;
  serviceHandler ev_;
  std::shared_ptr<CaptureHandler> log_ = std::make_shared<CaptureHandler>();
  // Declared before ctx_ and cancel_, which are initialised from it.
  std::pair<Context, CancelFunc> root_ = WithCancel(Context::Background());
  Context ctx_ = root_.first;
  CancelFunc cancel_ = root_.second;
  Channel<bool> workerDone_{1};
  // Has room for many starts, so a body does not wait for the test to read its id.
  Channel<int64_t> started_{64};
  Waker release_;
  Waker blocker_;
  bool ignore_stop_ = false;
  // Declared last and so destroyed first: the thread is joined before the members it uses go away.
  std::jthread worker_;
};

// The blocker keeps the worker busy, so that commands pile up behind it in a known order. A second
// command with the key of a waiting one is answered at once, while one with the key of a running
// one is queued.
TEST_F(RunStateTest, SameKeyWaitsOnceAndIsAnsweredQueued) {
  StartWorker();
  Block("schedule:flat");
  rs_.submitCommand(Backup(1, {"B", " a"}), "cfg", Logger(log_), ev_);
  // Waiting: the same VMs in another spelling are answered at once.
  rs_.submitCommand(Backup(2, {"A", "b"}), "cfg", Logger(log_), ev_);
  // Queued under the key that FileBackup(3, "Docs") gets, which shows that keys are compared
  // whatever kind of run is waiting.
  Block("filejob:docs");
  rs_.submitCommand(FileBackup(3, "Docs"), "cfg", Logger(log_), ev_);
  EXPECT_EQ(Logged("already queued behind the running backup; not starting a second run"), 2);
  // The two queued runs are command 1 and the second blocker; commands 2 and 3 are the two found
  // already queued.
  EXPECT_EQ(Logged("queued behind the running backup"), 2);
  {
    auto got = ResultsByID();
    // Command 1 has no result yet, as its body has not started.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[2], (cmdresults::Result{2, true, "already queued behind the running backup"}));
    EXPECT_EQ(got[3], (cmdresults::Result{3, true, "already queued behind the running backup"}));
  }
  blocker_.Notify();
  ASSERT_EQ(Started(), 1);
  // Running: the same key waits behind it.
  rs_.submitCommand(Backup(4, {"a", "B"}), "cfg", Logger(log_), ev_);
  // Lets the body of 1 end and then the second blocker, which was queued ahead of 4.
  release_.Notify();
  blocker_.Notify();
  ASSERT_EQ(Started(), 4);
  release_.Notify();
  // Both bodies answered for themselves; the wrapper marked them answered.
  auto [wait, cancel] = WithTimeout(Context::Background(), 10s);
  // Two blockers and the bodies of 1 and 4 make four runs. Commands 2 and 3 made none.
  for (int i = 0; i < 4; i++) {
    auto f = rs_.done.Recv(wait);
    ASSERT_TRUE(f && *f);
    EXPECT_FALSE((*f)->Err);
  }
  cancel(Error());
  auto got = ResultsByID();
  EXPECT_EQ(got[1], (cmdresults::Result{1, true, ""}));
  EXPECT_EQ(got[4], (cmdresults::Result{4, true, ""}));
  // Nothing is open any more, so this adds neither a result nor a warning.
  rs_.reportStopped(Logger(log_));
  EXPECT_EQ(Results().size(), 4u);
  EXPECT_EQ(Logged("commands were still open when the service stopped; reporting them as not run"),
            0);
}

// Stops with one command running, two in the queue and one still in the channel. Each gets exactly
// one result: the running one from its body, the others from reportStopped.
TEST_F(RunStateTest, StopAnswersEveryCommandOnce) {
  StartWorker();
  rs_.submitCommand(Backup(7, {"web"}), "cfg", Logger(log_), ev_);
  ASSERT_EQ(Started(), 7);
  // Id 9 is submitted before 8, so that the order of the answers below shows the order of taking
  // and not that of the numbers.
  rs_.submitCommand(FileBackup(9, "Docs"), "cfg", Logger(log_), ev_);
  rs_.submitCommand(Backup(8, {"db"}), "cfg", Logger(log_), ev_);
  Channel<live::Command> commands(commandQueueDepth);
  rs_.intake(Backup(10, {"x"}), commands, Logger(log_));  // taken, never dispatched

  // The order a stopping service needs: the context ends first so the body can react, and open
  // commands are answered only after shutdown has waited for it.
  cancel_(Error());
  rs_.stopTakingCommands();
  rs_.shutdown(workerDone_, st_, Logger(log_), ev_);
  rs_.reportStopped(Logger(log_));
  EXPECT_EQ(Logged("a run is in flight; waiting for it to finish its cleanup before the service "
                   "stops"),
            1);
  EXPECT_EQ(Logged("a cancelled run has not finished its cleanup; the service is exiting anyway"),
            0);

  const std::string stopped = "the service stopped before this command finished";
  std::vector<cmdresults::Result> got = Results();
  ASSERT_EQ(got.size(), 4u);
  // Comes first because the body set its result while shutdown was still waiting.
  EXPECT_EQ(got[0], (cmdresults::Result{7, false, "body saw the stop"}));
  EXPECT_EQ(got[1], (cmdresults::Result{9, false, stopped}));
  EXPECT_EQ(got[2], (cmdresults::Result{8, false, stopped}));
  EXPECT_EQ(got[3], (cmdresults::Result{10, false, stopped}));
  std::string text = log_->Text();
  EXPECT_NE(text.find("level=WARN msg=\"commands were still open when the service stopped; "
                      "reporting them as not run\" count=3 ids=\"[9 8 10]\""),
            std::string::npos)
      << text;
  // Runs that waited never started; the state records no manager run.
  EXPECT_FALSE(started_.HasItem());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "vellbrim" / "service-state.json"));

  // Too late: an answered id comes again, a new one is refused.
  rs_.intake(Backup(8, {"db"}), commands, Logger(log_));
  rs_.intake(Backup(11, {"db"}), commands, Logger(log_));
  // Id 0 is not tracked, so it passes the copy check and reaches refuse, which gives it neither a
  // result nor a log line.
  rs_.intake(Backup(0, {"db"}), commands, Logger(log_));
  got = Results();
  // Of the three late commands only 11 adds a result: 8 is dropped as a copy and 0 cannot be
  // answered.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[4],
            (cmdresults::Result{11, false, "the service stopped before this command was taken"}));
  EXPECT_EQ(Logged("not taking a command from the manager"), 1);
}

// A body that ignores the cancel outlasts the grace. shutdown has to return anyway, and the
// command still gets its answer.
TEST_F(RunStateTest, BusyAfterTheGrace) {
  runShutdownGrace = 100ms;
  ignore_stop_ = true;
  StartWorker();
  rs_.submitCommand(Backup(3, {"web"}), "cfg", Logger(log_), ev_);
  ASSERT_EQ(Started(), 3);
  cancel_(Error());
  rs_.stopTakingCommands();
  // Read before shutdown sets its own deadline, so the time measured cannot come out shorter than
  // the grace.
  const auto begun = std::chrono::steady_clock::now();
  rs_.shutdown(workerDone_, st_, Logger(log_), ev_);
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 100ms);
  // The body is still waiting here, so id 3 is open and is answered as not finished.
  rs_.reportStopped(Logger(log_));
  EXPECT_NE(log_->Text().find("level=ERROR msg=\"a cancelled run has not finished its cleanup; the "
                              "service is exiting anyway\" waited=100ms"),
            std::string::npos)
      << log_->Text();
  // The body ends late; its own result finds the id answered.
  release_.Notify();
  // Joined before the results are read, so that the late result of the body has been set by then
  // and would show.
  worker_.join();
  auto got = Results();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (cmdresults::Result{3, false, "the service stopped before this command finished"}));
}

// The cancelled flat run ends while shutdown waits, and shutdown itself must record it, since no
// loop reads done any more.
TEST_F(RunStateTest, ShutdownRecordsTheCancelledFlatRun) {
  StartWorker();
  rs_.submit("schedule:flat", "scheduled backup", [this](Context ctx) -> Error {
    EXPECT_FALSE(started_.Send(Context::Background(), 1));
    // Returns only once the context has ended, so the error can come from nothing but the stop.
    ctx.Wait();
    return Error::New("stopped because the service is shutting down");
  }, Logger(log_));
  // Waits behind the flat run. The single event expected below shows that it leaves no trace in
  // the event log.
  rs_.submit("job:nightly", "job Nightly", [](Context) -> Error { return Error::New("never"); },
             Logger(log_));
  ASSERT_EQ(Started(), 1);
  cancel_(Error());
  rs_.stopTakingCommands();
  rs_.shutdown(workerDone_, st_, Logger(log_), ev_);
  EXPECT_EQ(st_.LastRunError, "stopped because the service is shutting down");
  EXPECT_NE(st_.LastRunFinished, Clock::time_point{});
  EXPECT_EQ(Events(), Strings{"Scheduled backup failed: stopped because the service is shutting down"});
  // shutdown has emptied the channel, so no finished run is left unrecorded.
  EXPECT_TRUE(rs_.done.TryRecv() == std::nullopt);
}

// Nobody reads the channel, so an intake that waited for room would hang this test. Command 1
// fills the one place and 2 is refused.
TEST_F(RunStateTest, IntakeRefusesWithoutWaiting) {
  Channel<live::Command> commands(1);
  rs_.intake(Backup(1, {"a"}), commands, Logger(log_));
  rs_.intake(Backup(2, {"b"}), commands, Logger(log_));
  // Answered already: no second result and no second line.
  rs_.intake(Backup(2, {"b"}), commands, Logger(log_));
  // A negative id is not tracked: it finds the channel full as well, but gets no result and no log
  // line.
  rs_.intake(Backup(-4, {"b"}), commands, Logger(log_));
  auto got = Results();
  // Command 1 is still open in the channel, so only the refusal of 2 has reached the manager.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (cmdresults::Result{2, false, "the service was too busy to take this command"}));
  EXPECT_EQ(Logged("not taking a command from the manager"), 1);
  EXPECT_NE(log_->Text().find("id=2 action=backup why=\"the service was too busy to take this "
                              "command\""),
            std::string::npos)
      << log_->Text();
  auto first = commands.TryRecv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ID, 1);
}

// The manager's copies of a command that runs are neither queued nor
// refused, whether the channel is full or the service is stopping: the
// run's own result is the one answer, and one run is made.
TEST_F(RunStateTest, CopiesOfATakenCommandAreIgnored) {
  StartWorker();
  Channel<live::Command> commands(1);
  rs_.intake(Backup(5, {"web"}), commands, Logger(log_));
  // Plays the service's loop, which takes commands from the channel and submits them. The one
  // place is free again afterwards.
  std::optional<live::Command> first = commands.TryRecv();
  ASSERT_TRUE(first);
  rs_.submitCommand(*first, "cfg", Logger(log_), ev_);
  ASSERT_EQ(Started(), 5);
  rs_.intake(Backup(6, {"db"}), commands, Logger(log_));  // fills the channel
  rs_.intake(Backup(5, {"web"}), commands, Logger(log_));
  rs_.intake(Backup(6, {"db"}), commands, Logger(log_));  // a copy of the waiting one
  rs_.stopTakingCommands();
  rs_.intake(Backup(5, {"web"}), commands, Logger(log_));
  rs_.intake(Backup(7, {"x"}), commands, Logger(log_));  // new: refused
  release_.Notify();
  auto [wait, cancel] = WithTimeout(Context::Background(), 10s);
  // Once the finished run has arrived the body has set its result, so the results read next are
  // complete.
  auto f = rs_.done.Recv(wait);
  cancel(Error());
  ASSERT_TRUE(f && *f);
  auto got = ResultsByID();
  // Command 6 has no result because it still waits in the channel and reportStopped is not called
  // here.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[5], (cmdresults::Result{5, true, ""}));
  EXPECT_EQ(got[7], (cmdresults::Result{7, false, "the service stopped before this command was taken"}));
  EXPECT_EQ(Logged("not taking a command from the manager"), 1);
  // No copy of 5 started a second body.
  EXPECT_FALSE(started_.HasItem());
  // Exactly one 6 is in the channel: its copy was dropped before it could be sent or refused.
  std::optional<live::Command> waiting = commands.TryRecv();
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->ID, 6);
  EXPECT_FALSE(commands.HasItem());
}

TEST_F(RunStateTest, RecordFinished) {
  const Clock::time_point at = Clock::now();
  // A job's run fails, yet the state, the file and the event log stay as they were, because only
  // the flat run is recorded.
  runqueue::Finished job{.Key = "job:nightly", .Name = "job Nightly", .Started = at - 5s,
                         .At = at, .Err = Error::New("broke")};
  recordFinished(job, st_, Logger(log_), ev_);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "vellbrim" / "service-state.json"));
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(st_.LastRunFinished, Clock::time_point{});

  // Started 90.5 seconds before its end. The successful pass below logs 90, as whole seconds are
  // cut off and not rounded.
  runqueue::Finished flat{.Key = "schedule:flat", .Name = "scheduled backup",
                          .Started = at - 90500ms, .At = at, .Err = Error::New("PBS said no")};
  recordFinished(flat, st_, Logger(log_), ev_);
  EXPECT_EQ(st_.LastRunError, "PBS said no");
  EXPECT_EQ(Events(), Strings{"Scheduled backup failed: PBS said no"});
  // Read back from disk, to show that the failure was saved and not only kept in memory.
  auto saved = nlohmann::json::parse(testsupport::ReadText((dir_ / "vellbrim" / "service-state.json").string()));
  EXPECT_EQ(saved["last_run_error"], "PBS said no");

  flat.Err = Error();
  recordFinished(flat, st_, Logger(log_), ev_);
  // The loop clears the error when it starts the next flat run, not here.
  EXPECT_EQ(st_.LastRunError, "PBS said no");
  EXPECT_EQ(Events().back(), "Scheduled backup finished OK");
  EXPECT_NE(log_->Text().find("msg=\"scheduled backup finished\" secs=90"), std::string::npos)
      << log_->Text();
}

}  // namespace
}  // namespace vellbrim::cli
