// Rebuilds a file job's trees from its pack and catalogue into an output
// folder: every file of one root or of all live roots, each checked against
// its row, flushed, renamed into place, given its recorded modification
// time and then its recorded owner and ACL (in batches: restore_batch.h).
// The first failing file ends the restore; files restored before it stay.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/log.h"
#include "dirbackup/blockreader.h"
#include "dirbackup/catalog.h"
#include "dirbackup/extent_source.h"
#include "dirbackup/restore_security.h"
#include "dirbackup/roots.h"

namespace vellbrim::dirbackup {

// Called with (files restored, total files, bytes written, total bytes).
using TreeProgressFunc = std::function<void(int64_t, int64_t, int64_t, int64_t)>;

struct TreeOptions {
  // Null for the default logger.
  const Logger* Log = nullptr;
  // Called more than 2 seconds apart and once at the end; may be empty.
  TreeProgressFunc Progress;
  // "" or "all" for every live root, an index, or a root's path.
  std::string Root;
  // Write files without a stored descriptor with inherited permissions.
  bool AllowMissingACL = false;
};

struct TreeRoot {
  dirbackup::Root Root;
  // The folder its files were written under.
  std::string Dir;
  int64_t Files = 0;
  int64_t Bytes = 0;
};

struct TreeStats {
  int64_t Files = 0;
  int64_t Bytes = 0;
  // Set on success only.
  Duration Elapsed{};
  // One per root walked, the failing one included.
  std::vector<TreeRoot> Roots;
  // Files written with inherited permissions.
  int64_t ACLMissing = 0;
};

// The statistics, filled as far as the restore got, with its error.
struct TreeOutcome {
  TreeStats stats;
  Error err;
};

// Opens the pack set whose tail is packPath with plain file access and
// restores through it.
TreeOutcome RestoreTree(const std::string& packPath, Catalog& cat, const std::string& outDir,
                        const TreeOptions& opt);
// Restores from any source; the caller owns and closes src and cat.
TreeOutcome RestoreTreeFrom(ExtentSource& src, Catalog& cat, const std::string& outDir,
                            const TreeOptions& opt);

// The keys of root index (every key for 0 or less) in key order, read in
// pages of 500 whose query is closed before fn sees their keys.
[[nodiscard]] Error walkRootKeys(Catalog& cat, int64_t index,
                                 const std::function<Error(const std::string&)>& fn);

// Whether name (a key's part below its root) leaves the root: a drive
// prefix, a rooted or UNC form, a ".." above the start, or a NUL.
bool pathEscapesRoot(std::string_view name);
// The folders and the file name of name below its root, cleaned ("\\"
// read as '/'); escaping names, and names that clean to nothing (the root
// itself), are refused with "refusing to restore %q: it escapes the
// restore root".
Result<std::vector<std::string>> restoreElements(std::string_view name);

}  // namespace vellbrim::dirbackup
