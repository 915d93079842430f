// The id of a file job: it names the job's folder and its PBS backup group,
// so two file jobs of one schedule may never share it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "core/error.h"

namespace vellbrim::agent {

inline constexpr size_t kMaxJobIDLength = 48;

// 1 to 48 characters of a-z, 0-9, ".", "_" and "-", neither starting nor
// ending with "-": the lower-cased name with every run of other characters
// made one "-"; "files" when nothing is left.
std::string FileJobID(std::string_view job_name);

// Refuses two file jobs (a path and a non-blank name) whose ids are equal,
// naming the earlier job first. VM jobs are not counted.
[[nodiscard]] Error CheckFileJobIDs(const std::vector<config::Job>& jobs);

}  // namespace vellbrim::agent
