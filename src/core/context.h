// The run's cancellation context: a shared handle passed by value, carrying
// cancellation (with a cause), an optional deadline and typed values.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <typeindex>
#include <utility>

#include "core/clock.h"
#include "core/error.h"

namespace vellbrim {

inline const Error ErrCanceled = Error::Sentinel("context canceled");
inline const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");

namespace context_internal {
struct State;
}

// Keeps an OnDone registration alive; the callback is dropped when the handle
// is destroyed or Stop is called before the context ends.
class DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(DoneRegistration&&) noexcept;
  DoneRegistration& operator=(DoneRegistration&&) noexcept;
  ~DoneRegistration();
  // Unregisters; returns after a running callback has returned.
  void Stop();

 private:
  friend class Context;
  std::weak_ptr<context_internal::State> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // A context that is never cancelled.
  static Context Background();

  // True once cancelled or past the deadline.
  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once done, else success.
  Error Err() const;
  // The cause given to the cancel function, else Err().
  Error Cause() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until done, or until the given time; true when done.
  bool WaitUntil(Clock::time_point t) const;
  void Wait() const;

  // Runs fn once when the context ends (at once, on this thread, when it has
  // ended already). Keep the registration for as long as fn may run.
  [[nodiscard]] DoneRegistration OnDone(std::function<void()> fn) const;

  template <class T>
  std::shared_ptr<T> Value() const {
    return std::static_pointer_cast<T>(ValueOf(std::type_index(typeid(T))));
  }

 private:
  friend struct ContextAccess;
  explicit Context(std::shared_ptr<context_internal::State> s) : state_(std::move(s)) {}
  std::shared_ptr<void> ValueOf(std::type_index t) const;
  std::shared_ptr<context_internal::State> state_;
};

// Cancels its context with a cause (ErrCanceled when empty). Safe to call
// more than once and from any thread; only the first call counts.
using CancelFunc = std::function<void(Error cause)>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);
// Keeps the parent's values but never ends through the parent.
Context WithoutCancel(const Context& parent);
// A child carrying one value per type.
Context WithValueOf(const Context& parent, std::type_index t, std::shared_ptr<void> v);
template <class T>
Context WithValue(const Context& parent, std::shared_ptr<T> v) {
  return WithValueOf(parent, std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(v)));
}

// Sleeps for d; returns ctx.Err() early when the context ends.
[[nodiscard]] Error Sleep(const Context& ctx, Duration d);

}  // namespace vellbrim
