// The root cancellation context of a command: cancelled by the interrupt and
// termination signals, which do nothing else while it exists.
#pragma once

#include <memory>
#include <thread>

#include "core/context.h"
#include "core/error.h"

namespace vellbrim::cli {

// Blocks the interrupt and termination signals in the calling thread, and so
// in every thread it starts later. Call first thing in main.
void blockStopSignals();

class RootContext {
 public:
  // Starts the thread that waits for the signals; blockStopSignals must have
  // run before any other thread was started.
  static Result<std::unique_ptr<RootContext>> Start();
  ~RootContext();
  RootContext(const RootContext&) = delete;
  RootContext& operator=(const RootContext&) = delete;

  const Context& ctx() const { return ctx_; }
  // Stops the signal watcher and releases the context.
  void Release();

 private:
  RootContext(Context ctx, CancelFunc cancel, int signal_fd, int wake_fd);
  void Watch();

  Context ctx_;
  CancelFunc cancel_;
  int signal_fd_;
  int wake_fd_;
  std::jthread watcher_;
};

}  // namespace vellbrim::cli
