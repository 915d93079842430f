/*
 * Holds the fault settings that the server asks for while it answers calls. Setters and queries
 * take the same mutex, so each call sees a consistent state, but two calls in a row are not atomic
 * together. Refusals and the drop counter are used up by being queried; delay, corruption and lock
 * hold stay until changed or reset.
 */
#include "testing/pbs_fake/faults.h"

namespace vellbrim::pbsfake {

void Faults::RefuseNext(std::string_view kind, int count, int status, std::string text) {
  std::lock_guard lock(mu_);
  if (count <= 0) {
    refusals_.erase(std::string(kind));
    return;
  }
  // Replaces what was pending for the kind; counts do not add up.
  refusals_[std::string(kind)] = Pending{count, Refusal{status, std::move(text)}};
}

std::optional<Refusal> Faults::TakeRefusal(std::string_view kind) {
  std::lock_guard lock(mu_);
  auto it = refusals_.find(kind);
  if (it == refusals_.end()) return std::nullopt;
  // Copied first, because the erase below destroys the stored entry.
  Refusal r = it->second.refusal;
  if (--it->second.count <= 0) refusals_.erase(it);
  return r;
}

void Faults::DropAfterChunks(int64_t n) {
  std::lock_guard lock(mu_);
  drop_after_ = n;
}

bool Faults::ChunkStored() {
  std::lock_guard lock(mu_);
  if (drop_after_ < 0) return false;
  // With n = 2 the first chunk leaves 1 and is answered; the second reaches 0, disarms the switch
  // and returns true.
  if (--drop_after_ > 0) return false;
  drop_after_ = -1;
  return true;
}

void Faults::SetDelay(std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  delay_ = d;
}

std::chrono::milliseconds Faults::Delay() const {
  std::lock_guard lock(mu_);
  return delay_;
}

void Faults::CorruptChunk(std::string_view digest, Corruption how) {
  std::lock_guard lock(mu_);
  if (how == Corruption::kNone) {
    corrupt_.erase(std::string(digest));
  } else {
    corrupt_[std::string(digest)] = how;
  }
}

void Faults::CorruptAllChunks(Corruption how) {
  std::lock_guard lock(mu_);
  corrupt_all_ = how;
}

Corruption Faults::ChunkCorruption(std::string_view digest) const {
  std::lock_guard lock(mu_);
  auto it = corrupt_.find(digest);
  // An entry for the digest wins over the setting for all chunks.
  if (it != corrupt_.end()) return it->second;
  return corrupt_all_;
}

void Faults::SetLockHoldAfterDrop(std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  lock_hold_ = d;
}

std::chrono::milliseconds Faults::LockHoldAfterDrop() const {
  std::lock_guard lock(mu_);
  return lock_hold_;
}

void Faults::Reset() {
  std::lock_guard lock(mu_);
  refusals_.clear();
  drop_after_ = -1;
  delay_ = std::chrono::milliseconds{0};
  corrupt_.clear();
  corrupt_all_ = Corruption::kNone;
  lock_hold_ = std::chrono::milliseconds{0};
}

}  // namespace vellbrim::pbsfake
