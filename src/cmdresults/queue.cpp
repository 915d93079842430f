/*
 * Keeps results in a rotating line until each has had its confirmed posts. The caller reads Head,
 * posts it, and calls Settle with that id once the post is confirmed; results 1 and 2 thus go out
 * as 1, 2, 1, 2, 1, 2. Delivered ids stay in sent_, so Add refuses them from then on.
 */
#include "cmdresults/queue.h"

#include <algorithm>

namespace vellbrim::cmdresults {

namespace {

template <class Deque>
auto findID(Deque& pending, int64_t id) {
  return std::find_if(pending.begin(), pending.end(), [id](const Result& r) { return r.ID == id; });
}

}  // namespace

bool Queue::Add(const Result& r) {
  if (r.ID <= 0) return false;
  std::lock_guard lock(mu_);
  if (sent_.contains(r.ID) || findID(pending_, r.ID) != pending_.end()) return false;
  pending_.push_back(r);
  return true;
}

std::optional<Result> Queue::Head() {
  std::lock_guard lock(mu_);
  if (!pending_.empty()) return pending_.front();
  return echo_;
}

bool Queue::Settle(int64_t id) {
  if (id <= 0) return false;
  std::lock_guard lock(mu_);
  auto it = findID(pending_, id);
  if (it == pending_.end()) return false;
  Result r = std::move(*it);
  pending_.erase(it);
  // A new id starts counting from 0, so its third confirmed post reaches PostAttempts.
  if (++attempts_[id] >= PostAttempts) {
    sent_.insert(id);
    attempts_.erase(id);
    echo_ = std::move(r);
  } else {
    pending_.push_back(std::move(r));
  }
  return true;
}

int Queue::Len() {
  std::lock_guard lock(mu_);
  return static_cast<int>(pending_.size());
}

std::vector<int64_t> Queue::IDs() {
  std::lock_guard lock(mu_);
  std::vector<int64_t> ids;
  for (const Result& r : pending_) ids.push_back(r.ID);
  return ids;
}

}  // namespace vellbrim::cmdresults
