// Taking, deleting and inspecting shadow copies, each through one
// PowerShell script over WMI.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "vss/errors.h"

namespace vellbrim::vss {

struct Shadow {
  std::string ID = {};
  // A name under "\\?\GLOBALROOT\Device\", without trailing backslashes.
  std::string Device = {};
  // The drive it copies, such as "C:".
  std::string Volume = {};
  // When the agent saw it created.
  Clock::time_point Created{};
};

struct Storage {
  uint64_t Used = 0;
  uint64_t Allocated = 0;
  uint64_t Max = 0;
};

// One client-accessible shadow copy of the volume holding volume (any path
// on it, or a drive). A refused creation is the sentinel of its code.
Result<Shadow> Create(const Context& ctx, std::string_view volume);
// Deletes the copy with that id; ErrShadowGone when there is none. A blank
// id starts no process.
[[nodiscard]] Error DeleteByID(const Context& ctx, std::string_view id);
[[nodiscard]] Error Delete(const Context& ctx, const Shadow& shadow);
// The volume's shadow-storage figures; zeros when it has none.
Result<Storage> ShadowStorage(const Context& ctx, std::string_view volume);

}  // namespace vellbrim::vss
