#include "cmd/vellbrim/service_host.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/vellbrim/cmd_service.h"
#include "cmd/vellbrim/common.h"
#include "cmd/vellbrim/service_files.h"
#include "cmd/vellbrim/service_loop.h"
#include "config/config.h"
#include "platform/service_control.h"
#include "platform/service_files.h"
#include "testing/support/machine_key.h"
#include "testing/support/services.h"

namespace vellbrim::cli {
namespace {

using namespace std::chrono_literals;
using platform::ServiceState;
using platform::ServiceStatus;

// A file that does not exist yet gives an empty list, which lets waitRunning poll before the first
// status is written.
std::vector<std::string> lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The loop the host runs in these tests: it notes what it was given, writes
// through consoleLog, and then ends as the case asks.
struct fakeLoop {
  Duration cleanup{0};     // taken after ctx ended
  bool endsByItself = false;
  // Atomic because the loop's thread sets these two while the test's thread may be reading them.
  std::atomic<bool> hadEventLog = false;
  std::atomic<bool> ran = false;

  hostedLoopFunc func() {
    // The function keeps a pointer to this object, so the object must outlive any run of the loop.
    return [this](const Context& ctx, const std::string&, const Logger& log,
                  std::optional<platform::EventSource> elog) {
      hadEventLog = elog.has_value();
      consoleLog->Write("written by a run through consoleLog\n");
      log.Info("loop running");
      // Set after both log writes, so a test that has seen it can stop the service and still rely
      // on finding those lines.
      ran = true;
      // Returning while the context is still live is what the handler treats as an unexpected end,
      // with exit code 1.
      if (endsByItself) return;
      ctx.Wait();
      // Holds the loop open after the stop, so that the handler has time to repeat its StopPending
      // report.
      std::this_thread::sleep_for(cleanup);
    };
  }
};

class ServiceHostTest : public testsupport::MachineKeyTest {
 protected:
  void SetUp() override {
    MachineKeyTest::SetUp();
    SetEnv(platform::kServiceManagerEnv, dir_ / "services");
    // Without a service name the process counts as a console program; installService sets the name
    // for the service cases.
    SetEnv(platform::kServiceNameEnv, std::nullopt);
    SetEnv(platform::kEventLogEnv, dir_ / "eventlog");
    SetEnv("ProgramData", dir_ / "pd");
    std::filesystem::create_directories(dir_ / "pd/vellbrim");
    ASSERT_FALSE(config::SaveConfig(cfgPath_, config::Config{}));
    savedStep_ = stopPendingStep;
    // Short enough for a 350 ms cleanup to span several steps: one report at once, then others
    // after about 100, 200 and 300 ms. The test asks for three, which leaves room for a slow
    // machine.
    stopPendingStep = 100ms;
    hostedLoop = loop_.func();
  }
  void TearDown() override {
    // The installed function points into loop_, which dies with the fixture, so it must not stay
    // behind.
    hostedLoop = schedulerLoop;
    stopPendingStep = savedStep_;
    MachineKeyTest::TearDown();
  }

  // Installs the service through the stand-in's manager side and makes this
  // process the one it started.
  void installService() {
    auto m = platform::ConnectServiceStandIn(platform::kScManagerAllAccess);
    ASSERT_TRUE(m) << m.error().Message();
    auto svc = (*m)->Create({.name = kServiceName, .command_line = "vellbrim service run"});
    ASSERT_TRUE(svc) << svc.error().Message();
    // From here on serviceRun takes the service branch in this process.
    SetEnv(platform::kServiceNameEnv, kServiceName);
  }
  std::string serviceDir() const { return platform::serviceFolder(kServiceName); }
  std::vector<ServiceStatus> statuses() const {
    std::vector<ServiceStatus> out;
    for (const std::string& l : lines(serviceDir() + "/status.jsonl")) {
      auto s = platform::decodeStatus(l);
      EXPECT_TRUE(s) << l;
      if (s) out.push_back(*s);
    }
    return out;
  }
  void waitRunning() {
    // Polls for up to 1000 * 10 ms, about ten seconds. Both conditions are needed, since the
    // loop's thread starts before Running is reported and either may come first. FAIL leaves only
    // this function, so the caller goes on to end the host and join it.
    for (int i = 0; i < 1000; i++) {
      auto st = statuses();
      if (!st.empty() && st.back().state == ServiceState::kRunning && loop_.ran) return;
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "the service did not report Running";
  }
  void control(const std::string& words) const {
    // With O_NONBLOCK, opening a pipe that nobody reads fails at once instead of hanging the test.
    // Call this only after waitRunning.
    int fd = ::open((serviceDir() + "/control").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::write(fd, words.data(), words.size()), static_cast<ssize_t>(words.size()));
    ::close(fd);
  }
  // Each event as "<type> <text>".
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const std::string& l : lines(dir_ / "eventlog/Application.jsonl")) {
      auto e = nlohmann::json::parse(l);
      out.push_back(std::to_string(e["type"].get<int>()) + " " +
                    e["strings"][0].get<std::string>());
    }
    return out;
  }
  std::string serviceLog() const {
    std::ifstream in(dir_ / "pd/vellbrim/logs/service.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  const std::string cfgPath_ = dir_ / "pd/vellbrim/config.json";
  fakeLoop loop_;
  Duration savedStep_{};
  // Taken when the fixture is built, before serviceRun swaps consoleLog, so that tests can check
  // the same writer is back afterwards.
  const std::shared_ptr<LogWriter> saved_console_ = consoleLog;
};

// One status: state, accepted controls, checkpoint, wait hint, exit code.
using statusRow = std::tuple<ServiceState, uint32_t, uint32_t, uint32_t, uint32_t>;

// Turns statuses into tuples, which compare field by field, so one comparison covers both order
// and content.
std::vector<statusRow> rows(const std::vector<ServiceStatus>& st) {
  std::vector<statusRow> out;
  for (const ServiceStatus& s : st) {
    out.emplace_back(s.state, s.accepts, s.checkpoint, s.wait_hint_ms, s.exit_code);
  }
  return out;
}

TEST_F(ServiceHostTest, StatusSequenceUnderTheServiceManager) {
  const std::string started = "4 vellbrim 0.2.0-dev service started";
  const statusRow startPending{ServiceState::kStartPending, 0, 0, 0, 0};
  // 5 is accept-stop (1) together with accept-shutdown (4).
  const statusRow running{ServiceState::kRunning, 5, 0, 0, 0};
  const statusRow stopped{ServiceState::kStopped, 0, 0, 0, 0};
  struct Case {
    std::string name;
    Duration cleanup;
    bool endsByItself;
    std::string controls;  // written to the control pipe; empty: ctx ends
    std::string reason;    // of "service stopping"; empty: none logged
    // A lower bound, because the number of repeats depends on timing.
    int minPending;        // StopPending reports at least
    // After a stop there are two Stopped rows: Execute reports one itself and the other follows
    // once it has returned. When the loop ends unasked, Execute reports none, which leaves the
    // single row carrying exit code 1.
    std::vector<statusRow> after;  // what follows StopPending
    std::vector<std::string> events;
  };
  for (const Case& c : std::vector<Case>{
           {"a stop while a run cleans up", 350ms, false, "interrogate\npause\n7\nstop\n", "stop",
            3, {stopped, stopped}, {started, "4 vellbrim service stopped"}},
           {"a shutdown", 0ms, false, "shutdown\n", "shutdown", 1, {stopped, stopped},
            {started, "4 vellbrim service stopped"}},
           {"the end of the command's context", 0ms, false, "", "stop", 1, {stopped, stopped},
            {started, "4 vellbrim service stopped"}},
           {"a loop that ends by itself", 0ms, true, "", "", 0,
            {{ServiceState::kStopped, 0, 0, 0, 1}},
            {started, "1 vellbrim scheduler stopped unexpectedly"}},
       }) {
    SCOPED_TRACE(c.name);
    // The checks below compare whole files, so rows or events left from the previous case would
    // count against this one.
    std::filesystem::remove_all(dir_ / "services");
    std::filesystem::remove_all(dir_ / "eventlog");
    std::filesystem::remove_all(dir_ / "pd/vellbrim/logs");
    installService();
    loop_.cleanup = c.cleanup;
    loop_.endsByItself = c.endsByItself;
    // Otherwise the value from the previous case would satisfy half of waitRunning at once.
    loop_.ran = false;

    auto [ctx, cancel] = WithCancel(Context::Background());
    Error err;
    // serviceRun blocks until the service has stopped, so it needs its own thread. err is written
    // there and may be read only after the join.
    std::thread host([&, ctx] { err = serviceRun(ctx, cfgPath_); });
    // A loop that ends by itself may already be past Running by the first poll, so waiting for
    // that state could miss it.
    if (!c.endsByItself) {
      waitRunning();
      if (c.controls.empty()) {
        // Ending the context must reach the handler as an ordinary stop, with the same reason in
        // the log.
        cancel(Error());
      } else {
        control(c.controls);
      }
    }
    host.join();
    EXPECT_FALSE(err) << err.Message();
    EXPECT_TRUE(loop_.hadEventLog);
    EXPECT_EQ(consoleLog, saved_console_);

    std::vector<statusRow> got = rows(statuses());
    std::vector<statusRow> want = {startPending, running};
    // Interrogate repeats the current status as one more Running row; "pause" and "7" must add
    // none.
    if (c.controls.starts_with("interrogate")) want.push_back(running);
    // The rows left over once the fixed ones are counted. With 9 rows read, 3 before and 2 after,
    // 4 are StopPending. Taking the maximum first keeps the unsigned subtraction from wrapping
    // when too few rows were read; the result is then 0 and the comparison below fails.
    const size_t pending = std::max<size_t>(got.size(), want.size() + c.after.size()) -
                           want.size() - c.after.size();
    EXPECT_GE(pending, static_cast<size_t>(c.minPending));
    // Checkpoints must rise by one from 1 without a gap, each with the same wait hint.
    for (uint32_t i = 1; i <= pending; i++) {
      want.emplace_back(ServiceState::kStopPending, 0, i, 30000, 0);
    }
    want.insert(want.end(), c.after.begin(), c.after.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(events(), c.events);

    const std::string log = serviceLog();
    EXPECT_NE(log.find("msg=\"service started\" version=0.2.0-dev config=" + cfgPath_), std::string::npos)
        << log;
    EXPECT_NE(log.find("written by a run through consoleLog\n"), std::string::npos) << log;
    // The foreground message belongs to the console branch, so finding it would mean the wrong
    // branch ran.
    EXPECT_EQ(log.find("foreground"), std::string::npos) << log;
    if (!c.reason.empty()) {
      EXPECT_NE(log.find("msg=\"service stopping\" reason=" + c.reason), std::string::npos) << log;
    }
  }
}

TEST_F(ServiceHostTest, ConsoleRunLogsToStandardErrorAndTheServiceLogWithoutEvents) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The loop ends when the command's context does, as an interrupt ends it.
  hostedLoop = [&, inner = loop_.func()](const Context& c, const std::string& p, const Logger& l,
                                         std::optional<platform::EventSource> e) {
    cancel(Error());
    inner(c, p, l, std::move(e));
  };
  testing::internal::CaptureStderr();
  const Error err = serviceRun(ctx, cfgPath_);
  const std::string stderrText = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(loop_.ran);
  EXPECT_FALSE(loop_.hadEventLog);
  EXPECT_EQ(consoleLog, saved_console_);
  // The console writer is a combined one, so log records and direct writes through consoleLog must
  // both show up in each place.
  for (const std::string& text : {stderrText, serviceLog()}) {
    EXPECT_NE(text.find("msg=\"running the scheduler in the foreground; Ctrl-C stops\"\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("msg=\"loop running\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("written by a run through consoleLog\n"), std::string::npos) << text;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "eventlog/Application.jsonl"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "services"));
}

}  // namespace
}  // namespace vellbrim::cli
