/*
 * Checks that an observer placed in a context is found again through contexts derived from it, and
 * that a context without one yields the no-op. A shared helper replays a run's calls through
 * ObserverFrom, so the same sequence goes once into the no-op and once into a recorder, whose
 * lines are then compared by position. The last test skips the context and drives one recorder
 * from several threads.
 */
#include "agent/observer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "testing/recording_observer/recorder.h"

namespace vellbrim::agent {
namespace {

using recordingobserver::Recorder;

// A whole run's calls, in the order a file run makes them.
void ReportRun(const Context& ctx) {
  std::shared_ptr<Observer> obs = ObserverFrom(ctx);
  obs->RunStarted("files", {"D:\\data"});
  obs->VMStarted("D:\\data");
  obs->Phase("D:\\data", "scan");
  obs->SetFileProgress(std::make_unique<progress::FileProgress>());
  obs->SetFileProgress(nullptr);
  obs->DiskProgress("vm1", "drive-scsi0.img.fidx", 1, 2, 0);
  vmresult::VMResult r;
  r.VM = "never started";
  r.Err = Error::New("x");
  obs->VMFinished("never started", r);
  obs->RunFinished(Error::New("one directory failed"));
}

TEST(Observer, NoObserverReportsIntoNothing) {
  Context ctx = Context::Background();
  EXPECT_NE(dynamic_cast<nopObserver*>(ObserverFrom(ctx).get()), nullptr);
  ReportRun(ctx);
  // A context given no observer stays as it was.
  EXPECT_NE(dynamic_cast<nopObserver*>(ObserverFrom(WithObserver(ctx, nullptr)).get()), nullptr);
}

TEST(Observer, DerivedContextsCarryIt) {
  auto rec = std::make_shared<Recorder>();
  auto [child, cancel] = WithCancel(WithObserver(Context::Background(), rec));
  // The lookup has to pass through two derivations, WithCancel and then WithoutCancel.
  Context derived = WithoutCancel(child);
  EXPECT_EQ(ObserverFrom(derived).get(), rec.get());
  ReportRun(derived);
  cancel({});

  const std::vector<std::string> lines = rec->Lines();
  // ReportRun makes eight calls, SetFileProgress twice among them; the null one is the fifth, so
  // index 4.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], R"({"call":"RunStarted","command":"files","units":["D:\\data"]})");
  EXPECT_EQ(lines[4], R"({"call":"SetFileProgress","progress":null})");
  // A unit that never started is still taken.
  EXPECT_EQ(lines[6],
            R"({"call":"VMFinished","unit":"never started","vm":"never started","backup_id":"",)"
            R"("consistency":"","disks":[],"warnings":[],"err":"x"})");
  EXPECT_EQ(lines[7], R"({"call":"RunFinished","err":"one directory failed"})");
}

TEST(Observer, RecorderTakesCallsFromSeveralTasks) {
  Recorder rec;
  {
    // Leaving this scope joins the jthreads, so the recorder is read only after the last call.
    std::vector<std::jthread> tasks;
    for (int t = 0; t < 4; ++t) {
      tasks.emplace_back([&rec, t] {
        for (uint64_t i = 0; i < 200; ++i) rec.DiskProgress("vm", "drive-sata" + std::to_string(t), i, 200, i);
      });
    }
  }
  const std::vector<std::string> lines = rec.Lines("DiskProgress");
  // 4 threads times 200 calls; parsing each line would also expose two calls written into one
  // another.
  ASSERT_EQ(lines.size(), 800u);
  for (const std::string& line : lines) {
    nlohmann::json j = nlohmann::json::parse(line);
    EXPECT_EQ(j["total"], 200);
  }
}

}  // namespace
}  // namespace vellbrim::agent
