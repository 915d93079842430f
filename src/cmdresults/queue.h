// Command results waiting to be delivered to the manager. Each one rides on
// PostAttempts confirmed posts, taking turns with the others; the last one
// delivered is then repeated as an echo on every later post.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "cmdresults/result.h"

namespace vellbrim::cmdresults {

// Confirmed posts that carry one result before it counts as delivered.
inline constexpr int PostAttempts = 3;

// Every operation holds the queue's lock for its whole step and calls
// nothing outside the queue, so the live reporter may call it under its own
// lock.
class Queue {
 public:
  // False for an id of 0 or less, or one that is pending or was delivered.
  bool Add(const Result& r);
  // The first pending result, else the echo, else none.
  std::optional<Result> Head();
  // Counts one confirmed post for the first pending result with id and moves
  // it to the back, or makes it the echo once it has been carried
  // PostAttempts times. False when no pending result has id.
  bool Settle(int64_t id);
  int Len();
  std::vector<int64_t> IDs();

 private:
  std::mutex mu_;
  std::deque<Result> pending_;
  std::set<int64_t> sent_;
  std::map<int64_t, int> attempts_;
  std::optional<Result> echo_;
};

}  // namespace vellbrim::cmdresults
