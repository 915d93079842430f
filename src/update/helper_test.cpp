/*
 * Runs whole upgrades through RunHelper against real files in a temporary folder, while a fake
 * service manager records the calls and a fake clock stands in for waiting. The fixture swaps two
 * process-wide hooks, sleepFor and connectServiceManager; a test arranges the fake and the files
 * first, then calls Run, then compares the executables, the result file, the recorded calls and
 * the log. The tests after those leave the fixture aside and check how a stored result is
 * classified, written and taken, and how the helper process is launched with a retry.
 */
#include "update/helper.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/gotext.h"
#include "platform/test_service_control.h"
#include "testing/support/crash.h"
#include "testing/support/temp_dir.h"
#include "update/marker.h"

namespace vellbrim::update {
namespace {

using platform::FakeServiceControl;
using platform::ServiceState;
using testsupport::ReadText;
using testsupport::TempDir;

// 1,800,000,000 s after the epoch is 2027-01-15T08:00:00Z; the extra 250 ms show up as ".25Z" in
// the result, which proves that fractions are kept.
const Clock::time_point kStart = Clock::time_point(std::chrono::seconds(1'800'000'000)) +
                                 std::chrono::milliseconds(250);

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// One upgrade under a fake clock that each wait moves on, with the fake
// service control manager and the old and new executables in place.
class HelperTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_EQ(::mkdir(data_.c_str(), 0755), 0);
    dir_.Write("vellbrim", "old executable");
    dir_.Write("vellbrim.new", "new executable");
    // Both hooks are global and the new sleepFor captures this fixture, so the old values are kept
    // for TearDown to put back before clock_ is destroyed.
    saved_sleep_ = sleepFor;
    sleepFor = [this](Duration d) { clock_.Advance(d); };
    saved_connect_ = platform::connectServiceManager;
    // The connector comes from the present fake_: a test that replaces fake_ has to install the
    // new one's connector as well.
    platform::connectServiceManager = fake_->Connector();
  }
  void TearDown() override {
    sleepFor = saved_sleep_;
    platform::connectServiceManager = saved_connect_;
  }

  Error Run() {
    // The new executable at self_ is installed over target_; "1.0" and "1.1" become from and to in
    // the result.
    return RunHelper("vellbrim", self_, target_, "1.0", "1.1", data_, Logger(log_));
  }
  std::string ResultText() const { return ReadText(ResultPath(data_)); }
  std::string Logged() const { return log_->Text(); }

  TempDir dir_;
  const std::string data_ = dir_ / "data";
  const std::string target_ = dir_ / "vellbrim";
  const std::string self_ = dir_ / "vellbrim.new";
  ScopedClock clock_{kStart};
  std::shared_ptr<FakeServiceControl> fake_ = std::make_shared<FakeServiceControl>();
  std::shared_ptr<CaptureHandler> log_ = std::make_shared<CaptureHandler>();
  std::function<void(Duration)> saved_sleep_;
  platform::ConnectFunc saved_connect_;
};

TEST_F(HelperTest, SuccessInstallsAndKeepsTheOldExecutable) {
  // A leftover backup must not block the update: setting the old executable aside replaces it, as
  // the check of ".old" below shows.
  dir_.Write("vellbrim.old", "from an earlier update");
  ASSERT_FALSE(Run()) << ResultText();
  EXPECT_EQ(ReadText(target_), "new executable");
  EXPECT_EQ(ReadText(target_ + ".old"), "old executable");
  EXPECT_FALSE(exists(target_ + ".tmp"));
  struct stat st{};
  ASSERT_EQ(::stat(target_.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode, so only the permissions are compared.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // A successful result has no "error" and no "rolled_back" key, and its time is the start of the
  // run although the watch has moved the clock on.
  EXPECT_EQ(ResultText(), "{\n  \"from\": \"1.0\",\n  \"to\": \"1.1\",\n  \"ok\": true,\n"
                          "  \"at\": \"2027-01-15T08:00:00.25Z\"\n}");
  EXPECT_EQ(fake_->state, ServiceState::kRunning);
  EXPECT_EQ(fake_->Count("stop"), 1);
  EXPECT_EQ(fake_->Count("start"), 1);
  // The watch ran its full time on the fake clock.
  EXPECT_GE(Now() - kStart, StableFor.load());
  // Handles are closed on the way out, the service's first.
  ASSERT_GE(fake_->calls.size(), 2u);
  // Counting back from the end relies on the size check above; with a shorter list the unsigned
  // index would wrap.
  EXPECT_EQ(fake_->calls[fake_->calls.size() - 2], "close service");
  EXPECT_EQ(fake_->calls.back(), "close manager");
  EXPECT_NE(Logged().find("upgrade complete"), std::string::npos);
}

// One row of the failure table: setup breaks one thing before Run, and the remaining fields say
// what must be left behind. A row fills either error or error_prefix; the prefix serves where the
// end of the message is not fixed in advance.
struct WayOut {
  const char* name;
  std::function<void(HelperTest&)> setup;
  std::string error;         // the whole error, when it is known in advance
  std::string error_prefix;  // its start, "@" standing for the target's path
  std::string target;  // content afterwards; "" for none
  // Also selects the expected outcome and the text looked for in the log.
  bool rolled_back;
  // Counts attempts, so a refused stop is still 1.
  int stops;
  // 2 means that the new version was started and then the old one again.
  int starts;
  // The fake's state after the last call: a start leaves StartPending.
  ServiceState after;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name instead of
// its raw bytes.
void PrintTo(const WayOut& w, std::ostream* os) { *os << w.name; }

class HelperWayOut : public HelperTest, public ::testing::WithParamInterface<WayOut> {};

// Every row must make Run fail, and the same message has to reach both the caller and the stored
// result.
TEST_P(HelperWayOut, LeavesServiceFilesAndResult) {
  const WayOut& c = GetParam();
  c.setup(*this);
  Error err = Run();
  ASSERT_TRUE(err);
  if (!c.error.empty()) {
    EXPECT_EQ(err.Message(), c.error);
  }
  // "@" in a prefix stands for the target's path.
  std::string prefix = c.error_prefix;
  // Each pass replaces one "@", so "rename @ @.old: " takes two. Rows with an exact error leave
  // the prefix empty, which starts_with accepts for any message.
  for (size_t at; (at = prefix.find('@')) != std::string::npos;) prefix.replace(at, 1, target_);
  EXPECT_TRUE(err.Message().starts_with(prefix)) << err.Message();

  // Classified as version 1.0 sees it: the result's from matches, so the failure is not dismissed
  // as stale.
  auto [outcome, r] = ClassifyResult(ResultText(), Error(), "1.0");
  ASSERT_TRUE(r.has_value()) << ResultText();
  EXPECT_EQ(outcome, c.rolled_back ? OutcomeRolledBack : OutcomeFailed);
  EXPECT_EQ(r->Error, err.Message());
  EXPECT_FALSE(r->OK);
  EXPECT_EQ(r->RolledBack, c.rolled_back);
  // A failed result carries the time of the failure, which is still the fake clock's time here; a
  // successful one keeps the start instead.
  EXPECT_EQ(r->At, Now());

  if (c.target.empty()) {
    EXPECT_FALSE(exists(target_));
  } else {
    EXPECT_EQ(ReadText(target_), c.target);
  }
  EXPECT_EQ(fake_->Count("stop"), c.stops);
  EXPECT_EQ(fake_->Count("start"), c.starts);
  EXPECT_EQ(fake_->state, c.after);
  const std::string logged = Logged();
  EXPECT_NE(logged.find("upgrade failed"), std::string::npos);
  EXPECT_NE(logged.find(c.rolled_back ? "rolled_back=true" : "rolled_back=false"),
            std::string::npos)
      << logged;
}

// 1067 is the exit code that the rows below hand to stops_after.
const std::string kLeftRunning =
    "new version did not stay running: service left Running (state 1, exit code 1067)";

// The rows follow the order of the upgrade's steps. A failure before the service has stopped
// leaves the files alone and makes no start; after the stop the helper starts the service again,
// unless the rollback itself fails.
INSTANTIATE_TEST_SUITE_P(
    Rows, HelperWayOut,
    ::testing::Values(
        WayOut{"connect", [](HelperTest& t) { t.fake_->fail["connect"] = Error::New("denied"); },
               "service manager: denied", "", "old executable", false, 0, 0,
               ServiceState::kRunning},
        WayOut{"open",
               [](HelperTest& t) { t.fake_->fail["open"] = Error::New("no such service"); },
               "open service: no such service", "", "old executable", false, 0, 0,
               ServiceState::kRunning},
        WayOut{"backup runs past 12 hours",
               [](HelperTest& t) {
                 // The heartbeat lies 13 hours ahead, so its age stays negative through the whole
                 // 12-hour wait and the marker cannot go stale before the time-out.
                 BackupMarker m{.PID = 1,
                                .Started = kStart,
                                .Heartbeat = kStart + std::chrono::hours(13),
                                .Machine = ""};
                 ASSERT_FALSE(writeMarker(t.data_, m));
               },
               "a backup has been running for over 12h0m0s; refusing to stop the service for "
               "an update",
               "", "old executable", false, 0, 0, ServiceState::kRunning},
        WayOut{"stop fails", [](HelperTest& t) { t.fake_->fail["stop"] = Error::New("refused"); },
               "stop service: refused", "", "old executable", false, 1, 0,
               ServiceState::kRunning},
        WayOut{"stop hangs", [](HelperTest& t) { t.fake_->stop_hangs = true; },
               "stop service: timed out", "", "old executable", false, 1, 0,
               ServiceState::kStopPending},
        WayOut{"no target", [](HelperTest& t) { ASSERT_EQ(::unlink(t.target_.c_str()), 0); },
               "", "keep old binary: rename @ @.old: ", "", false, 1, 1,
               ServiceState::kStartPending},
        WayOut{"no self", [](HelperTest& t) { ASSERT_EQ(::unlink(t.self_.c_str()), 0); }, "",
               "install new binary: open ", "old executable", false, 1, 1,
               ServiceState::kStartPending},
        WayOut{"stops 30 s after Running",
               [](HelperTest& t) {
                 // The new version reaches Running and then ends by itself, so starts is 2: its
                 // own start and that of the restored executable.
                 t.fake_->stops_after = {std::chrono::seconds(30), 1067};
               },
               kLeftRunning, "", "old executable", true, 1, 2, ServiceState::kStartPending},
        WayOut{"stops while starting",
               [](HelperTest& t) {
                 // The service ends before it reaches Running, hence "service stopped" in the
                 // message rather than "service left Running".
                 t.fake_->start_takes = std::chrono::seconds(10);
                 t.fake_->start_fails_with = 1066;
               },
               "new version did not stay running: service stopped (exit code 1066)", "",
               "old executable", true, 1, 2, ServiceState::kStartPending},
        WayOut{"rollback fails",
               [](HelperTest& t) {
                 t.fake_->stops_after = {std::chrono::seconds(30), 1067};
                 t.fake_->hook = [&t](const std::string& call) {
                   // The first start is the new version's. Removing ".old" at that moment leaves
                   // the rollback nothing to rename back, so the target stays missing and no
                   // second start follows, yet the result still counts as rolled back.
                   if (call == "start") ::unlink((t.target_ + ".old").c_str());
                 };
               },
               "",
               "service left Running (state 1, exit code 1067); ROLLBACK FAILED, restore @.old by "
               "hand: rename @.old @: ",
               "", true, 1, 1, ServiceState::kStopped}),
    [](const auto& info) {
      // GoogleTest allows only letters, digits and underscores in these names: "no self" becomes
      // "no_self". The cast below is needed because isalnum is undefined for a negative char.
      std::string n = info.param.name;
      for (char& ch : n) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return n;
    });

TEST_F(HelperTest, RollbackRestoresTheOldExecutableAndStartsIt) {
  fake_->stops_after = {std::chrono::seconds(30), 1067};
  Error err = Run();
  EXPECT_EQ(err.Message(), kLeftRunning);
  const std::string text = ResultText();
  EXPECT_NE(text.find("\"rolled_back\": true"), std::string::npos) << text;
  EXPECT_NE(text.find("\"error\": \"" + kLeftRunning + "\""), std::string::npos) << text;
  EXPECT_EQ(ReadText(target_), "old executable");
  // The backup went back by a rename, so nothing stays behind under ".old".
  EXPECT_FALSE(exists(target_ + ".old"));
  // Started again after the failed version stopped by itself.
  ASSERT_GE(fake_->calls.size(), 3u);
  // Third from the end, because the two closes come last.
  EXPECT_EQ(fake_->calls[fake_->calls.size() - 3], "start");
  // The failure is seen 30 s into the watch, well before its end.
  EXPECT_LT(Now() - kStart, std::chrono::seconds(40));
  EXPECT_NE(Logged().find("new version did not stay running; rolling back"), std::string::npos);
}

// A helper that starts the old version again leaves its result first: the
// restored service looks for it as it starts.
TEST_F(HelperTest, TheResultIsInPlaceBeforeTheOldVersionStartsAgain) {
  const std::pair<const char*, std::function<void(HelperTest&)>> cases[] = {
      {"rollback", [](HelperTest& t) { t.fake_->stops_after = {std::chrono::seconds(30), 1067}; }},
      {"no target", [](HelperTest& t) { ASSERT_EQ(::unlink(t.target_.c_str()), 0); }},
      {"no self", [](HelperTest& t) { ASSERT_EQ(::unlink(t.self_.c_str()), 0); }},
  };
  for (const auto& [name, setup] : cases) {
    SCOPED_TRACE(name);
    dir_.Write("vellbrim", "old executable");
    dir_.Write("vellbrim.new", "new executable");
    // Without this, the result of the case before would satisfy the check by itself.
    ASSERT_FALSE(DiscardResult(data_));
    // A new fake drops the settings, state and calls that the case before left behind.
    fake_ = std::make_shared<FakeServiceControl>();
    platform::connectServiceManager = fake_->Connector();
    setup(*this);
    std::vector<bool> seen;
    fake_->hook = [&](const std::string& call) {
      // A rollback has two starts, the new version's and then the old one's. Only the last has to
      // find the result, which is why seen.back() is tested.
      if (call == "start") seen.push_back(exists(ResultPath(data_)));
    };
    ASSERT_TRUE(Run());
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(seen.back());
  }
}

// Killed right after the rename that puts the old executable back, before
// the folder flush: the old executable is in place. The first rename set it
// aside; the second, which the kill follows, brings it back.
TEST_F(HelperTest, PuttingTheOldExecutableBackIsKilledOnlyAfterTheRename) {
  const std::pair<const char*, std::function<void(HelperTest&)>> cases[] = {
      {"rollback", [](HelperTest& t) { t.fake_->stops_after = {std::chrono::seconds(30), 1067}; }},
      {"failed install", [](HelperTest& t) { ASSERT_EQ(::unlink(t.self_.c_str()), 0); }},
  };
  for (const auto& [name, setup] : cases) {
    SCOPED_TRACE(name);
    dir_.Write("vellbrim", "old executable");
    dir_.Write("vellbrim.new", "new executable");
    setup(*this);
    // The final argument picks the second time this point is reached; at the first, the old
    // executable has only just been set aside and the target is missing.
    ASSERT_FALSE(testsupport::CrashAt("UpdateRename/flush-folder", [&] { return Run(); }, 2));
    EXPECT_EQ(ReadText(target_), "old executable");
    EXPECT_FALSE(exists(target_ + ".old"));
  }
}

TEST_F(HelperTest, AStoppedOrStoppingServiceGetsNoStopControl) {
  for (bool pending : {false, true}) {
    SCOPED_TRACE(pending ? "StopPending" : "Stopped");
    // Both passes share one fake, so the first pass's calls would add to the counts of the second.
    fake_->calls.clear();
    // The first pass installed over the target. vellbrim.new needs no rewrite, since the install
    // leaves its source in place.
    dir_.Write("vellbrim", "old executable");
    if (pending) {
      fake_->SetStopPending(std::chrono::seconds(20));
    } else {
      fake_->state = ServiceState::kStopped;
    }
    ASSERT_FALSE(Run()) << ResultText();
    EXPECT_EQ(fake_->Count("stop"), 0);
    EXPECT_EQ(fake_->Count("start"), 1);
    EXPECT_EQ(ReadText(target_), "new executable");
  }
}

TEST_F(HelperTest, WaitsForARunningBackup) {
  BackupMarker m{.PID = 1, .Started = kStart, .Heartbeat = kStart, .Machine = ""};
  ASSERT_FALSE(writeMarker(data_, m));
  // The first poll reports the wait with the full 12 h left. After 30 minutes the heartbeat's age
  // is exactly the limit and still counts as live; the poll 30 s later finds it stale and the
  // update goes on.
  ASSERT_FALSE(Run()) << ResultText();
  const std::string logged = Logged();
  EXPECT_NE(logged.find("a backup is still running; waiting before stopping the service"),
            std::string::npos);
  // The marker went stale after 30 minutes: 12 h less that is what was left.
  EXPECT_NE(logged.find("left=12h0m0s"), std::string::npos) << logged;
  EXPECT_NE(logged.find("backup finished; continuing with the update"), std::string::npos);
  // At is the helper's start, not the end of the wait.
  auto [outcome, r] = ClassifyResult(ResultText(), Error(), "1.1");
  // The question is asked as version 1.1, the result's to, which is what makes a success count as
  // OK.
  EXPECT_EQ(outcome, OutcomeOK);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->At, kStart);
}

// The running version is "2.0" throughout. A success counts when to equals it, a rollback or
// failure when from equals it, and a result that concerns other versions is stale.
TEST(UpdateResult, Classify) {
  struct Case {
    const char* name;
    std::string raw;
    // Stands for a file that could not be read, which gives OutcomeNone; text that was read but
    // does not parse gives OutcomeStale.
    bool read_error;
    Outcome want;
    // Independent of want: "ok for another version" is stale and has parsed all the same.
    bool parsed;
  };
  const Case cases[] = {
      {"missing", "", true, OutcomeNone, false},
      {"ok for this version", R"({"from":"1.0","to":"2.0","ok":true,"at":"2026-01-01T00:00:00Z"})",
       false, OutcomeOK, true},
      {"ok for another version", R"({"from":"1.0","to":"3.0","ok":true})", false, OutcomeStale,
       true},
      {"rolled back wins over ok", R"({"from":"2.0","to":"3.0","ok":true,"rolled_back":true})",
       false, OutcomeRolledBack, true},
      {"rolled back from another", R"({"from":"1.0","to":"2.0","rolled_back":true})", false,
       OutcomeStale, true},
      {"failed", R"({"from":"2.0","to":"3.0","ok":false,"error":"x"})", false, OutcomeFailed,
       true},
      {"failed elsewhere", R"({"from":"1.0","to":"3.0"})", false, OutcomeStale, true},
      {"blanks around", " \n\t{\"from\":\"2.0\"}\r\n", false, OutcomeFailed, true},
      {"empty", "", false, OutcomeStale, false},
      {"cut short", R"({"from":"2.0","to":)", false, OutcomeStale, false},
      {"not JSON", "garbage", false, OutcomeStale, false},
      {"wrong type", R"({"from":"2.0","ok":"yes"})", false, OutcomeStale, false},
      {"bad time", R"({"from":"2.0","at":"yesterday"})", false, OutcomeStale, false},
      {"versions exact", R"({"from":"2.0 ","to":"2.0"})", false, OutcomeStale, true},
  };
  for (const Case& c : cases) {
    auto [o, r] = ClassifyResult(c.raw, c.read_error ? Error::New("gone") : Error(), "2.0");
    EXPECT_EQ(o, c.want) << c.name;
    EXPECT_EQ(r.has_value(), c.parsed) << c.name;
  }
}

TEST(UpdateResult, WriteThenTakeOnce) {
  TempDir dir;
  EXPECT_EQ(TakeClassified(dir.path(), "2.0").first, OutcomeNone);
  // Discarding a result that does not exist is a success, so callers need not check first.
  EXPECT_FALSE(DiscardResult(dir.path()));

  Result r;
  r.From = "1.0";
  r.To = "2.0";
  r.RolledBack = true;
  // Some JSON writers escape these characters; they have to come back unchanged.
  r.Error = "boom <&>";
  r.At = kStart;
  ASSERT_FALSE(WriteResult(dir.path(), r));
  EXPECT_FALSE(exists(ResultPath(dir.path()) + ".tmp"));
  auto [o, got] = TakeClassified(dir.path(), "1.0");
  EXPECT_EQ(o, OutcomeRolledBack);
  ASSERT_TRUE(got.has_value());
  // Compares the whole value, so the 250 ms in At must survive the round trip too.
  EXPECT_EQ(*got, r);
  EXPECT_FALSE(exists(ResultPath(dir.path())));
  EXPECT_EQ(TakeClassified(dir.path(), "1.0").first, OutcomeNone);

  // A stale file is removed too.
  dir.Write("update-result.json", "{\"from\":");
  EXPECT_EQ(TakeClassified(dir.path(), "1.0").first, OutcomeStale);
  EXPECT_FALSE(exists(ResultPath(dir.path())));
}

TEST(UpdateResult, WriteFailsWithoutTheFolder) {
  TempDir dir;
  // The folder is not created on demand; its absence comes back as an error.
  EXPECT_TRUE(WriteResult(dir / "missing", Result{}));
}

TEST(SpawnHelper, RetriesWithoutBreakaway) {
  auto saved = spawnDetached;
  struct Call {
    std::string program;
    std::vector<std::string> args;
    uint32_t flags;
  };
  std::vector<Call> calls;
  int failures = 1;
  spawnDetached = [&](const std::string& p, const std::vector<std::string>& a, uint32_t f,
                      std::function<void(int)>) {
    calls.push_back({p, a, f});
    // failures is the number of calls still to be refused: with 1 only the first try fails, with 2
    // the retry fails as well.
    return failures-- > 0 ? Error::New("access denied") : Error();
  };
  EXPECT_FALSE(SpawnHelper("C:\\app\\vellbrim.exe.new", "C:\\app\\vellbrim.exe", "1.0", "1.1"));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].program, "C:\\app\\vellbrim.exe.new");
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"service", "upgrade", "-target",
                                                      "C:\\app\\vellbrim.exe", "-from", "1.0",
                                                      "-to", "1.1"}));
  // The two flag sets differ in one bit, 0x01000000, which the retry leaves out.
  EXPECT_EQ(calls[0].flags, 0x01000208u);
  EXPECT_EQ(calls[1].flags, 0x208u);

  calls.clear();
  failures = 2;
  // With both tries refused there is no third, and the error is returned with its context in
  // front.
  EXPECT_EQ(SpawnHelper("a", "b", "1", "2").Message(), "start upgrade helper: access denied");
  EXPECT_EQ(calls.size(), 2u);
  // The hook is global and refers to locals of this test, so it must not outlive them.
  spawnDetached = saved;
}

}  // namespace
}  // namespace vellbrim::update
