// What a resumed build writes again. Every root is walked in full; for a
// root whose committed prefix is trusted, the entries inside the prefix are
// read again only when the gap since the prefix says they changed, and the
// rows of files that are gone are forgotten. Also the catalogue operations
// behind that choice, and the sentence that marks a catalogue copy as an
// incomplete restore point.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "dirbackup/catalog.h"
#include "dirbackup/entry.h"
#include "dirbackup/resume.h"
#include "dirbackup/writer.h"

namespace vellbrim::dirbackup {

// The entries a resumed build writes.
struct prefixPlan {
  // One per walked root, same order, holding only the entries to write.
  std::vector<walkedRoot> Parts;
  // Keys whose rows go, ascending, each once.
  std::vector<std::string> Forget;
  // The entries in Parts: the files this build reads.
  int Read = 0;
};

// Chooses, for roots walked in index order, the entries to write and the
// keys to forget. A root the plan does not resume is written whole. Inside
// a resumed root's prefix an entry is written again when, with a metadata
// gap, it has no row or its row's metadata differs, and, with a journal
// gap, exactly when the journal lists it as changed: an entry the journal
// does not list is not read again, even without a row. Entries after the
// prefix's last key are always written. Every row of the root whose file
// the walk no longer finds is forgotten, inside the prefix and after it (an
// interrupted resumed build can leave rows after the key it reached).
Result<prefixPlan> planEntries(const resumption& plan, Catalog& cat,
                               const std::vector<walkedRoot>& roots);

// The rows of root idx whose keys sort at or before last_key (byte order),
// by key; none for idx <= 0.
Result<std::map<std::string, File>> prefixRegionRows(Catalog& cat, int64_t idx,
                                                     std::string_view last_key);

// Size, modification time to the nanosecond, file identity and attributes
// all equal; mode, hash and descriptor are not compared.
bool sameFileMeta(const File& row, const Entry& e);

// Deletes root idx's block lists, file rows and prefix row in one
// transaction; nothing for idx <= 0. Blocks stay: other roots may share
// them.
[[nodiscard]] Error forgetRootRows(Catalog& cat, int64_t idx);

struct RestorePointSentence {
  std::string sentence;  // empty for a complete catalogue
  bool incomplete = false;
};

// For a catalogue copy marked incomplete, the one-line warning that says
// which files are missing.
Result<RestorePointSentence> ResumeSentence(Catalog& cat);

struct RootPathResult {
  std::string path;
  bool found = false;
};

// The live path of root idx; an empty path counts as not found.
Result<RootPathResult> rootByIndex(Catalog& cat, int64_t idx);

}  // namespace vellbrim::dirbackup
