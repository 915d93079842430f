#include "cmdresults/tracker.h"

namespace vellbrim::cmdresults {

bool Tracker::Take(int64_t id) {
  if (id <= 0) return false;
  std::lock_guard lock(mu_);
  if (!closed_.try_emplace(id, false).second) return false;
  order_.push_back(id);
  return true;
}

void Tracker::Answer(int64_t id) {
  if (id <= 0) return;
  std::lock_guard lock(mu_);
  auto it = closed_.find(id);
  if (it != closed_.end()) it->second = true;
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
  std::erase(order_, id);
}

bool Tracker::AnswerIfOpen(int64_t id, const std::function<void()>& set) {
  if (id <= 0 || !set) return false;
  std::lock_guard lock(mu_);
  auto it = closed_.find(id);
  if (it == closed_.end() || it->second) return false;
  it->second = true;
  set();
  return true;
}

std::vector<int64_t> Tracker::AnswerOpen(const std::function<void(int64_t)>& set) {
  std::vector<int64_t> answered;
  if (!set) return answered;
  std::lock_guard lock(mu_);
  for (int64_t id : order_) {
    bool& done = closed_[id];
    if (done) continue;
    done = true;
    set(id);
    answered.push_back(id);
  }
  return answered;
}

std::unique_ptr<Tracker> NewTracker() { return std::make_unique<Tracker>(); }

}  // namespace vellbrim::cmdresults
