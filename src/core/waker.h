// A wake-up shared by several sources, so that one task can wait for the
// first of them: each source notifies the waker when it may have become
// ready, and the task looks at every source after each wake.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "core/context.h"

namespace vellbrim {

class Waker {
 public:
  Waker() = default;
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  // Wakes the waiting task, or the next Wait when none waits now.
  void Notify() {
    std::lock_guard lock(mu_);
    notified_ = true;
    cv_.notify_all();
  }

  // Returns once Notify was called since the last Wait returned, once ctx
  // has ended, or once the deadline (steady time) has passed, whichever
  // comes first. The caller then looks at its sources again.
  void Wait(const Context& ctx,
            std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
    // Registered before the lock is taken and stopped after it is released:
    // the callback takes the lock itself.
    DoneRegistration reg = ctx.OnDone([this] { Notify(); });
    std::unique_lock lock(mu_);
    auto woken = [this] { return notified_; };
    if (deadline) {
      cv_.wait_until(lock, *deadline, woken);
    } else {
      cv_.wait(lock, woken);
    }
    notified_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool notified_ = false;
};

}  // namespace vellbrim
