// Which manager command ids the service has taken and which of them were
// answered, so that every command is answered exactly once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace vellbrim::cmdresults {

// Every operation ignores an id of 0 or less. Ids are kept for the life of
// the tracker.
//
// Lock order: the set functions run while the tracker's lock is held. They
// add results to the live reporter, which takes its own lock and then its
// result queue's; they may take those and nothing that leads back to this
// tracker.
class Tracker {
 public:
  // True when id was never taken before; it is then open.
  bool Take(int64_t id);
  // Marks a taken id answered; an id never taken stays unknown.
  void Answer(int64_t id);
  // True when id was taken and is not answered yet.
  bool Open(int64_t id);
  // Makes an open id unknown again, so that it can be taken afresh; an
  // answered or unknown id is left as it is.
  void Forget(int64_t id);
  // When id was taken and is still open: marks it answered, calls set and
  // returns true. Otherwise, or without set, calls nothing and returns false.
  bool AnswerIfOpen(int64_t id, const std::function<void()>& set);
  // Answers every open id in the order taken, calling set for each, and
  // returns them; none without set.
  std::vector<int64_t> AnswerOpen(const std::function<void(int64_t)>& set);

 private:
  std::mutex mu_;
  std::vector<int64_t> order_;
  std::map<int64_t, bool> closed_;  // present: taken; true: answered
};

std::unique_ptr<Tracker> NewTracker();

}  // namespace vellbrim::cmdresults
