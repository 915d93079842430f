#include "core/task_group.h"

#include <exception>
#include <utility>

#include "core/thread_start.h"

namespace vellbrim {

TaskGroup::TaskGroup(const Context& parent) : TaskGroup(WithCancel(parent)) {}

TaskGroup::TaskGroup(std::pair<Context, CancelFunc> c) : ctx_(std::move(c.first)), cancel_(std::move(c.second)) {}

TaskGroup::~TaskGroup() {
  cancel_({});
  // Only joins the tasks: an owner that wants their error calls Wait first.
  (void)Wait();
}

void TaskGroup::Go(std::function<Error(Context)> fn) {
  auto t = StartThread("start task", [this, fn = std::move(fn)] {
    Error err;
    // An exception leaving a thread would end the process; report it as
    // the task's failure instead.
    try {
      err = fn(ctx_);
    } catch (const std::exception& e) {
      err = Errorf("task: {}", e.what());
    } catch (...) {
      err = Error::New("task: unknown exception");
    }
    if (err) Fail(std::move(err));
  });
  if (!t) {
    Fail(t.error());
    return;
  }
  std::lock_guard lock(mu_);
  threads_.push_back(std::move(*t));
}

void TaskGroup::Fail(Error err) {
  {
    std::lock_guard lock(mu_);
    if (first_) return;
    first_ = err;
  }
  cancel_(std::move(err));
}

Error TaskGroup::Wait() {
  for (;;) {
    std::vector<std::jthread> joining;
    {
      std::lock_guard lock(mu_);
      if (threads_.empty()) break;
      joining.swap(threads_);
    }
    for (auto& t : joining) t.join();
  }
  cancel_({});
  std::lock_guard lock(mu_);
  return first_;
}

}  // namespace vellbrim
