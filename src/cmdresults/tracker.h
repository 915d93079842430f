// Which manager command ids the service has taken and which of them were
// answered, so that every command is answered exactly once and a command is
// never carried out twice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace vellbrim::cmdresults {

// Answered ids a tracker keeps; the oldest is forgotten first. The manager
// sends a command again until it has seen the result, so copies arrive
// after the answer too; a result is delivered within seconds of its
// answer, far inside this many later answers.
inline constexpr size_t kAnsweredKept = 1000;

// Every operation ignores an id of 0 or less. An open id is kept until it
// is answered or forgotten; an answered id is kept until kAnsweredKept
// later answers have pushed it out, and is then unknown again.
//
// Lock order: the set functions run while the tracker's lock is held. They
// add results to the live reporter, which takes its own lock and then its
// result queue's; they may take those and nothing that leads back to this
// tracker.
class Tracker {
 public:
  // True when id is not known: it is then open. False for an id that is
  // open or answered.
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
  // Under mu_: marks the open id at it answered and pushes out the oldest
  // answered id beyond kAnsweredKept.
  void answered(std::map<int64_t, bool>::iterator it);

  std::mutex mu_;
  std::vector<int64_t> open_;      // the open ids, in the order taken
  std::deque<int64_t> answered_;   // the kept answered ids, oldest first
  std::map<int64_t, bool> closed_;  // present: known; true: answered
};

std::unique_ptr<Tracker> NewTracker();

}  // namespace vellbrim::cmdresults
