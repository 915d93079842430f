// Lets a file run's summary be sent exactly once, from whichever of two
// places gets there first.
#pragma once

#include <functional>
#include <mutex>

namespace vellbrim::runreport {

class Once {
 public:
  // Runs fn on the first call only and returns true to that call. A call
  // made while the first still runs waits for it, then returns false.
  bool Do(const std::function<void()>& fn);

 private:
  std::once_flag once_;
};

}  // namespace vellbrim::runreport
