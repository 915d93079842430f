/*
 * Passes runs from submitters to one worker, with at most one handed out until Finish. The mutex
 * guards the pending runs, their keys and the running flag together; Submit and Finish put a wake
 * only after releasing it, and Next checks the state again after each wake, since a wake is no
 * promise of a run.
 */
#include "runqueue/queue.h"

#include <iterator>

namespace vellbrim::runqueue {

Outcome Queue::Submit(Run r) {
  Outcome out;
  {
    std::lock_guard lock(mu_);
    if (keys_.contains(r.Key)) return Outcome::AlreadyQueued;
    out = running_ || !pending_.empty() ? Outcome::Queued : Outcome::Started;
    keys_.insert(r.Key);
    pending_.push_back(std::move(r));
  }
  wake_.Put(true);
  return out;
}

std::pair<Run, bool> Queue::Next(const Context& ctx) {
  for (;;) {
    if (ctx.Err()) return {Run{}, false};
    {
      std::lock_guard lock(mu_);
      if (!running_ && !pending_.empty()) {
        Run r = std::move(pending_.front());
        pending_.pop_front();
        keys_.erase(r.Key);
        running_ = true;
        return {std::move(r), true};
      }
    }
    if (!wake_.Take(ctx)) return {Run{}, false};
  }
}

void Queue::Finish() {
  {
    std::lock_guard lock(mu_);
    running_ = false;
  }
  wake_.Put(true);
}

bool Queue::Busy() {
  std::lock_guard lock(mu_);
  return running_ || !pending_.empty();
}

std::vector<Run> Queue::Drain() {
  std::lock_guard lock(mu_);
  std::vector<Run> out(std::make_move_iterator(pending_.begin()),
                       std::make_move_iterator(pending_.end()));
  // running_ isn't reset here, so Finish must still be called before Next can hand out another
  // run.
  pending_.clear();
  keys_.clear();
  return out;
}

std::unique_ptr<Queue> New() { return std::make_unique<Queue>(); }

bool UpdateHeld(bool inFlight, bool marked) { return inFlight || marked; }

}  // namespace vellbrim::runqueue
