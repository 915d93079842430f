// Network connections: WNetAddConnection2W for a disk share with no local
// name, and WNetCancelConnection2W. Both answer a Windows code (0 for
// success). On this host the stand-in answers from the volume map.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/api_slot.h"

namespace vellbrim::platform {

class WNetApi {
 public:
  virtual ~WNetApi() = default;
  // Without a user and password the caller's identity is used.
  virtual uint32_t AddConnection(std::string_view remote_name,
                                 std::optional<std::string_view> password,
                                 std::optional<std::string_view> user, uint32_t flags) = 0;
  virtual uint32_t CancelConnection(std::string_view name, uint32_t flags, bool force) = 0;
};

// The stand-in: adding answers 0 when the map holds the share root, 67 when
// it holds another share of that server, and 53 otherwise; cancelling
// answers 0, or 2250 when nothing is connected under that name.
WNetApi& WNetStandIn();
ApiSlot<WNetApi>& WNetApiSlot();
inline WNetApi& CurrentWNetApi() { return WNetApiSlot().get(); }

}  // namespace vellbrim::platform
