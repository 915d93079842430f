/*
 * Filters the inventory in one pass; a name must first pass the include test, and an exclude match
 * then drops it even if an include pattern named it.
 */
#include "agent/select.h"

#include "agent/names.h"

namespace vellbrim::agent {

std::vector<hyperv::VMSummary> SelectVMs(const std::vector<hyperv::VMSummary>& all,
                                         const std::vector<std::string>& include,
                                         const std::vector<std::string>& exclude) {
  std::vector<hyperv::VMSummary> out;
  for (const hyperv::VMSummary& vm : all) {
    if (!include.empty() && !matchName(include, vm.Name)) continue;
    if (matchName(exclude, vm.Name)) continue;
    out.push_back(vm);
  }
  return out;
}

}  // namespace vellbrim::agent
