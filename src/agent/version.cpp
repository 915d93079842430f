// The product's version. This file defines nothing else: a test build that
// links its own definition of Version never pulls this one in.
#include "agent/identity.h"

namespace vellbrim::agent {

constinit const std::string_view Version = "0.2.0-dev";

}  // namespace vellbrim::agent
