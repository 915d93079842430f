// The id of a file job: it names the job's folder and, made acceptable to
// the server, its PBS backup group, so two file jobs of one schedule may
// share none of the three.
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

// The PBS backup id of the job's group: the id without the leading
// characters a backup id may not start with (the server's ids start with a
// letter, a digit or "_"); "files" when nothing is left.
std::string FilePushID(std::string_view job_id);

// Refuses two file jobs (a path and a non-blank name) whose ids, job
// folders or push ids are equal, naming the earlier job first and what they
// would share. VM jobs are not counted.
[[nodiscard]] Error CheckFileJobIDs(const std::vector<config::Job>& jobs);

}  // namespace vellbrim::agent
