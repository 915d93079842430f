// The agent's version, printed by "version" and shown in the usage text.
#pragma once

#include <string_view>

#include "agent/identity.h"

namespace vellbrim::cli {

using agent::Version;

}  // namespace vellbrim::cli
