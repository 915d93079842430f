// The installed implementation of a Windows facility: the stand-in of this
// host unless a test installs a fake for a scope.
#pragma once

#include <atomic>

namespace vellbrim::platform {

template <class Api>
class ApiSlot {
 public:
  explicit ApiSlot(Api& standin) : current_(&standin) {}
  Api& get() const { return *current_.load(std::memory_order_acquire); }
  Api* exchange(Api* api) { return current_.exchange(api, std::memory_order_acq_rel); }

 private:
  std::atomic<Api*> current_;
};

// Installs api in slot for its lifetime. Install before the threads that
// use the facility start, and remove after they end.
template <class Api>
class ScopedApi {
 public:
  ScopedApi(ApiSlot<Api>& slot, Api& api) : slot_(slot), previous_(slot.exchange(&api)) {}
  ~ScopedApi() { slot_.exchange(previous_); }
  ScopedApi(const ScopedApi&) = delete;
  ScopedApi& operator=(const ScopedApi&) = delete;

 private:
  ApiSlot<Api>& slot_;
  Api* previous_;
};

}  // namespace vellbrim::platform
