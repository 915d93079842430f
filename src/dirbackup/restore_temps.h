// The new files of restores, before each is renamed over its output, are
// named ".restore-<process id>-<six random letters or digits>": their
// owner is in the name, so that a restore can tell the ones of restores
// whose process is gone (killed, or the machine stopped) from its own and
// from those of restores still running, and remove them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/log.h"
#include "platform/folder_handle.h"

namespace vellbrim::dirbackup {

inline constexpr std::string_view kRestoreTempPrefix = ".restore-";

// A new temporary name owned by this process.
std::string restoreTempName();
// The owner's process id of a temporary name; nothing for any other name.
std::optional<int> restoreTempOwner(std::string_view name);

// What a restore removed of earlier restores.
struct staleTemps {
  int64_t files = 0;
  int64_t bytes = 0;

  // Removes the temporaries in folder whose owner is surely gone (the rule
  // of surelyGone, with the file's modification time as the time it was
  // written) and counts them. A folder that cannot be read is passed over:
  // tidying is no reason to fail a restore.
  void removeFrom(const platform::FolderHandle& folder);
  // One info line on log when anything was removed.
  void report(const Logger& log) const;
};

}  // namespace vellbrim::dirbackup
