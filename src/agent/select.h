// The backup run's VM selection from the configured name patterns.
#pragma once

#include <string>
#include <vector>

#include "hyperv/records.h"

namespace vellbrim::agent {

// The VMs, in input order, whose name matches one of include (every VM when
// include is empty) and none of exclude; patterns are globs compared
// without regard to case.
std::vector<hyperv::VMSummary> SelectVMs(const std::vector<hyperv::VMSummary>& all,
                                         const std::vector<std::string>& include,
                                         const std::vector<std::string>& exclude);

}  // namespace vellbrim::agent
