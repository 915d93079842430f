#include "platform/service_control.h"

namespace vellbrim::platform {

ConnectFunc connectServiceManager = []() -> Result<std::unique_ptr<ServiceManager>> {
  return Fail(Error::New("no service control manager on this platform"));
};

}  // namespace vellbrim::platform
