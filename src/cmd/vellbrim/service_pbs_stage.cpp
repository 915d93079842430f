#include "cmd/vellbrim/service_chain.h"

namespace vellbrim::cli {

// The backup run driver is not part of this build yet; until it is, a
// chain's PBS stage fails and the chain goes on with its other stages.
Error runPBSStage(const Context&, const std::string&, const std::vector<std::string>&,
                  const runsummary::Stage&) {
  return Error::New("the backup run driver is not available in this build");
}

}  // namespace vellbrim::cli
