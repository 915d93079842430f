// A one-slot mailbox: the newest value replaces an unread one, and a reader
// waits for a value or the end of its context.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "core/context.h"
#include "core/error.h"

namespace vellbrim {

template <class T>
class Mailbox {
 public:
  Mailbox() = default;
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;

  // Stores v, dropping a value not yet taken.
  void Put(T v) {
    std::lock_guard lock(mu_);
    slot_ = std::move(v);
    cv_.notify_one();
  }

  // Waits for a value and empties the slot; ctx.Err() when the context ends
  // first.
  Result<T> Take(const Context& ctx) {
    if (Error e = ctx.Err()) return Fail(e);
    {
      std::lock_guard lock(mu_);
      if (slot_) return TakeLocked();
    }
    bool cancelled = false;
    // Stopped after the lock below is released: the callback takes it.
    DoneRegistration reg = ctx.OnDone([this, &cancelled] {
      std::lock_guard lock(mu_);
      cancelled = true;
      cv_.notify_all();
    });
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return cancelled || slot_.has_value(); });
      if (!cancelled) return TakeLocked();
      if (slot_) cv_.notify_one();
    }
    return Fail(ctx.Err());
  }

 private:
  T TakeLocked() {
    T v = std::move(*slot_);
    slot_.reset();
    return v;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> slot_;
};

}  // namespace vellbrim
