// What both appliers do alike: the walk over the prepared list with its
// examination and the handling of vanished files, the skip rule for a file
// that cannot be read, the forgetting of deleted paths, and the closing
// steps (pending retries, then the journal cursor).
#pragma once

#include <functional>
#include <string>

#include "core/error.h"
#include "core/log.h"
#include "dirbackup/apply.h"
#include "dirbackup/catalog.h"
#include "dirbackup/changes.h"
#include "platform/dirwalk.h"

namespace vellbrim::dirbackup {

// The buffer every hash and copy of one apply reads through.
inline constexpr size_t applyBufferSize = 1 << 20;

// Removes the row of a key; the rows removed.
using RowDeleter = std::function<Result<int64_t>(const std::string& key)>;
// Handles one listed file: its live path, key, read location and
// examination.
using FileHandler =
    std::function<Error(const std::string& live, const std::string& key, const std::string& read,
                        const platform::EntryStat& st)>;

// Runs every path of prep.modified through the examination: directories
// are passed over, files go to on_file, vanished files lose their rows
// through del.
[[nodiscard]] Error forEachListed(const Changes& ch, changePrep& prep, const Logger& log,
                                  const RowDeleter& del, const FileHandler& on_file);

// A read of a file failed with cause: the error that ends the apply
// (prefixed with what, "hash" or "append"), or none when the file is
// skipped and counted.
[[nodiscard]] Error readFailure(const Changes& ch, changePrep& prep, const Logger& log,
                                std::string_view what, const std::string& key,
                                const Error& cause);

// Removes the rows of the list's Deleted paths inside the root.
[[nodiscard]] Error forgetDeleted(const Changes& ch, changePrep& prep, const RowDeleter& del);

// Records the pending retries, then the cursor unless the caller defers
// it or there is none.
[[nodiscard]] Error finishApply(Catalog& cat, const Changes& ch, changePrep& prep,
                                const Logger& log);

// The relative part of a key, or the key when it has no index.
std::string keyRel(std::string_view key);

}  // namespace vellbrim::dirbackup
