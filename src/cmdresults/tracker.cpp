/*
 * Tracks which command ids were taken and which are answered, so that each is answered once.
 * closed_ holds false for an open id and true for an answered one, open_ keeps the order of
 * taking, and answered_ the order of answering.
 */
#include "cmdresults/tracker.h"

#include <algorithm>

namespace vellbrim::cmdresults {

bool Tracker::Take(int64_t id) {
  if (id <= 0) return false;
  std::lock_guard lock(mu_);
  if (!closed_.try_emplace(id, false).second) return false;
  open_.push_back(id);
  return true;
}

// The caller holds mu_ and passes an entry that is still open.
void Tracker::answered(std::map<int64_t, bool>::iterator it) {
  it->second = true;
  std::erase(open_, it->first);
  answered_.push_back(it->first);
  if (answered_.size() <= kAnsweredKept) return;
  // The oldest answered id is forgotten here, so Take would accept it again.
  closed_.erase(answered_.front());
  answered_.pop_front();
}

void Tracker::Answer(int64_t id) {
  if (id <= 0) return;
  std::lock_guard lock(mu_);
  auto it = closed_.find(id);
  if (it != closed_.end() && !it->second) answered(it);
}

bool Tracker::Open(int64_t id) {
  if (id <= 0) return false;
  std::lock_guard lock(mu_);
  auto it = closed_.find(id);
  return it != closed_.end() && !it->second;
}

void Tracker::Forget(int64_t id) {
  if (id <= 0) return;
  std::lock_guard lock(mu_);
  auto it = closed_.find(id);
  if (it == closed_.end() || it->second) return;
  closed_.erase(it);
  std::erase(open_, id);
}

bool Tracker::AnswerIfOpen(int64_t id, const std::function<void()>& set) {
  if (id <= 0 || !set) return false;
  std::lock_guard lock(mu_);
  auto it = closed_.find(id);
  if (it == closed_.end() || it->second) return false;
  // Marked before set runs; set runs under the lock and must not call the tracker.
  answered(it);
  set();
  return true;
}

std::vector<int64_t> Tracker::AnswerOpen(const std::function<void(int64_t)>& set) {
  std::vector<int64_t> ids;
  if (!set) return ids;
  std::lock_guard lock(mu_);
  // A copy, because answered removes ids from open_ during the loop.
  ids = open_;
  for (int64_t id : ids) {
    answered(closed_.find(id));
    set(id);
  }
  return ids;
}

std::unique_ptr<Tracker> NewTracker() { return std::make_unique<Tracker>(); }

}  // namespace vellbrim::cmdresults
