// For tests: makes the nth start of one step fail as a thread limit would.
#pragma once

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <system_error>

#include "core/thread_start.h"

namespace vellbrim::testing {

class FailThreadStart {
 public:
  FailThreadStart(std::string step, int nth) {
    threadStartHook = [step = std::move(step), nth,
                       seen = std::make_shared<std::atomic<int>>(0)](std::string_view s) {
      if (s == step && ++*seen == nth) throw std::system_error(EAGAIN, std::generic_category());
    };
  }
  ~FailThreadStart() { threadStartHook = nullptr; }
  FailThreadStart(const FailThreadStart&) = delete;
  FailThreadStart& operator=(const FailThreadStart&) = delete;
};

}  // namespace vellbrim::testing
