// Tasks that share one fate: the first failure cancels the others, and
// Wait returns once every task has ended.
#pragma once

#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace vellbrim {

class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent);
  // Cancels the group and joins every task.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn on its own thread with the group's context. The first error
  // returned cancels that context, with the error as its cause; a thread
  // that cannot start is such an error ("start task: ...").
  void Go(std::function<Error(Context)> fn);

  // Joins every task (also those started meanwhile by tasks), cancels the
  // group's context and returns the first error.
  [[nodiscard]] Error Wait();

  const Context& ctx() const { return ctx_; }

 private:
  explicit TaskGroup(std::pair<Context, CancelFunc> c);
  void Fail(Error err);

  Context ctx_;
  CancelFunc cancel_;
  std::mutex mu_;
  Error first_;
  std::vector<std::jthread> threads_;
};

}  // namespace vellbrim
