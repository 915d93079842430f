// The texts pack-repack prints: the plan report and the result report.
#pragma once

#include <string>

#include "dirbackup/repack_plan.h"

namespace vellbrim::cli {

std::string describeRepackPlan(const dirbackup::RepackPlan& plan);
std::string describeRepackResult(const dirbackup::RepackStats& st);

}  // namespace vellbrim::cli
