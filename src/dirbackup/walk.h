// The source walk: the regular files of a root (or any directory) as the
// build will read them, with the job's exclusions applied on the way,
// sorted by path in byte order.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "dirbackup/entry.h"
#include "dirbackup/exclude.h"
#include "dirbackup/roots.h"
#include "platform/dirwalk.h"

namespace vellbrim::dirbackup {

// The platform's directory walk, or a test's stand-in for it.
using dirWalkFunc = std::function<Error(const std::string& root, const platform::WalkFunc& fn)>;

// The files of a job root, read from its ReadPath when that is not blank,
// else from its Path; filter is the root's policy.
Result<std::vector<Entry>> WalkRoot(const Root& root, const Filter& filter);
// The files below dir, nothing excluded.
Result<std::vector<Entry>> Walk(const std::string& dir);

struct SourceStats {
  int64_t files = 0;
  int64_t bytes = 0;
};
// The number and total size of the files below dir that filter keeps.
Result<SourceStats> SourceStatsFiltered(const std::string& dir, const Filter& filter);

// Walks read_root with walk: folders the filter excludes are not entered,
// links and anything not a regular file are left out. Any entry the walk
// could not visit fails the whole walk; nothing partial is returned.
Result<std::vector<Entry>> walkFrom(const std::string& read_root, const Filter& filter,
                                    const dirWalkFunc& walk);
// By Path in byte order ("a.txt" before "a/b.txt").
void sortEntries(std::vector<Entry>& entries);
// The folders holding at least one entry, with their ancestors, without
// the root itself.
int countDirs(const std::vector<Entry>& entries);
// Fills FileID and Attrs from the file information of full_path; leaves
// both empty when it cannot be read.
void fillPlatform(Entry& e, const std::string& full_path);

}  // namespace vellbrim::dirbackup
