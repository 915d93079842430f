/*
 * Implements cancellation, deadlines and typed values on shared State nodes linked from child to
 * parent. A cancelable child registers a callback with its parent, so ending a context also ends
 * its cancelable children, while values are looked up by walking the parent links. One timer
 * thread fires deadlines that are earlier than the parent's; Done, Err and Cause check the clock
 * as well and may thus end the context, and run its callbacks, on the calling thread.
 * State::Cancel is the single place where a context ends, and its first call wins.
 */
#include "core/context.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace vellbrim {
namespace context_internal {

// What a context and its copies share. The members above mu are filled in before the context is
// handed out and read without a lock afterwards; mu guards the ones from done to firing.
struct State : std::enable_shared_from_this<State> {
  std::shared_ptr<State> parent;  // for values only
  std::optional<std::type_index> value_type;
  std::shared_ptr<void> value;
  std::optional<Clock::time_point> deadline;
  bool cancelable = false;

  mutable std::mutex mu;
  // Serves two kinds of waiters, those waiting for done and a Stop waiting for firing to clear,
  // hence notify_all at both changes.
  std::condition_variable_any cv;
  bool done = false;
  Error err;
  Error cause;
  uint64_t next_id = 1;
  // Ordered by id, so callbacks run in the order they were registered.
  std::map<uint64_t, std::function<void()>> callbacks;
  // Set while callbacks run, so that Stop can wait for a running one.
  std::thread::id firing_thread;
  bool firing = false;
  // Keeps the link to the parent's cancellation alive.
  DoneRegistration parent_link;

  void Cancel(Error e, Error c);
  bool Expired();
};

// Fires deadlines: one thread, started on first use and joined at exit.
class Timers {
 public:
  static Timers& Get() {
    static Timers t;
    return t;
  }
  void Add(Clock::time_point when, std::weak_ptr<State> s) {
    std::lock_guard lock(mu_);
    // Contexts dropped before their deadline leave entries behind; sweep them
    // now and then so that a long-running process does not accumulate them.
    if (queue_.size() >= sweep_at_) {
      std::erase_if(queue_, [](const Entry& e) { return e.state.expired(); });
      // The next sweep waits for twice the surviving entries, which keeps the cost per Add low:
      // 700 survivors put it at 1400, 100 survivors at the minimum of 1024.
      sweep_at_ = std::max<size_t>(kMinSweep, 2 * queue_.size());
    }
    queue_.emplace(when, next_++, std::move(s));
    cv_.notify_all();
  }

 private:
  Timers() : thread_([this](std::stop_token st) { Loop(st); }) {}
  ~Timers() {
    thread_.request_stop();
    {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    }
  }
  // seq breaks ties: without it the set would take two contexts with the same deadline for one
  // entry and drop the second.
  struct Entry {
    Clock::time_point when;
    uint64_t seq;
    std::weak_ptr<State> state;
    Entry(Clock::time_point w, uint64_t s, std::weak_ptr<State> st) : when(w), seq(s), state(std::move(st)) {}
    bool operator<(const Entry& o) const { return when != o.when ? when < o.when : seq < o.seq; }
  };
  void Loop(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      if (queue_.empty()) {
        cv_.wait(lock, st, [&] { return !queue_.empty(); });
        continue;
      }
      auto first = queue_.begin();
      if (Clock::time_point when = first->when; Clock::now() < when) {
        // Add may sweep entries meanwhile, this one included.
        cv_.wait_until(lock, st, when, [&] { return queue_.empty() || queue_.begin()->when < when; });
        continue;
      }
      std::weak_ptr<State> w = first->state;
      queue_.erase(first);
      // Expired runs callbacks, and one that creates a context with a deadline calls Add, which
      // takes mu_. Holding the lock here would deadlock.
      lock.unlock();
      if (auto s = w.lock()) s->Expired();
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable_any cv_;
  static constexpr size_t kMinSweep = 1024;
  std::set<Entry> queue_;
  size_t sweep_at_ = kMinSweep;
  uint64_t next_ = 0;
  // Declared last, so that the loop starts when the other members exist and is joined before they
  // are destroyed.
  std::jthread thread_;
};

// Ends the context once; later calls change nothing. done and firing are set under the same lock,
// so an OnDone from then on runs its function itself and adds nothing to callbacks. An empty cause
// is replaced by the error. The callbacks run without the lock, since they may use this context
// again.
void State::Cancel(Error e, Error c) {
  {
    std::lock_guard lock(mu);
    if (done) return;
    done = true;
    err = std::move(e);
    cause = c ? std::move(c) : err;
    firing = true;
    firing_thread = std::this_thread::get_id();
    cv.notify_all();
  }
  // One at a time, so that a callback which stops another registration
  // keeps that one from running.
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu);
      if (callbacks.empty()) {
        firing = false;
        cv.notify_all();
        return;
      }
      auto first = callbacks.begin();
      fn = std::move(first->second);
      callbacks.erase(first);
    }
    fn();
  }
}

bool State::Expired() {
  if (deadline && Clock::now() >= *deadline) {
    Cancel(ErrDeadlineExceeded, {});
    return true;
  }
  return false;
}

}  // namespace context_internal

using context_internal::State;

DoneRegistration::DoneRegistration(DoneRegistration&& o) noexcept
    : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}

DoneRegistration& DoneRegistration::operator=(DoneRegistration&& o) noexcept {
  if (this != &o) {
    Stop();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

DoneRegistration::~DoneRegistration() { Stop(); }

// Removes the callback and, while the context is running callbacks on another thread, waits for
// that whole run and not just for its own function. The caller must therefore hold no lock that a
// callback takes. On the firing thread itself it does not wait, as a callback stopping a
// registration would then wait for itself.
void DoneRegistration::Stop() {
  auto s = state_.lock();
  state_.reset();
  if (!s || id_ == 0) return;
  std::unique_lock lock(s->mu);
  s->callbacks.erase(id_);
  id_ = 0;
  // A callback may be running right now on another thread; wait for it so
  // that whatever it touches outlives it.
  if (s->firing && s->firing_thread != std::this_thread::get_id()) {
    s->cv.wait(lock, [&] { return !s->firing; });
  }
}

Context Context::Background() {
  static auto bg = std::make_shared<State>();
  return Context(bg);
}

bool Context::Done() const {
  if (!state_->cancelable) return false;
  {
    std::lock_guard lock(state_->mu);
    if (state_->done) return true;
  }
  // Makes the context end as soon as its deadline has passed, even if the timer thread has not got
  // to it yet.
  return state_->Expired();
}

Error Context::Err() const {
  if (!Done()) return {};
  std::lock_guard lock(state_->mu);
  return state_->err;
}

Error Context::Cause() const {
  if (!Done()) return {};
  std::lock_guard lock(state_->mu);
  return state_->cause;
}

std::optional<Clock::time_point> Context::Deadline() const { return state_->deadline; }

// True when the context ended, false when t came first. It does not compare the deadline itself
// but relies on a timer or the parent to set done.
bool Context::WaitUntil(Clock::time_point t) const {
  if (!state_->cancelable) {
    std::this_thread::sleep_until(t);
    return false;
  }
  std::unique_lock lock(state_->mu);
  state_->cv.wait_until(lock, t, [&] { return state_->done; });
  return state_->done;
}

// Does not return for a context that cannot be cancelled, since nothing sets its done.
void Context::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done; });
}

DoneRegistration Context::OnDone(std::function<void()> fn) const {
  DoneRegistration reg;
  if (!state_->cancelable) return reg;
  Done();  // ends a context whose deadline has passed but not yet fired
  {
    std::lock_guard lock(state_->mu);
    if (!state_->done) {
      reg.state_ = state_;
      reg.id_ = state_->next_id++;
      state_->callbacks.emplace(reg.id_, std::move(fn));
      return reg;
    }
  }
  // The context had already ended: the function runs here on the caller's thread, outside the
  // lock, and the returned registration is empty.
  fn();
  return reg;
}

// Starts at this context and goes outward, so an inner value hides an outer one of the same type.
std::shared_ptr<void> Context::ValueOf(std::type_index t) const {
  for (const State* s = state_.get(); s; s = s->parent.get()) {
    if (s->value_type && *s->value_type == t) return s->value;
  }
  return nullptr;
}

struct ContextAccess {
  static const std::shared_ptr<State>& Of(const Context& c) { return c.state_; }
  static Context Make(std::shared_ptr<State> s) { return Context(std::move(s)); }
};

namespace {

std::pair<Context, CancelFunc> NewCancelable(const Context& parent, std::optional<Clock::time_point> deadline) {
  const auto& p = ContextAccess::Of(parent);
  auto s = std::make_shared<State>();
  s->parent = p;
  s->cancelable = true;
  s->deadline = p->deadline;
  // A deadline inherited from the parent arrives through the parent's
  // cancellation; only an earlier one of our own needs a timer.
  bool own_deadline = deadline && (!s->deadline || *deadline < *s->deadline);
  if (own_deadline) s->deadline = deadline;
  Context ctx = ContextAccess::Make(s);
  std::weak_ptr<State> weak = s;
  if (p->cancelable) {
    // The callback is stored in the parent, so a strong pointer to the parent would keep it alive
    // through itself, and one to the child would keep dropped children until the parent ends.
    std::weak_ptr<State> weak_parent = p;
    s->parent_link = parent.OnDone([weak, weak_parent] {
      auto c = weak.lock();
      auto ps = weak_parent.lock();
      if (!c || !ps) return;
      Error err, cause;
      {
        std::lock_guard lock(ps->mu);
        err = ps->err;
        cause = ps->cause;
      }
      c->Cancel(err, cause);
    });
  }
  // A deadline that has already passed ends the context right here, without the timer thread.
  if (own_deadline && !s->Expired()) context_internal::Timers::Get().Add(*s->deadline, weak);
  CancelFunc cancel = [weak](Error cause) {
    if (auto c = weak.lock()) c->Cancel(ErrCanceled, std::move(cause));
  };
  return {ctx, cancel};
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) { return NewCancelable(parent, std::nullopt); }

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  return NewCancelable(parent, deadline);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  // Reads the system clock and not Now(), as the timer thread does, so a ScopedClock does not move
  // timeouts.
  return NewCancelable(parent, Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout));
}

// Keeps the parent's values reachable but takes over neither its cancellation nor its deadline.
Context WithoutCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  s->parent = ContextAccess::Of(parent);
  return ContextAccess::Make(s);
}

Context WithValueOf(const Context& parent, std::type_index t, std::shared_ptr<void> v) {
  const auto& p = ContextAccess::Of(parent);
  if (!p->cancelable) {
    auto s = std::make_shared<State>();
    s->parent = p;
    s->value_type = t;
    s->value = std::move(v);
    return ContextAccess::Make(s);
  }
  // A cancelable child that follows the parent and carries the value.
  auto [ctx, cancel] = NewCancelable(parent, std::nullopt);
  const auto& s = ContextAccess::Of(ctx);
  // Set without a lock, which works because no one else has the new context yet.
  s->value_type = t;
  s->value = std::move(v);
  return ctx;
}

// Gives the context's error if it ends before d has passed, otherwise an empty one.
Error Sleep(const Context& ctx, Duration d) {
  auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(d);
  if (ctx.WaitUntil(until)) return ctx.Err();
  return {};
}

}  // namespace vellbrim
