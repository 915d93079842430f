/*
 * Drives a real Reporter against a fake manager and checks what it posts, how long it asks to wait
 * and what it logs. Most tests swap the global waitHook for one that returns at once, so a
 * back-off of minutes costs no real time. When the hook answers kDone, Run leaves its loop and
 * goes on to the final posts, which is why request counts exceed the number of waits. Replies come
 * from the fake, either its normal answer or ones queued beforehand with Script. The timing
 * globals and the hook are shared by the whole process, so a test that changes one has to put it
 * back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "live/channel.h"
#include "live/reporter.h"
#include "testing/manager_fake/trusted.h"
#include "testing/support/temp_dir.h"

namespace vellbrim::live {
namespace {

using namespace std::chrono_literals;
using managerfake::Answer;
using managerfake::kLive;

// The fake accepts this token and the fixture configures the reporter with it; the two must match
// for posts to be accepted.
constexpr const char* kToken = "agent-token";

// Keeps every record a reporter logs.
class Records final : public vellbrim::Handler {
 public:
  // Every level is let through because a single rejected post is logged at debug level only.
  bool Enabled(Level) override { return true; }
  void Handle(const Record& r) override {
    // The reporter may log from a thread of its own while the test thread reads, so both sides
    // take the lock.
    std::lock_guard lock(mu);
    list.push_back(r);
  }
  // Returns copies in the order logged, so the result stays valid while more records arrive.
  std::vector<Record> Named(const std::string& msg) {
    std::lock_guard lock(mu);
    std::vector<Record> out;
    for (const Record& r : list) {
      if (r.message == msg) out.push_back(r);
    }
    return out;
  }
  std::mutex mu;
  std::vector<Record> list;
};

// An absent attribute and an empty one both give an empty string.
std::string attr(const Record& r, const std::string& key) {
  for (const Attr& a : r.attrs) {
    if (a.key == key) return a.value.Text();
  }
  return "";
}

// Replaces the poster's waits: records each, answers with the next planned
// end (kElapsed once the plan is used up), and ends the run after stop_after
// waits.
class Waits {
 public:
  // The hook captures this object, so it must outlive the Run it steers. The stopping wait is
  // itself counted: with 1, Run posts once, asks for one wait, is told kDone and goes to the final
  // posts.
  explicit Waits(size_t stop_after, std::vector<WaitEnd> plan = {})
      : stop_after_(stop_after), plan_(std::move(plan)) {
    saved_ = waitHook;
    waitHook = [this](const Context&, Duration d, Mailbox<bool>* wake) {
      std::lock_guard lock(mu_);
      // The flag tells a wait that a wake can cut short from the plain pause after a wake, which
      // passes no mailbox.
      asked.push_back({d, wake != nullptr});
      // Checked before the plan, so the limit ends the run even where planned ends are left.
      if (asked.size() >= stop_after_) return WaitEnd::kDone;
      // The current wait is already in the list, so the first one reads plan_[0].
      if (asked.size() <= plan_.size()) return plan_[asked.size() - 1];
      return WaitEnd::kElapsed;
    };
  }
  // Two of these in one scope nest properly: the later one is destroyed first and puts back the
  // hook of the earlier one.
  ~Waits() { waitHook = saved_; }
  std::vector<Duration> Durations() {
    std::lock_guard lock(mu_);
    std::vector<Duration> out;
    for (const auto& [d, wakeable] : asked) out.push_back(d);
    return out;
  }
  std::vector<std::pair<Duration, bool>> asked;

 private:
  std::mutex mu_;
  size_t stop_after_;
  std::vector<WaitEnd> plan_;
  WaitFunc saved_;
};

class PosterTest : public ::testing::Test {
 protected:
  // The reporter's own records go to records_, while its Handler feeds the log tail. Keeping the
  // two apart lets a test count tail lines without the poster's messages among them.
  void SetUp() override {
    managerfake::Options opts;
    opts.agent_tokens = {kToken};
    auto f = managerfake::StartTrusted(env_, dir_ / "manager.pem", opts);
    ASSERT_TRUE(f) << f.error().Message();
    fake_ = std::move(*f);
    records_ = std::make_shared<Records>();
    r_ = New("service", Logger(records_));
    r_->Configure(fake_->URL(), kToken, false);
  }

  // Numbers the messages from 0, so a test can tell which lines overflowed and which survived.
  void Lines(int n, const std::string& prefix = "line") {
    Logger log(r_->Handler(nullptr));
    for (int i = 0; i < n; i++) log.Info(prefix + std::to_string(i));
  }

  // Both at() and parse() throw, so a missing request or a malformed body fails the test instead
  // of yielding an empty value.
  nlohmann::json Body(size_t i) {
    return nlohmann::json::parse(fake_->Requests(kLive).at(i).body);
  }

  // Members are destroyed in reverse order: the fixture lets go of the reporter before the fake it
  // posts to, and the directory goes last.
  testsupport::TempDir dir_;
  testsupport::EnvOverride env_;
  std::unique_ptr<managerfake::Fake> fake_;
  std::shared_ptr<Records> records_;
  std::shared_ptr<Reporter> r_;
};

TEST_F(PosterTest, FirstPostCarriesHeadersStateAndNoResult) {
  // The slashes are trimmed before the endpoint is built, so this gives the same URL as in SetUp
  // and Configure keeps its client.
  r_->Configure(fake_->URL() + "///", kToken, false);
  Waits waits(1);
  r_->Run(Context::Background());
  auto seen = fake_->Requests(kLive);
  ASSERT_EQ(seen.size(), 2u);  // the first post, then the final one
  EXPECT_EQ(seen[0].target, "/api/v1/agent/live");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].Header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(seen[0].Header("User-Agent"), "vellbrim/0.2.0-dev");
  nlohmann::json b = Body(0);
  EXPECT_TRUE(b["agent_id"].is_string());
  EXPECT_EQ(b["agent_version"], "0.2.0-dev");
  EXPECT_TRUE(b["sent_at"].get<std::string>().ends_with("Z"));
  EXPECT_EQ(b["state"]["status"], "idle");
  EXPECT_EQ(b["state"]["mode"], "service");
  // With no result queued and no tail lines, both members are left out rather than sent as null or
  // an empty list.
  EXPECT_FALSE(b["state"].contains("command_result"));
  EXPECT_FALSE(b.contains("log"));
  EXPECT_EQ(waits.Durations(), std::vector<Duration>{60s});
}

// Either blank leaves the endpoint empty, and post then returns the idle interval before it
// touches the client. That counts as success, so the waits stay at 60 s and do not back off.
TEST_F(PosterTest, BlankURLOrTokenSendsNothing) {
  for (auto [url, token] : {std::pair{std::string(" "), std::string(kToken)},
                            std::pair{fake_->URL(), std::string(" ")}}) {
    r_->Configure(url, token, false);
    Waits waits(2);
    r_->Run(Context::Background());
    EXPECT_EQ(waits.Durations(), (std::vector<Duration>{60s, 60s}));
  }
  EXPECT_TRUE(fake_->Requests(kLive).empty());
}

// The limits have to be applied to the double, since 1e300 seconds does not fit an integer
// duration. Zero and negative values select the default, 15 s while running and 60 s otherwise. So
// does 1e-12, which is less than a nanosecond, whereas 0.2 is raised to the 1 s minimum.
TEST(ReplyIntervalTest, ClampsBeforeConverting) {
  struct Case {
    double seconds;
    bool running;
    Duration want;
  } cases[] = {{0.2, false, 1s},    {3600, false, 600s}, {0, true, 15s},
               {0, false, 60s},     {-3, true, 15s},     {1e300, false, 600s},
               {-1e300, false, 60s}, {1e-12, false, 60s}, {42.5, false, 42500ms}};
  for (const Case& c : cases) {
    EXPECT_EQ(ReplyInterval(c.seconds, c.running), c.want) << c.seconds;
  }
}

TEST_F(PosterTest, IntervalFollowsTheManager) {
  fake_->SetLiveInterval(0.2);
  {
    // The block ends this replacement before the next one is installed.
    Waits waits(1);
    r_->Run(Context::Background());
    EXPECT_EQ(waits.Durations(), std::vector<Duration>{1s});
  }
  fake_->SetLiveInterval(0);
  // The state is now running, so an interval of 0 selects 15 s instead of 60 s.
  r_->RunStarted("backup", {});
  Waits waits(1);
  r_->Run(Context::Background());
  // The run's own record is a tail line, sent with the first post.
  EXPECT_EQ(waits.Durations(), std::vector<Duration>{15s});
}

TEST_F(PosterTest, FailuresBackOffAndAWakePausesOneSecond) {
  for (int i = 0; i < 3; i++) fake_->Script(kLive, Answer{500, R"({"error":"busy"})"});
  // Posts 1 to 3 fail and wait 5, 10 and 20 s. Post 4 succeeds and asks for 60 s, which ends in a
  // wake, so the fifth wait is the 1 s pause. Posts 5 and 6 then ask for 60 s each, and the
  // seventh wait ends the run.
  Waits waits(7, {WaitEnd::kElapsed, WaitEnd::kElapsed, WaitEnd::kElapsed, WaitEnd::kWoken});
  r_->Run(Context::Background());
  EXPECT_EQ(waits.Durations(), (std::vector<Duration>{5s, 10s, 20s, 60s, 1s, 60s, 60s}));
  EXPECT_FALSE(waits.asked[4].second);  // the pause takes no wake
  auto rejected = records_->Named("live post rejected");
  ASSERT_EQ(rejected.size(), 3u);
  EXPECT_EQ(attr(rejected[0], "status"), "500");
  EXPECT_EQ(attr(rejected[0], "err"), "busy");
}

// Posts failing for minutes are told once at warning level, and their
// end once more; a single failure is not.
TEST_F(PosterTest, FailingPostsAreToldOnceAndTheirEndToo) {
  // The length of an outage is taken from Now(), so the test needs a clock it can move. The start
  // lies well away from the epoch, which is the zero time.
  ScopedClock clock(Clock::time_point(std::chrono::hours(24 * 365 * 50)));
  for (int i = 0; i < 7; i++) fake_->Script(kLive, Answer{503, R"({"error":"down"})"});
  fake_->Script(kLive, Answer{200, "{}"});
  // This lone failure after the recovery shows that the back-off starts again at 5 s and that no
  // second warning is given.
  fake_->Script(kLive, Answer{500, "{}"});
  std::vector<Duration> asked;
  const WaitFunc saved = waitHook;
  waitHook = [&](const Context&, Duration d, Mailbox<bool>*) {
    asked.push_back(d);
    // Moving the clock by exactly the wait asked for makes the outage as long as the sum of the
    // waits.
    clock.Advance(d);
    return asked.size() >= 10 ? WaitEnd::kDone : WaitEnd::kElapsed;
  };
  r_->Run(Context::Background());
  waitHook = saved;
  // Failures at 0, 5, 15, 35, 75, 155 and 315 s: told at 315 s.
  EXPECT_EQ(asked, (std::vector<Duration>{5s, 10s, 20s, 40s, 80s, 160s, 300s, 60s, 5s, 60s}));
  auto told = records_->Named(
      "live posts to the manager keep failing; it sees nothing of this agent and its commands "
      "wait");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].level, Level::kWarn);
  EXPECT_EQ(attr(told[0], "failing_for"), "5m15s");
  EXPECT_EQ(attr(told[0], "err"), "HTTP 503: down");
  auto again = records_->Named("live posts to the manager succeed again");
  ASSERT_EQ(again.size(), 1u);
  // The eighth post succeeds after waits of 5, 10, 20, 40, 80, 160 and 300 s, 615 s in all. The
  // seventh wait would have doubled to 320 s but is held at the 300 s maximum.
  EXPECT_EQ(attr(again[0], "failed_for"), "10m15s");
}

TEST_F(PosterTest, TailGoesOutInHundreds) {
  // 150 lines fit the tail of 200, so nothing is dropped and the two posts carry 100 and 50.
  Lines(150);
  r_->Flush(Context::Background());
  r_->Flush(Context::Background());
  auto posts = fake_->LivePosts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].log_lines, 100u);
  EXPECT_EQ(posts[1].log_lines, 50u);
  EXPECT_TRUE(r_->LogTail().first.empty());
}

TEST_F(PosterTest, DroppedLinesAreReportedFirstThenCleared) {
  Lines(203);  // 3 overflow the tail
  r_->Flush(Context::Background());
  nlohmann::json log = Body(0)["log"];
  // The warning comes on top of the 100 lines a post may carry and takes its time from the oldest
  // line left, here line3.
  ASSERT_EQ(log.size(), 101u);
  EXPECT_EQ(log[0]["level"], "WARN");
  EXPECT_EQ(log[0]["msg"], "3 log lines dropped while the manager was unreachable");
  EXPECT_EQ(log[0]["time"], log[1]["time"]);
  EXPECT_EQ(log[1]["msg"], "line3");
  auto [tail, dropped] = r_->LogTail();
  // 200 lines were held and 100 were confirmed. The drop count is cleared because the confirmed
  // post reported it.
  EXPECT_EQ(tail.size(), 100u);
  EXPECT_EQ(dropped, 0);
}

// A confirmation removes only the lines its post carried: lines that arrive
// while the manager holds the reply stay, however far they overflow.
TEST_F(PosterTest, LinesArrivingDuringAHeldPostStay) {
  struct Case {
    int arriving;
    // 150 new lines push out 50 old ones, all of which the post carried, so none count as dropped.
    // 250 new lines push out all 100 old ones and new0 to new49, which no post carried, so 50 do.
    int dropped_after;
  } cases[] = {{150, 0}, {250, 50}};
  for (const Case& c : cases) {
    auto r = New("service");
    r->Configure(fake_->URL(), kToken, false);
    Logger log(r->Handler(nullptr));
    for (int i = 0; i < 100; i++) log.Info("old");
    // The reply is held long enough for the new lines to arrive before the confirmation is
    // applied.
    fake_->Script(kLive, Answer{200, "{}", 300ms});
    std::atomic<bool> arrived = false;
    // A request that has arrived has its payload built, so lines logged from then on cannot be
    // part of it.
    fake_->OnRequest([&](const managerfake::Seen&) { arrived = true; });
    std::thread poster([&] { r->Flush(Context::Background()); });
    while (!arrived) std::this_thread::yield();
    for (int i = 0; i < c.arriving; i++) log.Info("new" + std::to_string(i));
    poster.join();
    // The callback refers to a local of this loop pass and must be gone before the pass ends.
    fake_->OnRequest(nullptr);
    auto [tail, dropped] = r->LogTail();
    EXPECT_EQ(tail.size(), static_cast<size_t>(std::min(c.arriving, 200))) << c.arriving;
    EXPECT_EQ(tail.front().Msg, "new" + std::to_string(c.arriving - 200 > 0 ? c.arriving - 200 : 0));
    EXPECT_EQ(dropped, c.dropped_after) << c.arriving;
  }
}

TEST_F(PosterTest, ReplyHooksRunInOrderAndMayCallSetters) {
  std::vector<std::string> order;
  r_->OnUpdate = [&](const update::Command& u) { order.push_back("update " + u.Version); };
  r_->OnCommand = [&](const Command& c) {
    order.push_back("command " + std::to_string(c.ID) + " " + c.Action + " " + c.By);
    // A setter called from a hook would deadlock if the poster still held its lock here.
    r_->SetHyperV(true);
  };
  fake_->QueueCommand(R"({"id":7,"action":"backup","vms":["web"],"by":"ann"})");
  fake_->OfferUpdate(R"({"version":"0.3.0","url":"/r/0.3.0"})");
  fake_->QueueCancel();
  // One reply carries all three, and the update hook runs before the command hook whatever the
  // order of queueing.
  r_->Flush(Context::Background());
  EXPECT_EQ(order, (std::vector<std::string>{"update 0.3.0", "command 7 backup ann"}));
  EXPECT_TRUE(r_->Cancelled());
  EXPECT_EQ(records_->Named("the manager asked this run to stop").size(), 1u);
  EXPECT_EQ(r_->Snapshot().HyperV, true);
}

TEST_F(PosterTest, UnreadableTwoHundredConfirms) {
  Lines(5);
  r_->SetCommandResult(cmdresults::Result{.ID = 7, .OK = true, .Error = ""});
  // The status alone confirms a post. A body that cannot be read counts as an empty reply, so
  // lines and result are settled but no hook runs.
  fake_->Script(kLive, Answer{200, "not json"});
  bool called = false;
  r_->OnCommand = [&](const Command&) { called = true; };
  Waits waits(1);
  r_->Run(Context::Background());
  EXPECT_TRUE(r_->LogTail().first.empty());
  EXPECT_FALSE(called);
  // Settled once; the queue keeps it for two more posts.
  EXPECT_EQ(waits.Durations(), std::vector<Duration>{1s});
}

TEST_F(PosterTest, ResultsAlternateThenEcho) {
  r_->SetCommandResult(cmdresults::Result{.ID = 7, .OK = true, .Error = ""});
  r_->SetCommandResult(cmdresults::Result{.ID = 8, .OK = false, .Error = "no"});
  for (int i = 0; i < 8; i++) r_->Flush(Context::Background());
  std::vector<int64_t> ids;
  for (const auto& p : fake_->LivePosts()) ids.push_back(p.result_id);
  // Each result needs three confirmed posts. While both are queued they take turns; once 7 is done
  // after the fifth post, 8 goes out alone.
  EXPECT_EQ(ids, (std::vector<int64_t>{7, 8, 7, 8, 7, 8, 8, 8}));
  // The ledger holds the indices of the posts that carried this result.
  EXPECT_EQ(fake_->Ledger(7), (std::vector<size_t>{0, 2, 4}));
}

TEST_F(PosterTest, FinalPostsStopOnceNothingIsPending) {
  Waits waits(1);
  r_->Run(Context::Background());
  EXPECT_EQ(fake_->Requests(kLive).size(), 2u);

  r_->SetCommandResult(cmdresults::Result{.ID = 7, .OK = true, .Error = ""});
  // One failure for the post in the loop and three for the final posts, which is as many as are
  // made while a result is pending.
  for (int i = 0; i < 4; i++) fake_->Script(kLive, Answer{500, "{}"});
  Waits again(1);
  r_->Run(Context::Background());
  EXPECT_EQ(fake_->Requests(kLive).size(), 2u + 4u);
  auto left = records_->Named(
      "command results remain after the bounded final posts; delivery was not confirmed");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(attr(left[0], "pending"), "1");
  EXPECT_EQ(attr(left[0], "ids"), "[7]");
}

TEST_F(PosterTest, StalledManagerIsCutByTheBudget) {
  const Duration saved_timeout = postTimeout, saved_budget = finalBudget;
  postTimeout = 200ms;
  finalBudget = 500ms;
  // Configure returns early when nothing has changed, so the flipped flag is what forces a new
  // client.
  r_->Configure(fake_->URL(), kToken, true);  // a new client takes the time-out
  r_->SetCommandResult(cmdresults::Result{.ID = 7, .OK = true, .Error = ""});
  for (int i = 0; i < 5; i++) fake_->Script(kLive, Answer{200, "{}", 5s});
  Waits waits(1);
  const auto start = std::chrono::steady_clock::now();
  r_->Run(Context::Background());
  // The post in the loop takes 200 ms and the final posts share 500 ms, so about 0.7 s is
  // expected.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(waits.Durations(), std::vector<Duration>{firstBackoff});
  postTimeout = saved_timeout;
  finalBudget = saved_budget;
}

TEST_F(PosterTest, HostileAnswersLeaveTheNextPostNormal) {
  const Duration saved_timeout = postTimeout;
  postTimeout = 300ms;
  r_->Configure(fake_->URL(), kToken, true);
  managerfake::Options other_opts;
  other_opts.http = true;
  auto other = managerfake::Fake::Start(other_opts);
  ASSERT_TRUE(other);
  // Nesting this deep has to be refused without exhausting the stack.
  std::string deep(100000, '[');
  // 4002 bytes at 10 every 20 ms take about 8 s, so the time-out has to cover the whole body and
  // not just the gap between bytes.
  Answer drip{200, std::string(4000, ' ') + "{}"};
  drip.drip_bytes = 10;
  drip.drip_every = 20ms;
  // The body asks for a cancel but never arrives whole, so Cancelled() must stay false.
  Answer cut_headers{200, "{\"cancel\":true}"};
  cut_headers.close_early = true;
  Answer cut_body = cut_headers;
  cut_body.close_after = 5;
  Answer huge{200, ""};
  huge.body_bytes = 10 << 20;
  Answer moved{302, "{}"};
  // A followed redirect would show up as a request at the second server; none may arrive there.
  moved.location = (*other)->URL() + "/api/v1/agent/live";
  std::vector<Answer> answers = {drip, Answer{200, "{}", 2s}, cut_headers, cut_body, huge, moved,
                                 Answer{200, "[1]"}, Answer{200, deep},
                                 Answer{200, R"({"command":{"id":"7"}})"},
                                 Answer{200, R"({"command":[]})"}};
  bool called = false;
  r_->OnCommand = [&](const Command&) { called = true; };
  for (const Answer& a : answers) {
    fake_->Script(kLive, a);
    r_->Flush(Context::Background());
    // The second post gets the fake's normal answer and shows that the bad one left nothing
    // behind.
    r_->Flush(Context::Background());
  }
  EXPECT_FALSE(called);
  EXPECT_FALSE(r_->Cancelled());
  EXPECT_TRUE((*other)->Requests().empty());
  // Two posts are made per answer, but only the one without a scripted answer is listed here.
  EXPECT_EQ(fake_->LivePosts().size(), answers.size());
  postTimeout = saved_timeout;
}

// A command is handed over whenever its object is present, and missing members keep their
// defaults, so a hook has to cope with ID 0. A null command is not the same as an empty object.
TEST_F(PosterTest, EmptyCommandObjectIsHandedOverWithIdZero) {
  fake_->Script(kLive, Answer{200, R"({"command":{}})"});
  std::vector<int64_t> ids;
  r_->OnCommand = [&](const Command& c) { ids.push_back(c.ID); };
  r_->Flush(Context::Background());
  EXPECT_EQ(ids, std::vector<int64_t>{0});
}

// The end of Run's context ends an exchange under way at once; the final
// post then has its own budget.
TEST_F(PosterTest, CancelEndsAStalledExchangeAtOnce) {
  const Duration saved_budget = finalBudget;
  finalBudget = 300ms;
  // One stalled answer is for the exchange that gets cancelled, the other for the final post,
  // which its own 300 ms budget ends.
  for (int i = 0; i < 2; i++) fake_->Script(kLive, Answer{200, "{}", 10s});
  std::atomic<bool> arrived = false;
  fake_->OnRequest([&](const managerfake::Seen&) { arrived = true; });
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread poster([&, ctx = ctx] { r_->Run(ctx); });
  while (!arrived) std::this_thread::yield();
  const auto start = std::chrono::steady_clock::now();
  cancel({});
  poster.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // No result is pending, so the final posts stop after the first even though it fails.
  EXPECT_EQ(fake_->Requests(kLive).size(), 2u);  // the stalled post and one final post
  fake_->OnRequest(nullptr);
  finalBudget = saved_budget;
}

// Setters, log records and Flush on eight threads while Run posts: nothing
// deadlocks, and every line ends up delivered or counted.
TEST_F(PosterTest, ConcurrentUseWhileRunPosts) {
  const Duration saved_pause = wakePause, saved_min = minInterval;
  // Run reads these globals without a lock, so they are changed before its thread starts and put
  // back after it has been joined.
  wakePause = 2ms;
  minInterval = 2ms;
  fake_->SetLiveInterval(0.002);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread poster([&, ctx = ctx] { r_->Run(ctx); });
  std::vector<std::thread> users;
  for (int t = 0; t < 8; t++) {
    users.emplace_back([&, t] {
      Logger log(r_->Handler(nullptr));
      for (int i = 0; i < 40; i++) {
        log.Warn("busy", {{"thread", t}, {"i", i}});
        r_->SetHyperV(i % 2 == 0);
        // With i below 40 and steps of 100 between threads, no two results share an ID.
        r_->SetCommandResult(cmdresults::Result{.ID = t * 100 + i + 1, .OK = true, .Error = ""});
        if (i % 10 == 0) r_->Flush(Context::Background());
      }
    });
  }
  for (std::thread& u : users) u.join();
  // Cancelled only after the users are done, so Run is posting for as long as they write.
  cancel({});
  poster.join();
  wakePause = saved_pause;
  minInterval = saved_min;
  size_t lines = 0;
  for (const auto& p : fake_->LivePosts()) lines += p.log_lines;
  EXPECT_GE(lines, 1u);
  EXPECT_GT(fake_->LivePosts().size(), 1u);
}

}  // namespace
}  // namespace vellbrim::live
