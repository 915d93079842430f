// Run under the tsan preset: the tracker hands results to the reporter
// (tracker lock, then the reporter's, then the result queue's) while other
// tasks snapshot the state, read the result head and log through the tee.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cmdresults/tracker.h"
#include "live/reporter.h"

namespace vellbrim::live {
namespace {

TEST(ConcurrencyTest, TrackerReporterAndTeeKeepOneLockOrder) {
  auto r = New("service");
  auto tracker = cmdresults::NewTracker();
  Logger log(r->Handler(std::make_shared<CaptureHandler>(Level::kError)));
  constexpr int kIDs = 300;
  std::atomic<bool> done{false};
  std::atomic<int> started{0};
  {
    std::jthread answers([&] {
      while (started < 2) std::this_thread::yield();
      for (int64_t id = 1; id <= kIDs; id++) {
        tracker->Take(id);
        if (id % 3 == 0) {
          tracker->AnswerIfOpen(id, [&] { r->SetCommandResult(cmdresults::Result{id, true, ""}); });
        }
        if (id % 10 == 0) {
          tracker->AnswerOpen([&](int64_t open) {
            log.Info("answering", {{"id", open}});
            r->SetCommandResult(cmdresults::Result{open, false, "stopped"});
          });
        }
      }
      done = true;
    });
    std::jthread poster([&] {
      started++;
      while (!done) {
        State s = r->Snapshot();
        JsonWriter w;
        s.WriteJson(w);
        (void)r->ResultHead();
        (void)r->PendingResults();
        (void)r->LogTail();
      }
    });
    std::jthread runner([&] {
      r->RunStarted("backup", {"web"});
      started++;
      for (uint64_t i = 0; !done; i++) {
        r->DiskProgress("web", "drive-scsi0.img.fidx", i, 1000000, i / 2);
        log.Warn("slow", {{"i", i}});
        (void)r->VMNames();
      }
      r->RunFinished(Error{});
    });
  }
  EXPECT_EQ(r->PendingResults(), kIDs);
}

}  // namespace
}  // namespace vellbrim::live
