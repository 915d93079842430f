// What both appliers do alike: the walk over the prepared list with its
// examination and the handling of vanished files, the skip rule for a file
// that cannot be read, the forgetting of deleted paths, and the closing
// steps (pending retries, then the journal cursor).
#pragma once

#include <functional>
#include <span>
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
// Where the rows are read: the catalogue, or the open batch.
using RowReader = std::function<execer&()>;
// Stores a listed file whose content differs from its row: f is its new
// row (key, size, hash, time, mode, file id; no descriptor yet), read its
// read location.
using FileHandler = std::function<Error(File f, const std::string& read)>;

// Runs every path of prep.modified through the examination: directories
// are passed over, vanished files lose their rows through del, and each
// file is counted, hashed with buf and compared with its row read through
// rows; a file whose content changed goes to store.
[[nodiscard]] Error forEachListed(const Changes& ch, changePrep& prep, const Logger& log,
                                  std::span<uint8_t> buf, const RowDeleter& del,
                                  const RowReader& rows, const FileHandler& store);

// After appended bytes grew to prep.st.BytesAppend: the free-space test
// when the next one is due, which then moves 1 GiB on.
[[nodiscard]] Error recheckSpace(const Changes& ch, const std::string& pack_path,
                                 const changePrep& prep, int64_t& next_check);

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

// The closing "applied changes" record; format 2 adds its block counts.
void logApplied(const Logger& log, const changePrep& prep, bool v2);

// The relative part of a key, or the key when it has no index.
std::string keyRel(std::string_view key);

}  // namespace vellbrim::dirbackup
