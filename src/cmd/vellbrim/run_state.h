// The record the scheduler loop shares with its worker: the run queue and
// the version of the last update offer deferred because a run was busy.
#pragma once

#include <memory>
#include <string>

#include "runqueue/queue.h"

namespace vellbrim::cli {

struct runState {
  std::unique_ptr<runqueue::Queue> q = runqueue::New();
  // Empty when none; read and written only by the self-update driver.
  std::string deferredUpdate;
};

}  // namespace vellbrim::cli
