/*
 * Drives the scheduler loop one pass at a time on a clock the test sets, and checks what the loop
 * ran, dispatched, logged and reported. Most cases are rows of a scenario table: one parameterised
 * test writes the configuration and stored state, starts the loop, plays the steps, stops it and
 * compares the records. The separate tests cover what a row cannot express, such as a dispatch or
 * run held open, a fake manager and records left by an earlier process. Where a test feeds the
 * loop by hand, it raises injected_ by the passes it expects, since waiting for the loop means
 * waiting until passes_ equals injected_.
 */
#include "cmd/vellbrim/service_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include <fmt/format.h>

#include "cmd/vellbrim/service_files.h"
#include "cmd/vellbrim/service_loop_test.h"
#include "config/schedule.h"
#include "platform/winpath.h"
#include "testing/manager_fake/fake.h"
#include "testing/manager_fake/trusted.h"

namespace vellbrim::cli {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// An empty weekday list means every day. Setting VMs rather than Paths makes the run appear as
// "job:" plus the lower-case name in the expected runs.
config::Job VMJob(const std::string& name, std::vector<std::string> times,
                  std::vector<std::string> weekdays = {}) {
  config::Job j;
  j.Name = name;
  j.Times = std::move(times);
  j.Weekdays = std::move(weekdays);
  j.VMs = {"web"};
  return j;
}
// Paths in place of VMs makes this a file job, whose runs appear as "filejob:" plus the lower-case
// name.
config::Job FileJob(const std::string& name, std::vector<std::string> times) {
  config::Job j;
  j.Name = name;
  j.Times = std::move(times);
  j.Paths = {"C:\\data"};
  return j;
}

// One step of a scenario: the clock moves to at, the configuration is
// edited (or replaced by raw text), then a tick or a manager command.
struct Step {
  // May lie before the time of the previous step; the scenario that sets the clock back depends on
  // that.
  std::string at = "";
  // Works on the fixture's cfg_, which lasts through the scenario, so edits add up. An edit with
  // an empty body writes the last good configuration again after raw text.
  std::function<void(config::Config&)> edit = nullptr;
  // Wins over edit when both are set, and leaves cfg_ as it was.
  std::optional<std::string> raw = std::nullopt;
  // The marker is negative because 0 is an id that a scenario really sends.
  int64_t command = -1;  // -1: a tick
  // The command is a copy of one taken before: the intake ignores it, and
  // the loop has no pass for it.
  bool copy = false;
};

struct Scenario {
  std::string name = "";
  // Null leaves the fixture's configuration unchanged; it is written to disk either way.
  std::function<void(config::Config&)> config = nullptr;
  std::function<void()> state = nullptr;  // writes service-state.json before the start
  // The loop makes its first pass at this time, before any step, so a scenario without steps still
  // tests one pass.
  std::string start = "";
  std::vector<Step> steps = {};
  // The complete list in order: a run that is not named here fails the scenario, and an empty list
  // means that nothing may run.
  std::vector<std::string> runs = {};
  std::vector<int64_t> dispatched = {};
  // Message and how many records carry it.
  std::vector<std::pair<std::string, int>> counts = {};
  // Fragments of the log's text form that must appear.
  std::vector<std::string> lines = {};
  // Each entry is the beginning of an event's text, but the list itself is complete and in order,
  // unlike counts and lines, which check only what they name.
  std::vector<std::string> events = {};
};

// A job's slot and print as an earlier run of the service left them.
std::function<void()> Slots(std::map<std::string, std::pair<std::string, std::string>> jobs,
                            std::string last_slot = "") {
  // Captures by value, because the table is built long before the test calls this. The print must
  // be the one the job's times and weekdays give, such as "times=02:00;weekdays=" for 02:00 daily;
  // with another print the job would count as changed and its earlier slots would not be caught
  // up.
  return [jobs, last_slot] {
    serviceState st;
    // Both maps have to exist before the loop below dereferences them; with no jobs they are saved
    // empty.
    st.JobSlots.emplace();
    st.JobSchedules.emplace();
    for (const auto& [name, slot_print] : jobs) {
      (*st.JobSlots)[name] = At(slot_print.first);
      (*st.JobSchedules)[name] = slot_print.second;
    }
    if (!last_slot.empty()) st.LastSlot = At(last_slot);
    st.save(Logger());
  };
}

// Writes the text as it stands instead of going through serviceState::save, so a scenario can
// leave a file that does not parse.
std::function<void()> StateText(std::string text) {
  return [text] {
    auto host = platform::HostFile(serviceStatePath());
    ASSERT_TRUE(host.has_value());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the loop starts and reads it.
    std::ofstream(*host, std::ios::trunc) << text;
  };
}

// The job is added on Tuesday at 10:05, five minutes after its slot, so the first run named is
// Wednesday's.
const char kNewAt[] =
    "job schedule set; its first run is at Wed 2025-03-05 10:00, and earlier slots are not caught up";
const char kUnusable[] =
    "schedule: the jobs list is not usable, so nothing will run; polling and heartbeating only "
    "until it is fixed";
const char kMissedJob[] =
    "missed scheduled job (host off or service stopped); outside the catch-up window, skipping";
const char kCannotLoad[] = "cannot load config; retrying";

// Each scenario makes one pass at its start and one per tick, and the counts follow from that: a
// message logged on every idle pass appears three times with two ticks.
const Scenario kScenarios[] = {
      {.name = "a job added at 10:05 for 10:00 waits for the next day",
       .config = [](config::Config& c) { c.Schedule.Jobs = {VMJob("Nightly", {"10:00"})}; },
       .start = "2025-03-04 10:05",
       .steps = {{.at = "2025-03-04 23:59"}, {.at = "2025-03-05 10:00"}},
       .runs = {"job:nightly"},
       .lines = {std::string("msg=\"") + kNewAt + "\" job=Nightly change=new"}},
      {.name = "02:00 retimed to 03:00 at 02:30 runs at 03:00",
       .config = [](config::Config& c) { c.Schedule.Jobs = {VMJob("Nightly", {"02:00"})}; },
       .start = "2025-03-04 01:50",
       .steps = {{.at = "2025-03-04 02:00"},
                 {.at = "2025-03-04 02:30",
                  .edit = [](config::Config& c) { c.Schedule.Jobs[0].Times = {{"03:00"}}; }},
                 {.at = "2025-03-04 03:00"}},
       .runs = {"job:nightly", "job:nightly"},
       .lines = {"first run is at Tue 2025-03-04 03:00, and earlier slots are not caught up\" "
                 "job=Nightly change=retimed"}},
      {.name = "a VM list change does not re-arm a job",
       .config = [](config::Config& c) { c.Schedule.Jobs = {VMJob("Nightly", {"02:00"})}; },
       .start = "2025-03-04 01:50",
       .steps = {{.at = "2025-03-04 01:55",
                  .edit = [](config::Config& c) { c.Schedule.Jobs[0].VMs = {"db"}; }},
                 {.at = "2025-03-04 02:00"}},
       .runs = {"job:nightly"},
       .counts = {{"job schedule set; its first run is at Tue 2025-03-04 02:00, and earlier "
                   "slots are not caught up",
                   1}}},
      {.name = "a slot missed while down runs on the first pass within the window",
       .config = [](config::Config& c) { c.Schedule.Jobs = {VMJob("Nightly", {"02:00"})}; },
       .state = Slots({{"Nightly", {"2025-03-03 02:00", "times=02:00;weekdays="}}}),
       .start = "2025-03-04 09:00",
       .runs = {"job:nightly"}},
      {.name = "a slot missed while down outside a one-hour window is reported",
       .config =
           [](config::Config& c) {
             c.Schedule.Jobs = {VMJob("Nightly", {"02:00"})};
             // At the 09:00 start the 02:00 slot is seven hours old, so a window of one hour
             // leaves it out. The scenario before has the same slot without this setting, and
             // there it runs.
             c.Schedule.CatchUpHours = 1;
           },
       .state = Slots({{"Nightly", {"2025-03-03 02:00", "times=02:00;weekdays="}}}),
       .start = "2025-03-04 09:00",
       .steps = {{.at = "2025-03-05 02:00"}},
       .runs = {"job:nightly"},
       .lines = {std::string("msg=\"") + kMissedJob + "\" job=Nightly scheduled=\"2025-03-04 02:00\""},
       .events = {"Missed the job Nightly scheduled for 2025-03-04 02:00"}},
      {.name = "removing the last jobs forgets their state and the flat schedule runs",
       .config =
           [](config::Config& c) {
             // Nightly stands before Docs here, yet the log line expected below names "Docs,
             // Nightly": the dropped names come sorted, not in list order.
             c.Schedule.Jobs = {VMJob("Nightly", {"02:00"}), FileJob("Docs", {"03:00"})};
             // This slot passes at 10:00 while jobs still exist. The tick at 10:01 finds none left
             // and starts it one minute late; the tick at 10:02 must not start it again.
             c.Schedule.Times = {{"10:00"}};
           },
       .start = "2025-03-04 09:00",
       .steps = {{.at = "2025-03-04 10:01",
                  .edit = [](config::Config& c) { c.Schedule.Jobs.clear(); }},
                 {.at = "2025-03-04 10:02"}},
       .runs = {"schedule:flat"},
       .counts = {{"no scheduled jobs; forgot the per-job schedule state", 1}},
       .lines = {"msg=\"no scheduled jobs; forgot the per-job schedule state\" dropped=\"Docs, "
                 "Nightly\"",
                 "msg=\"starting scheduled backup\" scheduled=\"2025-03-04 10:00\" late=1m0s"},
       .events = {"Scheduled backup finished OK"}},
      {.name = "with jobs the flat times never run",
       .config =
           [](config::Config& c) {
             c.Schedule.Jobs = {VMJob("Nightly", {"02:00"})};
             // The tick at exactly 10:00 would start this slot if the flat times counted beside a
             // job list.
             c.Schedule.Times = {{"10:00"}};
           },
       .start = "2025-03-04 09:00",
       .steps = {{.at = "2025-03-04 10:00"}, {.at = "2025-03-05 02:00"}},
       .runs = {"job:nightly"}},
      {.name = "two jobs due on one pass run in list order",
       .config =
           [](config::Config& c) {
             // The file job comes first, so a loop that took the VM jobs ahead of the file jobs
             // would fail here.
             c.Schedule.Jobs = {FileJob("Docs", {"02:00"}), VMJob("Nightly", {"02:00"})};
           },
       .start = "2025-03-04 01:00",
       .steps = {{.at = "2025-03-04 02:00"}},
       .runs = {"filejob:docs", "job:nightly"}},
      {.name = "a copy of a dispatched id is never dispatched again, also after another",
       .start = "2025-03-04 09:00",
       .steps = {{.at = "2025-03-04 09:00", .command = 5},
                 {.at = "2025-03-04 09:00", .command = 5, .copy = true},
                 {.at = "2025-03-04 09:00", .command = 6},
                 {.at = "2025-03-04 09:01", .command = 5, .copy = true},
                 {.at = "2025-03-04 09:02", .command = 6, .copy = true}},
       .dispatched = {5, 6},
       .counts = {{"ignoring a repeated command from the manager", 0}}},
      {.name = "a first command with id 0 is ignored",
       .start = "2025-03-04 09:00",
       .steps = {{.at = "2025-03-04 09:00", .command = 0}},
       .counts = {{"ignoring a repeated command from the manager", 1}}},
      {.name = "an unusable job list runs nothing and says so on every idle pass",
       .config =
           [](config::Config& c) {
             // The weekday "Mo" makes the whole list unusable; the usable form is "mon".
             c.Schedule.Jobs = {VMJob("Nightly", {"02:00"}, {"Mo"})};
             // Due at the first tick, with yesterday's slot stored as the last one, so a fall back
             // to the flat times would show up as a run.
             c.Schedule.Times = {{"10:00"}};
           },
       .state = Slots({}, "2025-03-03 10:00"),
       .start = "2025-03-04 09:00",
       .steps = {{.at = "2025-03-04 10:00"}, {.at = "2025-03-04 10:01"}},
       .counts = {{kUnusable, 1},
                  {"scheduled jobs are not usable", 3},
                  {"cannot run the scheduled jobs", 3}}},
      {.name = "two file jobs that would share a job folder run neither",
       .config =
           [](config::Config& c) {
             // The names differ, but both turn into the backup id "proj-a". Neither job runs,
             // since the list as a whole is refused.
             c.Schedule.Jobs = {FileJob("Proj.A", {"02:00"}), FileJob("Proj A", {"02:00"})};
           },
       .start = "2025-03-04 01:00",
       .steps = {{.at = "2025-03-04 02:00"}},
       .counts = {{kUnusable, 1}, {"cannot run the scheduled jobs", 2}},
       .lines = {"would share the backup id \\\"proj-a\\\"; rename one"}},
      {.name = "the clock set back a day runs no handled slot again",
       .config = [](config::Config& c) { c.Schedule.Jobs = {VMJob("Nightly", {"02:00"})}; },
       .start = "2025-03-04 01:00",
       .steps = {{.at = "2025-03-04 02:00"},
                 {.at = "2025-03-03 02:00"},
                 {.at = "2025-03-03 02:01"},
                 {.at = "2025-03-04 02:01"},
                 {.at = "2025-03-05 02:00"}},
       .runs = {"job:nightly", "job:nightly"}},
      {.name = "the clock forward a week gives one missed warning and event per job",
       .config =
           [](config::Config& c) {
             // The jump passes eight slots of each job, from 4 to 11 March, yet only the latest
             // one is reported per job. Those are 21 and 20 hours old at 23:00, both outside the
             // window, and the second tick reports nothing more.
             c.Schedule.Jobs = {VMJob("Nightly", {"02:00"}), FileJob("Docs", {"03:00"})};
           },
       .start = "2025-03-04 01:00",
       .steps = {{.at = "2025-03-11 23:00"}, {.at = "2025-03-11 23:01"}},
       .counts = {{kMissedJob, 2}},
       .events = {"Missed the job Nightly scheduled for 2025-03-11 02:00",
                  "Missed the job Docs scheduled for 2025-03-11 03:00"}},
      {.name = "a truncated state file is the empty state and nothing is caught up",
       .config = [](config::Config& c) { c.Schedule.Times = {{"10:00"}}; },
       .state = StateText("{\"last_slot\": \"2025-03-0"),
       .start = "2025-03-04 10:05",
       .steps = {{.at = "2025-03-04 10:06"}},
       .lines = {"msg=\"next backup scheduled\" at=\"Wed 2025-03-05 10:00\""}},
      {.name = "a last slot in the future holds the flat schedule until it passes",
       .config = [](config::Config& c) { c.Schedule.Times = {{"10:00"}}; },
       .state = Slots({}, "2025-03-05 10:00"),
       .start = "2025-03-04 10:01",
       .steps = {{.at = "2025-03-05 10:01"}, {.at = "2025-03-06 10:01"}},
       .runs = {"schedule:flat"},
       .events = {"Scheduled backup finished OK"}},
      {.name = "a flat slot 20 minutes old is missed with a 3-minute window",
       .config =
           [](config::Config& c) {
             c.Schedule.Times = {{"10:00"}};
             // Fractions of an hour count: 0.05 hours are 3 minutes, and the slot is 20 minutes
             // old at the start.
             c.Schedule.CatchUpHours = 0.05;
           },
       .state = Slots({}, "2025-03-03 10:00"),
       .start = "2025-03-04 10:20",
       .lines = {"msg=\"missed scheduled backup (host off or service stopped); outside the "
                 "catch-up window, skipping\" scheduled=\"2025-03-04 10:00\""},
       .events = {"Missed the backup scheduled for 2025-03-04 10:00; it was outside the catch-up "
                  "window"}},
      {.name = "an unreadable configuration is told once per distinct text; a command waits",
       .start = "2025-03-04 09:00",
       .steps = {{.at = "2025-03-04 09:01", .raw = "{"},
                 {.at = "2025-03-04 09:02", .command = 7},
                 {.at = "2025-03-04 09:03"},
                 {.at = "2025-03-04 09:04", .raw = "[1]"},
                 {.at = "2025-03-04 09:05", .edit = [](config::Config&) {}},
                 {.at = "2025-03-04 09:06", .raw = "[1]"},
                 {.at = "2025-03-04 09:07", .edit = [](config::Config&) {}, .command = 7}},
       .dispatched = {7},
       .counts = {{kCannotLoad, 3}},
       .events = {"cannot load config; retrying: ", "cannot load config; retrying: ",
                  "cannot load config; retrying: "}},
  };

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// Scenario; without it a failure would print the parameter as raw bytes.
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class LoopScenarioTest : public SchedulerLoopTest, public ::testing::WithParamInterface<Scenario> {};

// Plays one row of the table. The stored state is written before Start because the first pass
// already acts on it, and each step changes the configuration before its tick or command, so the
// pass it causes sees the new text.
TEST_P(LoopScenarioTest, Runs) {
  const Scenario& s = GetParam();
  if (s.config) s.config(cfg_);
  WriteConfig();
  if (s.state) s.state();
  Start(s.start);
  for (const Step& step : s.steps) {
    if (step.raw) {
      WriteConfigText(*step.raw);
    } else if (step.edit) {
      step.edit(cfg_);
      WriteConfig();
    }
    if (step.command < 0) {
      Tick(step.at);
    } else if (step.copy) {
      // Goes straight to the reporter without raising injected_: no pass will come for a copy, and
      // counting one would leave passes_ short of it.
      clock_->Set(At(step.at));
      live::Command c;
      c.ID = step.command;
      c.Action = "disks";
      liveReporter.load()->OnCommand(c);
      Settle();
    } else {
      // The clock moves first, so the pass that takes the command already runs at the step's time.
      clock_->Set(At(step.at));
      Command(step.command);
    }
  }
  // Stopping before the comparisons also brings in whatever the stop sequence itself records.
  Stop();
  EXPECT_THAT(Runs(), ElementsAreArray(s.runs));
  EXPECT_THAT(Dispatched(), ElementsAreArray(s.dispatched));
  // An exact count, so 0 checks that a message is absent.
  for (const auto& [msg, n] : s.counts) EXPECT_EQ(Count(msg), n) << msg;
  const std::string text = log_->Text();
  for (const std::string& line : s.lines) EXPECT_THAT(text, HasSubstr(line));
  std::vector<::testing::Matcher<std::string>> events;
  for (const std::string& e : s.events) events.push_back(StartsWith(e));
  EXPECT_THAT(Events(), ElementsAreArray(events));
}

// The seventeenth command that arrives while sixteen wait is refused at
// once; the sixteen are dispatched in order once the loop is free.
TEST_F(SchedulerLoopTest, FullCommandQueueRefusesAtOnce) {
  // Holds the loop inside the dispatch of command 1, so the commands sent after it can only queue.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  on_dispatch_ = [released](const live::Command& c) {
    if (c.ID == 1) released.wait();
  };
  WriteConfig();
  Start("2025-03-04 09:00");
  // Returns without waiting for a pass, which could not end while command 1 is held.
  auto send = [](int64_t id) {
    live::Command c;
    c.ID = id;
    c.Action = "disks";
    liveReporter.load()->OnCommand(c);
  };
  send(1);
  // Command 1 must have left the queue before the others are sent. If it still took one of the
  // sixteen places, command 17 would be refused instead of 18.
  WaitDispatched(1);
  for (int64_t id = 2; id <= 17; id++) send(id);
  send(18);
  // Checked while the loop is still held, which shows that the refusal comes from the intake and
  // not from a later pass.
  EXPECT_EQ(liveReporter.load()->ResultHead(),
            (cmdresults::Result{18, false, "the service was too busy to take this command"}));
  {
    std::lock_guard lock(mu_);
    // Commands 1 to 17 each get a pass of their own; the refused 18 gets none.
    injected_ += 17;
  }
  // Has to come before Settle, which would otherwise wait for passes that cannot end.
  release.set_value();
  Settle();
  std::vector<int64_t> want;
  for (int64_t id = 1; id <= 17; id++) want.push_back(id);
  EXPECT_THAT(Dispatched(), ElementsAreArray(want));
}

// At stop, a command that is still open is answered before the reporter
// ends, and the reporter's final posts carry the answer to the manager.
TEST_F(SchedulerLoopTest, StopAnswersOpenCommandsInTheFinalPosts) {
  managerfake::Options opts;
  opts.agent_tokens = {"agent-token"};
  auto fake = managerfake::StartTrusted(env_, dir_ / "manager.pem", opts);
  ASSERT_TRUE(fake.has_value()) << fake.error().Message();
  (*fake)->SetLiveInterval(1);
  // Must be one of the tokens given to the fake manager above, or it would not accept the agent's
  // posts.
  cfg_.AgentToken = "agent-token";
  cfg_.Report.URL = (*fake)->URL();
  // Keeps the fixture from answering the command it records, so command 9 is still open when the
  // loop stops.
  answer_dispatched_ = false;
  WriteConfig();
  Start("");
  (*fake)->QueueCommand(R"({"id":9,"action":"disks"})");
  // Stopping earlier could end the loop before it had taken the command, and then nothing would be
  // open to answer.
  WaitDispatched(9);
  Stop();

  // Ledger gives positions in LivePosts of the posts that carried a result for id 9. The check for
  // an empty list guards the front() below.
  const std::vector<size_t> carried = (*fake)->Ledger(9);
  ASSERT_FALSE(carried.empty());
  const managerfake::LivePost post = (*fake)->LivePosts()[carried.front()];
  EXPECT_THAT(post.body, HasSubstr(R"({"id":9,"ok":false,"error":"the service stopped before this command finished"})"));
}

// A job due every minute with a run slower than a minute keeps one run
// waiting behind the running one, however many slots pass meanwhile.
TEST_F(SchedulerLoopTest, AJobDueEveryMinuteKeepsOneRunWaiting) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Replaces the VM run with one that records itself and then blocks until the test releases it.
  // The future is shared, so each run can wait on its own copy.
  scheduledRuns.vm = [this, released](const Context&, const std::string&,
                                      const agent::JobSchedule& j, Clock::time_point,
                                      const Logger&, const serviceHandler&) {
    // Recorded before the wait, so a run that is held already counts as started.
    Error err = Ran("job:" + platform::ToLower(j.Name));
    released.wait();
    return err;
  };
  std::vector<std::string> every_minute;
  // Gives all 1440 minutes of the day as times; m = 605, for example, becomes "10:05".
  for (int m = 0; m < 24 * 60; m++) every_minute.push_back(fmt::format("{:02d}:{:02d}", m / 60, m % 60));
  cfg_.Schedule.Jobs = {VMJob("Busy", every_minute)};
  WriteConfig();
  Start("2025-03-04 10:00");
  for (int m = 1; m <= 5; m++) {
    clock_->Set(At(fmt::format("2025-03-04 10:{:02d}", m)));
    // The lock is held from before the count is raised until wait_for lets go of it, so the end of
    // the pass cannot be missed between the two.
    std::unique_lock lock(mu_);
    injected_++;
    // The channel holds one tick. It has room because the previous turn waited for its pass to
    // end.
    ASSERT_TRUE(ticker_->C.TrySend(Now()));
    // Waits for the pass only, not for the run, which is still held. The limit is real time and
    // does not follow the test's clock.
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(20),
                             [&] { return passes_ == injected_; }));
  }
  release.set_value();
  Settle();
  // One slot starts a run, the next leaves one waiting, and the slots after that add none, so five
  // minutes end in two runs.
  EXPECT_THAT(Runs(), ElementsAreArray({"job:busy", "job:busy"}));
}

// The runs the last process recorded and never ended, met at the next
// start: a run that never started runs once while its slot is inside the
// catch-up window; every other record is reported failed and not run. No
// slot runs again.
TEST_F(SchedulerLoopTest, RecordedRunsAtTheNextStart) {
  cfg_.Schedule.Jobs = {VMJob("Nightly", {"02:00"}), FileJob("Docs", {"02:00"})};
  WriteConfig();
  // Equals what both jobs give, so the loop takes them as known and unchanged, and their stored
  // slots count.
  const std::string print = "times=02:00;weekdays=";
  std::ofstream(dir_ / "vellbrim/service-state.json")
      << nlohmann::json{{"last_slot", "2025-03-04T02:00:00Z"},
                        {"job_slots", {{"Nightly", "2025-03-03T02:00:00Z"}, {"Docs", "2025-03-04T02:00:00Z"}}},
                        {"job_schedules", {{"Nightly", print}, {"Docs", print}}}}
             .dump();
  // Builds one record as the service stores it. An empty job is left out, as for the flat
  // schedule, and a record without "started" is a run that was queued but had not begun.
  const auto rec = [](const std::string& key, const std::string& name, const std::string& job,
                      const std::string& slot, bool started) {
    nlohmann::json r = {{"key", key}, {"name", name}, {"slot", slot}, {"queued", slot}};
    if (!job.empty()) r["job"] = job;
    if (started) r["started"] = slot;
    return r;
  };
  std::ofstream(dir_ / "vellbrim/service-runs.json") << nlohmann::json::array({
      // Started and cut off; its slot is newer than the one stored.
      rec("job:nightly", "job Nightly", "Nightly", "2025-03-04T02:00:00Z", true),
      // Never started: a day old, then of today.
      rec("filejob:docs", "file job Docs", "Docs", "2025-03-03T02:00:00Z", false),
      rec("filejob:docs", "file job Docs", "Docs", "2025-03-04T02:00:00Z", false),
      // A job no longer configured, and the flat schedule while jobs run.
      rec("job:gone", "job Gone", "Gone", "2025-03-04T02:00:00Z", false),
      rec("schedule:flat", "scheduled backup", "", "2025-03-04T02:00:00Z", false),
  });

  // At 03:00 today's Docs slot is one hour old and is still run; yesterday's is 25 hours old and
  // is only reported.
  Start("2025-03-04 03:00");
  // A second pass, to show that neither the recorded runs nor their slots start again.
  Tick("2025-03-04 03:01");
  EXPECT_THAT(Runs(), ElementsAreArray({"filejob:docs"}));

  const std::string unstarted = "the service stopped before this run started";
  const std::string unfinished = "the service stopped before this run finished";
  const std::vector<std::string> events = Events();
  // Four records are lost but five events are expected, because the flat run gives two. They are
  // looked up one by one, so their order and other events do not matter.
  for (const std::string& want : {
           "Job Nightly for 2025-03-04 02:00 failed: " + unfinished,
           "File job Docs for 2025-03-03 02:00 failed: " + unstarted,
           "Job Gone for 2025-03-04 02:00 failed: " + unstarted,
           "Scheduled backup failed: " + unstarted,
           "Scheduled backup for 2025-03-04 02:00 failed: " + unstarted,
       }) {
    EXPECT_NE(std::find(events.begin(), events.end(), want), events.end()) << want;
  }
  EXPECT_EQ(Count("reporting a scheduled run as failed"), 4);
  EXPECT_EQ(Count("running a scheduled run that the service stopped before it started"), 1);

  // The file job's lost run is in its history; the flat one in the state.
  const nlohmann::json history = nlohmann::json::parse(testsupport::ReadText(dir_ / "cfg/file_runs.json"));
  // Must hold before history[0] is read: indexing a constant JSON array past its end is undefined.
  ASSERT_EQ(history.size(), 1u) << history.dump();
  EXPECT_EQ(history[0]["job"], "Docs");
  EXPECT_EQ(history[0]["ok"], false);
  EXPECT_EQ(history[0]["error"], unstarted);
  const nlohmann::json state =
      nlohmann::json::parse(testsupport::ReadText(dir_ / "vellbrim/service-state.json"));
  EXPECT_EQ(state["last_run_error"], unstarted);
  // Stored as 3 March before the start. The cut-off run's record moves it to 4 March; otherwise
  // the 02:00 slot, one hour old, would be caught up and run a second time.
  EXPECT_EQ(state["job_slots"]["Nightly"], "2025-03-04T02:00:00Z");
  // Every record has been settled, so another start would find nothing to report or run.
  EXPECT_EQ(testsupport::ReadText(dir_ / "vellbrim/service-runs.json"), "[]");
}

// The inventory and destinations are refreshed every five minutes, and on
// the pass after the local web UI saved a change.
TEST_F(SchedulerLoopTest, LocalUIChangeRefreshesDestinationsOnTheNextPass) {
  WriteConfig();
  Start("2025-03-04 09:00");
  auto destinations = [] {
    std::shared_ptr<const std::vector<live::Destination>> d =
        liveReporter.load()->Snapshot().Destinations;
    // The snapshot has no list until destinations have been set, which counts as none here.
    return d ? d->size() : 0;
  };
  ASSERT_EQ(destinations(), 0u);
  config::Target t;
  t.Root = "C:\\Backups";
  cfg_.Targets["store1"] = t;
  WriteConfig();
  Tick("2025-03-04 09:01");
  // Only one minute after the refresh at the start, so the saved target is not picked up yet.
  EXPECT_EQ(destinations(), 0u);
  localUIDirty = true;
  // The clock stays at 09:01, so only the flag can explain the refresh.
  Tick("2025-03-04 09:01");
  EXPECT_EQ(destinations(), 1u);
  EXPECT_FALSE(localUIDirty);

  cfg_.Targets["store2"] = t;
  WriteConfig();
  // Five minutes after the start but four after the refresh the flag caused at 09:01. The period
  // counts from the latest refresh, so the second target shows only at 09:06.
  Tick("2025-03-04 09:05");
  EXPECT_EQ(destinations(), 1u);
  Tick("2025-03-04 09:06");
  EXPECT_EQ(destinations(), 2u);
}

TEST(JobScheduleSummary, NamesTimesDaysAndNextSlot) {
  // Slots are worked out in local time; a fixed zone keeps the expected text the same on every
  // machine.
  testsupport::ScopedTZ tz("UTC0");
  config::ScheduleConfig sc;
  sc.Jobs = {VMJob("daily", {"01:00", "13:00"}, {"mon", "fri"}), FileJob("Docs", {"03:00"})};
  auto jobs = agent::JobSchedules(sc);
  ASSERT_TRUE(jobs.has_value()) << jobs.error().Message();
  // Noon on a Tuesday: the next day among Monday and Friday is Friday the 7th, at its first time,
  // 01:00. The 03:00 of Docs has passed today, so its next slot is Wednesday's.
  EXPECT_EQ(jobScheduleSummary(*jobs, At("2025-03-04 12:00")),
            "daily 01:00,13:00 (mon,fri) next Fri 2025-03-07 01:00; Docs 03:00 next Wed "
            "2025-03-05 03:00");
  EXPECT_EQ(jobScheduleSummary(*jobs, config::kZeroTime), "daily 01:00,13:00 (mon,fri); Docs 03:00");
  EXPECT_EQ(jobScheduleSummary({}, At("2025-03-04 12:00")), "");
}

INSTANTIATE_TEST_SUITE_P(Loop, LoopScenarioTest, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& i) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, which rules out the scenario's sentence. The index follows the
                           // table order, so inserting a row renames the ones after it.
                           return "Scenario" + std::to_string(i.index);
                         });

}  // namespace
}  // namespace vellbrim::cli
