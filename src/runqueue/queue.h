// The service's runs, one at a time: submitters queue keyed runs, one
// worker takes them in order. The same work never waits twice.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/mailbox.h"

namespace vellbrim::runqueue {

struct Run {
  std::string Key;   // what the run does: "schedule:flat", "job:<name>", ...
  std::string Name;  // for logs
  std::function<Error(Context)> Do;
};

// What the worker reports for each run that ended.
struct Finished {
  std::string Key;
  std::string Name;
  Clock::time_point Started{};
  Clock::time_point At{};
  Error Err;
};

enum class Outcome : int { Started = 0, Queued = 1, AlreadyQueued = 2 };

// Made for one consumer: only the worker calls Next and Finish.
class Queue {
 public:
  // Queues r unless a run with its key is waiting. The running run's key
  // may wait once more behind it.
  Outcome Submit(Run r);
  // Waits until no run is running and one is waiting, and hands it out;
  // false once ctx has ended, also with runs waiting. Never waits holding
  // the lock: a run submitted meanwhile leaves a wake that ends the wait.
  std::pair<Run, bool> Next(const Context& ctx);
  // The worker has finished the run it took.
  void Finish();
  // A run is running or waiting.
  bool Busy();
  // Takes every waiting run out of the queue, in order; the running run
  // is left as it is. The service drops them so at its stop.
  std::vector<Run> Drain();

 private:
  std::mutex mu_;
  bool running_ = false;
  std::deque<Run> pending_;
  std::set<std::string> keys_;  // of the runs in pending_
  Mailbox<bool> wake_;          // one pending wake absorbs further ones
};

std::unique_ptr<Queue> New();

// A self-update must wait while a run is in flight or a backup-running
// marker is present.
bool UpdateHeld(bool inFlight, bool marked);

}  // namespace vellbrim::runqueue
