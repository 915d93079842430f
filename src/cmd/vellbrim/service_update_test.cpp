/*
 * Drives applyUpdate, blockUpdate, helperEnded and watchUpdateResult against a fake manager and
 * judges them by what they leave behind: the live update status, the captured log, the event log,
 * the saved service state and the recorded helper start. The fixture swaps process-wide hooks in
 * SetUp and puts them back in TearDown, so two of these tests can't overlap in one process.
 * Hour-long blocks are crossed by advancing a fake clock, while the dripped downloads take real
 * time. A test that applies offers calls StartManager first, which fills in fake_ and cfg_; Offer
 * then signs a release and Apply hands it over with the fixture's own state, so blocks and
 * deferrals carry over between calls.
 */
#include "cmd/vellbrim/service_update.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/vellbrim/live_reporter.h"
#include "cmd/vellbrim/service_events_test.h"
#include "core/gotext.h"
#include "core/json_read.h"
#include "platform/eventlog.h"
#include "testing/manager_fake/signing.h"
#include "testing/manager_fake/trusted.h"
#include "testing/support/env.h"
#include "testing/support/temp_dir.h"
#include "update/marker.h"

namespace vellbrim::cli {
namespace {

using testsupport::ReadText;

// Counted from the Unix epoch this is 2027-01-15T08:00:00Z, the instant the helper results below
// carry as their "at".
const Clock::time_point kStart = Clock::time_point(std::chrono::seconds(1'800'000'000));

// The service's side of an update with the default configuration's folder,
// the event log and the live reporter in a temporary folder, a fake clock
// that every pause moves on, and the helper's start recorded, not made.
class UpdateDriverTest : public ::testing::Test {
 protected:
  // One signing key serves the whole suite. It is made with the folder keys_, so the folder is
  // created first here and deleted last in TearDownTestSuite.
  static void SetUpTestSuite() {
    keys_ = new testsupport::TempDir();
    key_ = new managerfake::SigningKey(managerfake::MakeSigningKey(*keys_, "release"));
  }
  static void TearDownTestSuite() {
    delete key_;
    delete keys_;
  }

  void SetUp() override {
    // With ProgramData in the temporary folder, agentDataDir() comes out as dir_/vellbrim, so
    // markers, results and saved state stay away from the machine's real ones.
    env_.Set("ProgramData", dir_.path());
    env_.Set(platform::kEventLogEnv, dir_ / "eventlog");
    // The tests write marker, state and result files with std::ofstream, which creates no folders,
    // so this one has to exist beforehand.
    std::filesystem::create_directories(dir_ / "vellbrim");
    // Comes after kEventLogEnv is set, so that the events land in dir_/eventlog, where Events()
    // reads them.
    auto src = platform::RegisterEventSource("vellbrim");
    ASSERT_TRUE(src.has_value());
    ev_.eventLog = *src;
    reporter_ = live::New("service");
    liveReporter.store(reporter_);
    // The old key is kept for TearDown; from here on, releases signed with the suite's key pass
    // verification.
    saved_key_ = update::PublicKey;
    update::PublicKey = key_->public_b64;
    // Stands in for each pause without waiting. on_sleep_ runs before the clock moves, so a test
    // sees the state as the pause begins, and a file it writes there is found by the next look.
    // The context is ignored: its end does not shorten a pause here.
    updateSleep = [this](const Context&, Duration d) -> Error {
      slept_.push_back(d);
      if (on_sleep_) on_sleep_();
      clock_.Advance(d);
      return {};
    };
    updateExecutable = [this]() -> Result<std::string> { return exe_; };
    saved_spawn_ = update::spawnDetached;
    // Records the program and then its arguments in one flat list. The exit callback is kept, so a
    // test plays the helper's end by calling helper_exit_ itself; the empty Error means the start
    // succeeded.
    update::spawnDetached = [this](const std::string& program, const std::vector<std::string>& args,
                                   uint32_t, std::function<void(int)> on_exit) -> Error {
      spawned_.push_back(program);
      spawned_.insert(spawned_.end(), args.begin(), args.end());
      helper_exit_ = std::move(on_exit);
      return {};
    };
  }
  // Several hooks hold lambdas that capture this fixture, so leaving one installed would let later
  // code call into a destroyed object.
  void TearDown() override {
    liveReporter.store(nullptr);
    update::PublicKey = saved_key_;
    updateSleep = Sleep;
    updateExecutable = platform::ExecutablePath;
    update::spawnDetached = saved_spawn_;
  }

  // A failing ASSERT only leaves this method, not the test that called it, which is why callers
  // wrap the call in ASSERT_NO_FATAL_FAILURE.
  void StartManager() {
    managerfake::Options opts;
    opts.agent_tokens = {"agent-token"};
    auto f = managerfake::StartTrusted(env_, dir_ / "manager.pem", opts);
    ASSERT_TRUE(f.has_value()) << f.error().Message();
    fake_ = std::move(*f);
    cfg_.AgentToken = "agent-token";
    // The address has a blank at each end and a closing slash, while an offer's URL begins with a
    // slash. Downloads() counts only targets beginning with "/releases/", so a request for
    // "//releases/..." would be missed and fail the tests.
    cfg_.Report.URL = " " + fake_->URL() + "/ ";
  }

  // An offer of version whose release prints printed when asked its
  // version; published on the fake manager when publish is set.
  update::Command Offer(const std::string& version, const std::string& printed, bool publish) {
    // The release is a small shell script, so it can be asked for its version after staging. A
    // printed value other than version gives a release that is correctly signed yet names the
    // wrong version.
    const std::string bytes = "#!/bin/sh\nprintf '%s\\n' '" + printed + "'\n";
    managerfake::SignedRelease sig = managerfake::SignRelease(dir_, *key_, version, bytes);
    update::Command c{.Version = version,
                      .SHA256 = sig.sha256,
                      .Size = static_cast<int64_t>(bytes.size()),
                      .Signature = sig.signature,
                      .URL = "/releases/" + version};
    // Without publishing, the offer is still fully signed but its download ends in a 404, and
    // fake_ is not touched. A test can also add the release later by itself, after scripting how
    // it is served.
    if (publish) fake_->AddRelease(c.URL, bytes);
    return c;
  }

  // Requests for releases, found or not.
  size_t Downloads() const {
    size_t n = 0;
    for (const managerfake::Seen& s : fake_->Requests()) n += s.target.starts_with("/releases/");
    return n;
  }

  // st_ and rs_ go in by reference, so a second call meets the block or the deferral the first one
  // left.
  bool Apply(const update::Command& c, const Context& ctx = Context::Background()) {
    return applyUpdate(ctx, cfg_, st_, Logger(log_), ev_, rs_, c,
                       [this](int code) { exit_codes_.push_back(code); });
  }
  // The versions the result watcher hands over for the block.
  updateBlocker Blocker() {
    return [this](const std::string& v) { blocked_.push_back(v); };
  }

  // Null as long as no update shows in the live state, which tests use as proof that nothing was
  // reported.
  std::shared_ptr<const live::Update> Status() { return reporter_->Snapshot().Update; }

  // The message of each event written so far.
  std::vector<std::string> Events() const {
    return eventMessages(dir_ / "eventlog");
  }

  // Counts exact matches, so a test can tell a message logged once from one repeated with each
  // offer.
  int Logged(const std::string& msg) const {
    int n = 0;
    for (const Record& r : log_->Records()) n += r.message == msg;
    return n;
  }
  // The first record with msg.
  std::optional<Record> Find(const std::string& msg) const {
    for (const Record& r : log_->Records()) {
      if (r.message == msg) return r;
    }
    return std::nullopt;
  }

  static inline testsupport::TempDir* keys_ = nullptr;
  static inline managerfake::SigningKey* key_ = nullptr;
  // Declared ahead of the members that use the folder, and so destroyed after them: the fake
  // manager is gone before the folder with its certificate file.
  testsupport::TempDir dir_;
  testsupport::EnvOverride env_;
  ScopedClock clock_{kStart};
  std::string saved_key_;
  std::unique_ptr<managerfake::Fake> fake_;
  config::Config cfg_;
  serviceState st_;
  runState rs_;
  serviceHandler ev_;
  // Captures from debug level up, so an empty record list means that not even a debug line was
  // written.
  std::shared_ptr<CaptureHandler> log_ = std::make_shared<CaptureHandler>(Level::kDebug);
  std::shared_ptr<live::Reporter> reporter_;
  // No test creates this file; the path only fixes where the new release is staged, which is
  // beside it as vellbrim.new.
  std::string exe_ = dir_ / "vellbrim";
  std::vector<std::string> spawned_;
  std::vector<Duration> slept_;
  std::function<void()> on_sleep_;
  decltype(update::spawnDetached) saved_spawn_;
  std::function<void(int)> helper_exit_;
  std::vector<int> exit_codes_;
  std::vector<std::string> blocked_;
};

TEST_F(UpdateDriverTest, TheRunningVersionIsIgnored) {
  ASSERT_NO_FATAL_FAILURE(StartManager());
  // The offer is published and properly signed, so only its version, equal to the running one, can
  // hold it back.
  EXPECT_FALSE(Apply(Offer("0.2.0-dev", "0.2.0-dev", true)));
  EXPECT_TRUE(Downloads() == 0);
  EXPECT_EQ(Status(), nullptr);
  EXPECT_TRUE(log_->Records().empty());
}

TEST_F(UpdateDriverTest, ABusyQueueOrAMarkerDefersOncePerVersion) {
  ASSERT_NO_FATAL_FAILURE(StartManager());
  // A run that only waits keeps the queue busy.
  rs_.q->Submit({.Key = "job:a", .Name = "a", .Do = [](Context) { return Error(); }});
  const update::Command c = Offer("0.2.1", "0.2.1", true);
  // The scheduler may hand over the same offer again and again; deferredUpdate remembers the
  // version, so three tries give one log record.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(Apply(c));
  EXPECT_EQ(Logged("update deferred; a backup is running"), 1);
  std::optional<Record> r = Find("update deferred; a backup is running");
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->attrs.size(), 2u);
  EXPECT_EQ(r->attrs[0].value.Text(), "0.2.1");
  // The second attribute is the start of the running backup. A busy queue without a marker file
  // gives no start time, hence "unknown".
  EXPECT_EQ(r->attrs[1].value.Text(), "unknown");
  ASSERT_NE(Status(), nullptr);
  EXPECT_EQ(Status()->Status, "waiting");
  EXPECT_EQ(Status()->Version, "0.2.1");
  EXPECT_EQ(Status()->From, "0.2.0-dev");
  EXPECT_EQ(Status()->Error, "waiting for the running backup to finish");
  // Another version is logged anew and takes the place of the first in deferredUpdate.
  EXPECT_FALSE(Apply(Offer("0.2.2", "0.2.2", true)));
  EXPECT_EQ(Logged("update deferred; a backup is running"), 2);
  EXPECT_EQ(rs_.deferredUpdate, "0.2.2");
  EXPECT_TRUE(Downloads() == 0);

  // With the queue empty, a live marker in the data folder defers as well
  // and names its start.
  rs_.q = runqueue::New();
  rs_.deferredUpdate.clear();
  const Clock::time_point started = kStart - std::chrono::minutes(5);
  // The same instant fills both fields, so the heartbeat is five minutes old by the fake clock and
  // still counts as live.
  std::ofstream(dir_ / "vellbrim/backup-running.json")
      << fmt::format(R"({{"pid": 1, "started": "{0}", "heartbeat": "{0}"}})",
                     FormatRFC3339(started, true));
  EXPECT_FALSE(Apply(c));
  ASSERT_EQ(Logged("update deferred; a backup is running"), 3);
  const std::vector<Record> all = log_->Records();
  EXPECT_EQ(all.back().attrs[1].value.Text(), FormatRFC3339(started, true));
  EXPECT_TRUE(Downloads() == 0);
}

TEST_F(UpdateDriverTest, AFailedDownloadIsReportedAndBlockedForAnHour) {
  ASSERT_NO_FATAL_FAILURE(StartManager());
  // Signed but not published, so the failure comes from the download itself, with the manager's
  // 404.
  const update::Command c = Offer("0.2.1", "0.2.1", false);
  EXPECT_FALSE(Apply(c));
  ASSERT_NE(Status(), nullptr);
  EXPECT_EQ(Status()->Status, "failed");
  EXPECT_TRUE(Status()->Error.starts_with("download: HTTP 404: ")) << Status()->Error;
  EXPECT_EQ(Logged("self-update requested by the manager"), 1);
  EXPECT_EQ(Logged("self-update failed"), 1);
  std::vector<std::string> events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], "Update to vellbrim 0.2.1 failed: " + Status()->Error);
  serviceState saved = loadServiceState();
  EXPECT_EQ(saved.UpdateFailedVersion, "0.2.1");
  // No pause was reached, so the clock has not moved and the failure carries the start time
  // exactly.
  EXPECT_EQ(saved.UpdateFailedAt, kStart);
  EXPECT_TRUE(spawned_.empty());
  ASSERT_EQ(Downloads(), 1u);

  // Checks both sides of the limit: at 59 minutes the offer is dropped before any request or log
  // record, and at exactly 60 it is tried again.
  clock_.Advance(std::chrono::minutes(59));
  EXPECT_FALSE(Apply(c));
  EXPECT_EQ(Downloads(), 1u);
  EXPECT_EQ(Logged("self-update requested by the manager"), 1);
  clock_.Advance(std::chrono::minutes(1));
  EXPECT_FALSE(Apply(c));
  EXPECT_EQ(Downloads(), 2u);
}

// Two bad releases offered in turn: each is tried once and stays blocked
// for its own hour, also for a service that restarts meanwhile.
TEST_F(UpdateDriverTest, TwoBadReleasesOfferedInTurnStayBlocked) {
  ASSERT_NO_FATAL_FAILURE(StartManager());
  const update::Command a = Offer("0.2.1", "0.2.1", false);
  const update::Command b = Offer("0.2.2", "0.2.2", false);
  EXPECT_FALSE(Apply(a));
  // In minutes from the start, a fails at 0 and b at 10, so their blocks end at 60 and 70.
  clock_.Advance(std::chrono::minutes(10));
  EXPECT_FALSE(Apply(b));
  ASSERT_EQ(Downloads(), 2u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(Apply(a));
    EXPECT_FALSE(Apply(b));
  }
  EXPECT_EQ(Downloads(), 2u);
  EXPECT_EQ(Logged("self-update failed"), 2);

  // Only what was saved to the file survives here, so the older block, a's, must have been written
  // along with b's.
  st_ = loadServiceState();  // a restart
  EXPECT_FALSE(Apply(a));
  EXPECT_FALSE(Apply(b));
  EXPECT_EQ(Downloads(), 2u);

  clock_.Advance(std::chrono::minutes(50));  // a's hour is over, b's is not
  EXPECT_FALSE(Apply(b));
  EXPECT_EQ(Downloads(), 2u);
  // Now at minute 60, a is tried and fails again, which blocks it until 120. b is no longer the
  // newest failure, yet keeps its own time.
  EXPECT_FALSE(Apply(a));
  EXPECT_EQ(Downloads(), 3u);
  // At minute 70 b's hour is over, so the fourth download is b's, while a, ten minutes into its
  // new block, makes no request.
  clock_.Advance(std::chrono::minutes(10));
  EXPECT_FALSE(Apply(a));  // failed again ten minutes ago
  EXPECT_FALSE(Apply(b));
  EXPECT_EQ(Downloads(), 4u);
}

// However many versions fail within the hour, the service keeps the
// newest updateBlockedKept blocks.
TEST_F(UpdateDriverTest, BlocksAreBounded) {
  // With 16 blocks kept this makes 20 versions, 0.3.0 to 0.3.19. The newest has its own field,
  // 0.3.4 to 0.3.18 fill the 15 earlier places, and 0.3.3 is the last one dropped.
  const size_t n = updateBlockedKept + 4;
  for (size_t i = 0; i < n; ++i) {
    blockUpdate(st_, fmt::format("0.3.{}", i), Logger(log_));
    // Gives each block a time of its own, so that the oldest is well defined; 20 seconds in all
    // leaves every block well within its hour.
    clock_.Advance(std::chrono::seconds(1));
  }
  const serviceState saved = loadServiceState();
  EXPECT_EQ(saved.UpdateFailedVersion, fmt::format("0.3.{}", n - 1));
  EXPECT_EQ(saved.UpdateFailedEarlier.size(), updateBlockedKept - 1);
  EXPECT_FALSE(saved.UpdateFailedEarlier.contains(fmt::format("0.3.{}", n - updateBlockedKept - 1)));
  EXPECT_TRUE(saved.UpdateFailedEarlier.contains(fmt::format("0.3.{}", n - updateBlockedKept)));
}

// A state file of an earlier build names one blocked version; it is read.
TEST_F(UpdateDriverTest, TheStoredBlockOfAnEarlierBuildHolds) {
  ASSERT_NO_FATAL_FAILURE(StartManager());
  // The file has no list of earlier failures, only the single version and its time. That failure
  // is 30 minutes old, so half of its hour is left.
  std::ofstream(serviceStatePath()) << fmt::format(
      R"({{"last_slot": "0001-01-01T00:00:00Z", "update_failed_version": "0.2.1", "update_failed_at": "{}"}})",
      FormatRFC3339(kStart - std::chrono::minutes(30), true));
  st_ = loadServiceState();
  EXPECT_FALSE(Apply(Offer("0.2.1", "0.2.1", false)));
  EXPECT_EQ(Downloads(), 0u);
  // This failure takes the newest place, so the stored block has to move to the earlier ones; the
  // offer after it shows that it did.
  EXPECT_FALSE(Apply(Offer("0.2.2", "0.2.2", false)));
  EXPECT_EQ(Downloads(), 1u);
  EXPECT_FALSE(Apply(Offer("0.2.1", "0.2.1", false)));
  EXPECT_EQ(Downloads(), 1u);
}

TEST_F(UpdateDriverTest, FailuresBeforeTheHelperTakeTheFailureStep) {
  ASSERT_NO_FATAL_FAILURE(StartManager());
  struct Case {
    const char* name;
    std::function<update::Command()> offer;
    std::function<void()> setup;
    // The text the error must begin with; an empty one matches any error, so that case checks only
    // that the offer fails.
    std::string error_start;
  } cases[] = {
      {"refused offer", [&] { auto c = Offer("0.3.0", "0.3.0", true); c.Size = 0; return c; },
       [] {}, "bad size 0"},
      {"bad signature",
       [&] {
         auto c = Offer("0.3.1", "0.3.1", true);
         // A genuine signature made for another version and other bytes, so it is well formed and
         // fails only because it does not match this release.
         c.Signature = Offer("0.3.1x", "other bytes", false).Signature;
         return c;
       },
       [] {}, ""},
      {"stages another version", [&] { return Offer("0.3.2", "9.9", true); }, [] {},
       "new binary reports version \"9.9\", expected \"0.3.2\""},
      {"no executable", [&] { return Offer("0.3.3", "0.3.3", true); },
       [this] { updateExecutable = [] { return Result<std::string>(Fail(Error::New("no exe"))); }; },
       "no exe"},
      {"helper does not start", [&] { return Offer("0.3.4", "0.3.4", true); },
       [this] {
         // Hooks set by one case stay for the next. This puts back the executable path that the
         // case before took away, so the order of the cases matters.
         updateExecutable = [this]() -> Result<std::string> { return exe_; };
         update::spawnDetached = [](const std::string&, const std::vector<std::string>&, uint32_t,
                                    std::function<void(int)>) { return Error::New("refused"); };
       },
       "start upgrade helper: refused"},
  };
  size_t n = 0;
  for (Case& k : cases) {
    k.setup();
    // Each case offers a version of its own; a repeated one would be held back by the block of an
    // earlier case. So the log and the event log grow by exactly one failure per round.
    const update::Command c = k.offer();
    EXPECT_FALSE(Apply(c)) << k.name;
    ++n;
    ASSERT_NE(Status(), nullptr);
    EXPECT_EQ(Status()->Status, "failed") << k.name;
    EXPECT_TRUE(Status()->Error.starts_with(k.error_start)) << k.name << ": " << Status()->Error;
    EXPECT_EQ(static_cast<size_t>(Logged("self-update failed")), n) << k.name;
    EXPECT_EQ(Events().size(), n) << k.name;
    EXPECT_EQ(loadServiceState().UpdateFailedVersion, c.Version) << k.name;
  }
}

TEST_F(UpdateDriverTest, AReleaseDrippedPastTheLimitFails) {
  ASSERT_NO_FATAL_FAILURE(StartManager());
  // Restored straight after Apply, before any ASSERT can leave the test, so the short limit never
  // reaches later tests.
  const Duration saved = updateDownloadLimit.load();
  updateDownloadLimit = std::chrono::milliseconds(300);
  const update::Command c = Offer("0.2.1", "0.2.1", false);
  // The same 32 bytes that Offer signed. At one byte every 100 ms they take about 3.2 seconds, far
  // past the 300 ms limit, so the download is cut off midway.
  const std::string bytes = "#!/bin/sh\nprintf '%s\\n' '0.2.1'\n";
  fake_->Script(managerfake::kReleases,
                {.body = bytes, .drip_bytes = 1, .drip_every = std::chrono::milliseconds(100)});
  fake_->AddRelease(c.URL, bytes);
  EXPECT_FALSE(Apply(c));
  updateDownloadLimit = saved;
  ASSERT_NE(Status(), nullptr);
  EXPECT_EQ(Status()->Status, "failed");
  EXPECT_NE(Status()->Error.find("deadline"), std::string::npos) << Status()->Error;
  EXPECT_EQ(Logged("self-update failed"), 1);
  EXPECT_EQ(Events().size(), 1u);
  EXPECT_TRUE(spawned_.empty());
}

TEST_F(UpdateDriverTest, AGoodOfferStartsTheHelper) {
  ASSERT_NO_FATAL_FAILURE(StartManager());
  std::vector<std::string> seen;
  // Notes the status at the moment the request arrives, which shows that "downloading" is set
  // before the download starts, not after.
  fake_->OnRequest([&](const managerfake::Seen&) {
    if (auto u = reporter_->Snapshot().Update) seen.push_back(u->Status);
  });
  on_sleep_ = [&] { seen.push_back(Status()->Status); };
  EXPECT_TRUE(Apply(Offer("0.2.1", "0.2.1", true)));
  // One entry from the request and one from the pause: "installing" already shows while the
  // service waits, before the helper is started.
  EXPECT_EQ(seen, (std::vector<std::string>{"downloading", "installing"}));
  EXPECT_EQ(slept_, std::vector<Duration>{std::chrono::seconds(3)});
  // The staged new binary is itself the helper: it is started from its .new path and told which
  // executable to replace.
  EXPECT_EQ(spawned_, (std::vector<std::string>{exe_ + ".new", "service", "upgrade", "-target",
                                                exe_, "-from", "0.2.0-dev", "-to", "0.2.1"}));
  EXPECT_EQ(Logged("upgrade helper started; this service will now be restarted"), 1);
  EXPECT_EQ(Events(), std::vector<std::string>{"Updating vellbrim 0.2.0-dev -> 0.2.1"});
  EXPECT_EQ(Status()->Status, "installing");
  EXPECT_TRUE(loadServiceState().UpdateFailedVersion.empty());
}

// The service stopping during the download ends it; that is no failure of
// the release: nothing is reported, nothing blocked.
TEST_F(UpdateDriverTest, AStopDuringTheDownloadIsNoFailure) {
  ASSERT_NO_FATAL_FAILURE(StartManager());
  const update::Command c = Offer("0.2.1", "0.2.1", false);
  const std::string bytes = "#!/bin/sh\nprintf '%s\\n' '0.2.1'\n";
  fake_->Script(managerfake::kReleases,
                {.body = bytes, .drip_bytes = 1, .drip_every = std::chrono::milliseconds(100)});
  fake_->AddRelease(c.URL, bytes);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Stops the service about 300 ms into a download of some 3.2 seconds. The download limit is left
  // at its usual length, so only the stop can end it. The jthread joins at the end of the test,
  // before cancel is destroyed.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel(Error::New("the service is stopping"));
  });
  EXPECT_FALSE(Apply(c, ctx));
  EXPECT_EQ(Logged("self-update stopped; the service is stopping"), 1);
  EXPECT_EQ(Logged("self-update failed"), 0);
  EXPECT_TRUE(Events().empty());
  // The "downloading" status is taken back, so a stop leaves no unfinished update in the live
  // state.
  EXPECT_EQ(Status(), nullptr);
  EXPECT_TRUE(loadServiceState().UpdateFailedVersion.empty());
  EXPECT_TRUE(spawned_.empty());
}

// Replaces any result already there, since std::ofstream truncates the file on opening.
void writeResult(const std::string& dataDir, const std::string& json) {
  std::ofstream(update::ResultPath(dataDir)) << json;
}

// A helper that ends while this service still runs: with the result it
// left, or without one, the update is reported failed and blocked.
TEST_F(UpdateDriverTest, AHelperGoneWhileTheServiceRunsFailsTheUpdate) {
  ASSERT_NO_FATAL_FAILURE(StartManager());
  ASSERT_TRUE(Apply(Offer("0.2.1", "0.2.1", true)));
  ASSERT_TRUE(helper_exit_);
  // The callback only passes the code on. The update is not failed until helperEnded runs, which
  // the test calls itself, as it needs the service state.
  helper_exit_(3);
  EXPECT_EQ(exit_codes_, std::vector<int>{3});

  helperEnded(st_, "0.2.1", 3, Logger(log_), ev_);
  const std::string why = "the upgrade helper ended (exit code 3) without leaving a result";
  ASSERT_NE(Status(), nullptr);
  EXPECT_EQ(Status()->Status, "failed");
  EXPECT_EQ(Status()->Version, "0.2.1");
  EXPECT_EQ(Status()->Error, why);
  EXPECT_EQ(Events().back(), "Update to vellbrim 0.2.1 failed: " + why);
  EXPECT_EQ(loadServiceState().UpdateFailedVersion, "0.2.1");
  // The block counts from the helper's end, not from the offer: the pause before the start has
  // already moved the clock by three seconds.
  EXPECT_EQ(loadServiceState().UpdateFailedAt, Now());

  // Blocked: the same offer is not taken again within the hour.
  EXPECT_FALSE(Apply(Offer("0.2.1", "0.2.1", false)));
  EXPECT_EQ(Logged("self-update requested by the manager"), 1);

  // Sets the second failure apart in time, so the check on UpdateFailedAt below can't pass with
  // the first one's value.
  clock_.Advance(std::chrono::minutes(5));
  writeResult(agentDataDir(),
              R"({"from":"0.2.0-dev","to":"0.2.2","ok":false,"error":"stop service: timed out","at":"2027-01-15T08:00:00Z"})");
  helperEnded(st_, "0.2.2", 1, Logger(log_), ev_);
  EXPECT_EQ(Status()->Status, "failed");
  EXPECT_EQ(Status()->Error, "stop service: timed out");
  // A result's own event is worded differently from that of the failure step above, which shows
  // that the file was used and not the exit code.
  EXPECT_EQ(Events().back(), "vellbrim update to 0.2.2 failed: stop service: timed out");
  EXPECT_EQ(loadServiceState().UpdateFailedVersion, "0.2.2");
  EXPECT_EQ(loadServiceState().UpdateFailedAt, Now());
  EXPECT_FALSE(std::filesystem::exists(update::ResultPath(agentDataDir())));
}

TEST_F(UpdateDriverTest, TheWatcherReportsEachOutcome) {
  const std::string data = agentDataDir();
  EXPECT_EQ(data, dir_ / "vellbrim");
  // A result belongs to the running build, 0.2.0-dev, when a successful update ends at it, or when
  // a failed or rolled-back one started from it. The cases cover one of each.
  struct Case {
    std::string file;
    std::string status;
    std::string event;
    std::string logged;
  } cases[] = {
      {R"({"from":"0.1.9","to":"0.2.0-dev","ok":true,"at":"2027-01-15T08:00:00Z"})", "ok",
       "vellbrim updated 0.1.9 -> 0.2.0-dev", "updated"},
      {R"({"from":"0.2.0-dev","to":"0.2.1","ok":false,"rolled_back":true,"error":"new version did not stay running: x","at":"2027-01-15T08:00:00Z"})",
       "rolled_back", "vellbrim update to 0.2.1 rolled back: new version did not stay running: x",
       "update rolled back"},
      {R"({"from":"0.2.0-dev","to":"0.2.1","ok":false,"error":"stop service: y","at":"2027-01-15T08:00:00Z"})",
       "failed", "vellbrim update to 0.2.1 failed: stop service: y", "update failed"},
  };
  for (const Case& c : cases) {
    writeResult(data, c.file);
    blocked_.clear();
    watchUpdateResult(Context::Background(), data, "0.2.0-dev", Logger(log_), ev_, Blocker());
    ASSERT_NE(Status(), nullptr);
    EXPECT_EQ(Status()->Status, c.status);
    auto doc = ParseJson(c.file);
    EXPECT_EQ(Status()->Version, (*doc)["to"].get<std::string>());
    EXPECT_EQ(Status()->From, (*doc)["from"].get<std::string>());
    EXPECT_EQ(FormatRFC3339(Status()->At, true), "2027-01-15T08:00:00Z");
    EXPECT_EQ(Events().back(), c.event);
    EXPECT_EQ(Logged(c.logged), 1) << c.status;
    EXPECT_FALSE(std::filesystem::exists(update::ResultPath(data)));
    // A version that did not stay installed is handed over for the block.
    EXPECT_EQ(blocked_, c.status == "ok" ? std::vector<std::string>{}
                                         : std::vector<std::string>{"0.2.1"});
  }
  // The first look comes before any pause, so a result that is already there is reported at once.
  EXPECT_TRUE(slept_.empty());
}

TEST_F(UpdateDriverTest, TheWatcherDropsStaleFilesAndGivesUpAfterTheWindow) {
  const std::string data = agentDataDir();
  // Neither version is the running one, so the first look drops this file, before any pause.
  writeResult(data, R"({"from":"0.0.1","to":"0.0.2","ok":true,"at":"2027-01-15T08:00:00Z"})");
  int polls = 0;
  on_sleep_ = [&] {
    ++polls;
    // Written during the second pause and dropped by the look after it, as the check in the fourth
    // pause confirms. The empty file written then is the third to be dropped.
    if (polls == 2) writeResult(data, "not json");
    if (polls == 4) {
      EXPECT_FALSE(std::filesystem::exists(update::ResultPath(data)));
      writeResult(data, "");
    }
  };
  watchUpdateResult(Context::Background(), data, "0.2.0-dev", Logger(log_), ev_, Blocker());
  EXPECT_TRUE(blocked_.empty());
  EXPECT_EQ(Logged("dropped a stale update result; it does not belong to this build"), 3);
  std::optional<Record> r = Find("dropped a stale update result; it does not belong to this build");
  ASSERT_TRUE(r.has_value());
  // Find gives the first drop, whose file could be read, so its "from" version is in the record.
  EXPECT_EQ(r->attrs[1].value.Text(), "0.0.1");
  EXPECT_EQ(Logged("no update result within the window after start"), 1);
  // Dropped files do not extend or end the window. It stays StableFor plus the 45-second margin,
  // 90 seconds, which at 3 seconds a pause makes 30 polls.
  EXPECT_EQ(Now() - kStart, std::chrono::seconds(90));
  EXPECT_EQ(polls, 30);
  EXPECT_EQ(Status(), nullptr);
  EXPECT_TRUE(Events().empty());
}

}  // namespace
}  // namespace vellbrim::cli
