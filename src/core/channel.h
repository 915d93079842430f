// A bounded queue between tasks, closed by the producer side. Blocked
// senders and receivers wake when their context ends.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/waker.h"

namespace vellbrim {

inline const Error ErrChannelClosed = Error::Sentinel("send on closed channel");

template <class T>
class Channel {
 public:
  // A capacity below one is taken as one.
  explicit Channel(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Queues v when there is room, without waiting; false when the channel
  // is full or closed (v is then dropped).
  bool TrySend(T v) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    PushLocked(std::move(v));
    return true;
  }

  // Queues v, waiting for room. Fails with ctx.Err() when the context ends
  // first, and with ErrChannelClosed once the channel is closed.
  [[nodiscard]] Error Send(const Context& ctx, T v) {
    if (Error e = ctx.Err()) return e;
    {
      std::lock_guard lock(mu_);
      if (closed_) return ErrChannelClosed;
      if (items_.size() < capacity_) {
        PushLocked(std::move(v));
        return {};
      }
    }
    bool cancelled = false;
    // Declared before the lock so that it is stopped after the lock is
    // released: the callback takes the lock itself.
    DoneRegistration reg = ctx.OnDone([this, &cancelled] {
      std::lock_guard lock(mu_);
      cancelled = true;
      not_full_.notify_all();
    });
    {
      std::unique_lock lock(mu_);
      not_full_.wait(lock, [&] { return cancelled || closed_ || items_.size() < capacity_; });
      if (!cancelled && !closed_) {
        PushLocked(std::move(v));
        return {};
      }
      // Pass on a wake-up this waiter may have taken from another sender.
      if (!closed_ && items_.size() < capacity_) not_full_.notify_one();
      if (!cancelled) return ErrChannelClosed;
    }
    return ctx.Err();
  }

  // The next item; nullopt once the channel is closed and drained. Fails
  // with ctx.Err() when the context ends first.
  Result<std::optional<T>> Recv(const Context& ctx) {
    if (Error e = ctx.Err()) return Fail(e);
    {
      std::lock_guard lock(mu_);
      if (!items_.empty()) return TakeLocked();
      if (closed_) return std::optional<T>();
    }
    bool cancelled = false;
    DoneRegistration reg = ctx.OnDone([this, &cancelled] {
      std::lock_guard lock(mu_);
      cancelled = true;
      not_empty_.notify_all();
    });
    {
      std::unique_lock lock(mu_);
      not_empty_.wait(lock, [&] { return cancelled || closed_ || !items_.empty(); });
      if (!cancelled) {
        if (!items_.empty()) return TakeLocked();
        return std::optional<T>();
      }
      if (!items_.empty()) not_empty_.notify_one();
    }
    return Fail(ctx.Err());
  }

  // The next item without waiting; nullopt when none is queued.
  std::optional<T> TryRecv() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    return TakeLocked();
  }

  // Whether an item is queued.
  bool HasItem() {
    std::lock_guard lock(mu_);
    return !items_.empty();
  }

  // Whether the channel is closed and empty: no item will come any more.
  bool Drained() {
    std::lock_guard lock(mu_);
    return closed_ && items_.empty();
  }

  // w is notified after every send and at the close, so that one task can
  // wait on several channels at once (see Waker).
  void Watch(std::shared_ptr<Waker> w) {
    std::lock_guard lock(mu_);
    watchers_.push_back(std::move(w));
  }

  // Refuses further sends; queued items can still be received. Idempotent.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_full_.notify_all();
    not_empty_.notify_all();
    for (const auto& w : watchers_) w->Notify();
  }

 private:
  // The waker's lock is taken under the channel's; a waker never calls back
  // into a channel.
  void PushLocked(T v) {
    items_.push_back(std::move(v));
    not_empty_.notify_one();
    for (const auto& w : watchers_) w->Notify();
  }

  std::optional<T> TakeLocked() {
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    not_full_.notify_one();
    return v;
  }

  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<T> items_;
  std::vector<std::shared_ptr<Waker>> watchers_;
  bool closed_ = false;
};

}  // namespace vellbrim
