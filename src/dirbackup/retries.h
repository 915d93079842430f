// Pending retries: per root, the files the last run that applied a change
// list could not read, kept in the catalogue so that the next such run
// reads them again whatever the change journal says. A full or resumed
// build neither reads nor writes them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/log.h"
#include "dirbackup/catalog.h"

namespace vellbrim::dirbackup {

// The most paths one root keeps.
inline constexpr int maxPendingRetries = 512;

// "retry.pending." and the index.
std::string pendingRetriesKey(int64_t idx);

// Replaces the list of root idx with the first maxPendingRetries of
// skipped (paths relative to the root, '/'-separated), or empties a
// non-empty list when nothing was skipped. log may be null.
[[nodiscard]] Error recordPendingRetries(Catalog& cat, int64_t idx, std::string_view root,
                                         const std::vector<std::string>& skipped,
                                         const Logger* log);

// The live paths of root idx's list, in list order. A missing or unreadable
// row is an empty list. Rows are outside input: only the first
// maxPendingRetries entries are taken, and an entry that is not a plain
// relative path is dropped with a warning, so a row can never name a file
// outside the root.
Result<std::vector<std::string>> pendingRetries(Catalog& cat, int64_t idx, std::string_view root);

}  // namespace vellbrim::dirbackup
