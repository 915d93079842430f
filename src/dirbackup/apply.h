// Applying a change list to one root of a job's catalogue and pack instead
// of rebuilding them: every listed file is hashed again, content that did
// not change leaves its row alone, content already in the pack is
// referenced, and only new content is appended. The preparation (pending
// retries, exclusions, directory moves, the free-space test) is shared by
// both pack formats; format 1 commits each row on its own, format 2 writes
// through the block writer's batches. The journal cursor is written only
// after everything else.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "dirbackup/appender.h"
#include "dirbackup/blockwriter.h"
#include "dirbackup/catalog.h"
#include "dirbackup/changes.h"
#include "dirbackup/exclude.h"
#include "dirbackup/roots.h"
#include "dirbackup/skips.h"

namespace vellbrim::dirbackup {

struct IncrementStats {
  // Listed paths whose read location exists and is not a directory.
  int64_t Considered = 0;
  int64_t Rewritten = 0;
  int64_t Unchanged = 0;
  // Rows removed, from every source.
  int64_t Deleted = 0;
  // Rows moved by directory renames.
  int64_t Renamed = 0;
  // Files pointed at content already in the pack.
  int64_t Reused = 0;
  int64_t Excluded = 0;
  int64_t BytesRead = 0;
  // Format 1: file bytes; format 2: stored block bytes.
  int64_t BytesAppend = 0;
  std::chrono::nanoseconds Elapsed{0};
  // Format 2 only.
  BlockStats Blocks;
  Skips Skipped;
  int ACLMissing = 0;
  std::vector<std::string> ACLMissingSample;
};

// The statistics counted up to the end, with the error that ended the
// apply, if any.
struct ApplyResult {
  IncrementStats stats;
  Error err;
};

// A live path's catalogue key; fails for a path outside the root.
using KeyFunc = std::function<Result<std::string>(std::string_view path)>;

// The prepared work handed from the preparation to an applier.
struct changePrep {
  std::string root;  // as the catalogue records it
  int64_t index = 0;
  KeyFunc keyOf;
  // The live paths to read, in order.
  std::vector<std::string> modified;
  // Bytes the apply may append.
  int64_t estimate = 0;
  // Paths that came from the pending retries.
  std::set<std::string> retried;
  IncrementStats st;
};

// Brings root (its live path) up to date from ch under the catalogue's
// build lock; pack_path is the pack's tail. log may be null.
ApplyResult ApplyChanges(std::string_view root, const std::string& pack_path, Catalog& cat,
                         const Changes& ch, const Logger* log);
// The same without taking the lock, for callers that hold it.
ApplyResult applyChanges(std::string_view root, const std::string& pack_path, Catalog& cat,
                         const Changes& ch, const Logger* log);

// Retries, exclusions, directory moves, the free-space test and the rows of
// excluded paths; each catalogue change commits on its own. On an error
// prep.st holds what was counted.
[[nodiscard]] Error prepareChanges(const Root& rec, const std::string& pack_path, Catalog& cat,
                                   const Changes& ch, const KeyFunc& key_of, const Logger& log,
                                   bool v2, changePrep& prep);
// The appliers proper; start is when the apply began.
ApplyResult applyChangesV1(Catalog& cat, const std::string& pack_path, const Changes& ch,
                           const Logger& log, Clock::time_point start, changePrep prep);
ApplyResult applyChangesV2(Catalog& cat, const std::string& pack_path, const Changes& ch,
                           const Logger& log, Clock::time_point start, changePrep prep);

struct FileHash {
  std::string sha256;  // lower-case hex
  int64_t bytes = 0;
};
// The SHA-256 of the file at path, read with buf; ctx is tested before
// every read.
Result<FileHash> hashFile(const Context& ctx, const std::string& path, std::span<uint8_t> buf);

struct AppendedFile {
  // Where the copy began, and the bytes written, also on failure.
  int64_t offset = 0;
  int64_t bytes = 0;
  std::string sha256;
  Error err;
};
// Copies the file at path to the pack's end, hashing the same bytes.
AppendedFile appendFileHashed(const Context& ctx, packAppender& app, const std::string& path,
                              std::span<uint8_t> buf);

// Tells whether a walked path is excluded.
using WalkedExcluded = std::function<bool(const std::string& walked)>;
// The regular files below dir, depth first, sorted by path in byte order;
// an excluded directory is skipped whole, and excluded files and links
// are left out.
Result<std::vector<std::string>> filesUnderDir(const std::string& dir,
                                               const WalkedExcluded& excluded);
// The live paths of the files below the live directory dir, walked on the
// read side and tested against filter by their live paths.
Result<std::vector<std::string>> filesUnderDirThrough(std::string_view root,
                                                      std::string_view read_root,
                                                      std::string_view dir,
                                                      const Filter& filter);

// In a snapshot run whose read root is gone: the error that ends the run.
Error removedSnapshotError(const Changes& ch);
// A file missing from the snapshot (key: its name in messages).
Error missingFileError(const Changes& ch, std::string_view key, std::string_view live,
                       const Error& cause);

}  // namespace vellbrim::dirbackup
