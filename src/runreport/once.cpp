/*
 * Wraps std::call_once so that each caller also learns whether its own call ran the callback.
 */
#include "runreport/once.h"

namespace vellbrim::runreport {

bool Once::Do(const std::function<void()>& fn) {
  bool ran = false;
  std::call_once(once_, [&] {
    ran = true;
    // An empty fn still uses up the one call.
    if (fn) fn();
  });
  return ran;
}

}  // namespace vellbrim::runreport
