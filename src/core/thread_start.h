// Starting a thread fails when the system has none left to give (a thread
// limit, no memory): that failure is an Error naming the step, never an
// exception leaving the library.
#pragma once

#include <functional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "core/error.h"

namespace vellbrim {

// Runs before every start with the step's name; tests make it throw
// std::system_error to fail a chosen start.
inline std::function<void(std::string_view step)> threadStartHook;

// A started thread, or "<step>: <system message>".
template <class F>
Result<std::jthread> StartThread(std::string_view step, F&& fn) {
  try {
    if (threadStartHook) threadStartHook(step);
    return std::jthread(std::forward<F>(fn));
  } catch (const std::system_error& e) {
    return Fail(Errorf("{}: {}", step, e.code().message()));
  }
}

}  // namespace vellbrim
