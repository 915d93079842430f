// Named points on the durable steps of file writes (write, flush, close,
// rename, folder flush), where a test can make the step fail or stop the
// process hard, to prove what a crash there leaves on disk. Without a hook a
// point costs one atomic load.
#pragma once

#include <atomic>
#include <string_view>

namespace vellbrim {

// Called at each named point before its step runs. Returns 0 to let the step
// run, or an errno value that the step then fails with as if the system had
// returned it. A hook that stops the process simply never returns.
using CrashHook = int (*)(std::string_view point);

namespace crash_point_internal {
inline std::atomic<CrashHook> hook{nullptr};
}  // namespace crash_point_internal

// Installs hook (nullptr removes it) and returns the one it replaces.
inline CrashHook SetCrashHook(CrashHook hook) {
  return crash_point_internal::hook.exchange(hook);
}

// The errno value the step at point must fail with, or 0 to go on.
inline int CrashPoint(std::string_view point) {
  CrashHook hook = crash_point_internal::hook.load(std::memory_order_acquire);
  return hook == nullptr ? 0 : hook(point);
}

}  // namespace vellbrim
