// The scheduler loop in process: the clock held by a ScopedClock, ticks
// stepped by the test, scheduled runs and command dispatch recorded instead
// of done, the service's files, the event log and the configuration in a
// temporary folder.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/vellbrim/live_reporter.h"
#include "cmd/vellbrim/service_jobs.h"
#include "cmd/vellbrim/service_loop.h"
#include "config/config.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/log.h"
#include "platform/eventlog.h"
#include "platform/unicode.h"
#include "testing/support/env.h"
#include "testing/support/temp_dir.h"

namespace vellbrim::cli {

// "2025-03-04 10:05" read in UTC, the zone the fixture runs in.
inline Clock::time_point At(const std::string& text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0;
  EXPECT_EQ(std::sscanf(text.c_str(), "%d-%d-%d %d:%d", &y, &mo, &d, &h, &mi), 5) << text;
  const std::chrono::sys_days day{std::chrono::year(y) / mo / d};
  return Clock::time_point(day) + std::chrono::hours(h) + std::chrono::minutes(mi);
}

class SchedulerLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("ProgramData", dir_.path());
    env_.Set(platform::kEventLogEnv, dir_ / "eventlog");
    std::filesystem::create_directories(dir_ / "vellbrim");
    cfg_path_ = dir_ / "cfg/config.json";
    std::filesystem::create_directories(dir_ / "cfg");
    cfg_.LocalUI = "off";
    saved_ticker_ = newLoopTicker;
    saved_pass_ = afterSchedulerPass;
    saved_dispatch_ = commandDispatch;
    saved_runs_ = scheduledRuns;
    newLoopTicker = [t = ticker_](Duration) { return t; };
    afterSchedulerPass = [this](runState& rs) {
      std::lock_guard lock(mu_);
      passes_++;
      rs_ = &rs;
      cv_.notify_all();
    };
    // Answered, unless the test says otherwise, as the dispatcher answers
    // every action but a backup.
    commandDispatch = [this](const Context&, const live::Command& c, const std::string&,
                             const Logger&, const serviceHandler&, runState& rs) {
      {
        std::lock_guard lock(mu_);
        dispatched_.push_back(c.ID);
        cv_.notify_all();
      }
      if (on_dispatch_) on_dispatch_(c);
      if (answer_dispatched_) rs.answer(c.ID);
    };
    auto job = [this](const std::string& prefix) {
      return [this, prefix](const Context&, const std::string&, const agent::JobSchedule& j,
                            Clock::time_point, const Logger&, const serviceHandler&) {
        return Ran(prefix + platform::ToLower(j.Name));
      };
    };
    scheduledRuns = {job("job:"), job("filejob:"),
                     [this](const Context&, const std::string&, const Logger&) {
                       return Ran("schedule:flat");
                     }};
  }

  void TearDown() override {
    Stop();
    newLoopTicker = saved_ticker_;
    afterSchedulerPass = saved_pass_;
    commandDispatch = saved_dispatch_;
    scheduledRuns = saved_runs_;
    liveReporter.store(nullptr);
  }

  Error Ran(const std::string& key) {
    std::lock_guard lock(mu_);
    runs_.push_back(key);
    cv_.notify_all();
    return {};
  }

  void WriteConfig() { ASSERT_FALSE(config::SaveConfig(cfg_path_, cfg_)); }
  void WriteConfigText(const std::string& text) { std::ofstream(cfg_path_, std::ios::trunc) << text; }

  // Starts the loop with the clock at start and waits for its first pass.
  // An empty start leaves the clock running.
  void Start(const std::string& start) {
    if (!start.empty()) clock_.emplace(At(start));
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    auto src = platform::RegisterEventSource("vellbrim");
    ASSERT_TRUE(src.has_value());
    loop_ = std::jthread([this, ctx, src = *src] {
      schedulerLoop(ctx, cfg_path_, Logger(log_), src);
    });
    injected_ = 1;
    Settle();
  }

  void Stop() {
    if (!loop_.joinable()) return;
    cancel_(Error());
    loop_.join();
  }

  // Waits until every injected event and every finished run has had its
  // pass and no run is queued or running.
  void Settle() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      runState* rs = nullptr;
      size_t passes = 0, want = 0;
      {
        std::lock_guard lock(mu_);
        passes = passes_;
        want = injected_ + runs_.size();
        rs = rs_;
      }
      if (passes == want && rs != nullptr && !rs->q->Busy() && !rs->done.HasItem()) {
        std::lock_guard lock(mu_);
        if (passes_ == injected_ + runs_.size()) return;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), deadline)
          << "passes " << passes << ", expected " << want;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  void Tick(const std::string& at) {
    clock_->Set(At(at));
    {
      std::lock_guard lock(mu_);
      injected_++;
    }
    ASSERT_TRUE(ticker_->C.TrySend(Now()));
    Settle();
  }

  // A manager command as the live channel hands it over.
  void Command(int64_t id, const std::string& action = "disks") {
    {
      std::lock_guard lock(mu_);
      injected_++;
    }
    live::Command c;
    c.ID = id;
    c.Action = action;
    liveReporter.load()->OnCommand(c);
    Settle();
  }

  // Records whose message is msg.
  int Count(const std::string& msg) const {
    int n = 0;
    for (const Record& r : log_->Records()) n += r.message == msg;
    return n;
  }

  // The message of each event written so far.
  std::vector<std::string> Events() const {
    std::vector<std::string> out;
    std::ifstream in(dir_ / "eventlog/Application.jsonl");
    for (std::string line; std::getline(in, line);) {
      nlohmann::json j = nlohmann::json::parse(line);
      out.push_back(j["strings"][0].get<std::string>());
    }
    return out;
  }

  std::vector<std::string> Runs() {
    std::lock_guard lock(mu_);
    return runs_;
  }
  std::vector<int64_t> Dispatched() {
    std::lock_guard lock(mu_);
    return dispatched_;
  }
  // Waits until id was dispatched.
  void WaitDispatched(int64_t id) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      return std::find(dispatched_.begin(), dispatched_.end(), id) != dispatched_.end();
    })) << "command " << id << " was not dispatched";
  }

  testsupport::TempDir dir_;
  testsupport::EnvOverride env_;
  testsupport::ScopedTZ tz_{"UTC0"};
  std::string cfg_path_;
  config::Config cfg_;
  std::optional<ScopedClock> clock_;
  std::shared_ptr<loopTicker> ticker_ = std::make_shared<loopTicker>();
  std::shared_ptr<CaptureHandler> log_ = std::make_shared<CaptureHandler>();
  std::function<void(const live::Command&)> on_dispatch_;
  bool answer_dispatched_ = true;

  std::mutex mu_;
  std::condition_variable cv_;
  size_t passes_ = 0;
  size_t injected_ = 0;
  runState* rs_ = nullptr;
  std::vector<std::string> runs_;
  std::vector<int64_t> dispatched_;

  CancelFunc cancel_;
  std::jthread loop_;

 private:
  decltype(newLoopTicker) saved_ticker_;
  decltype(afterSchedulerPass) saved_pass_;
  decltype(commandDispatch) saved_dispatch_;
  scheduledBodies saved_runs_;
};

}  // namespace vellbrim::cli
