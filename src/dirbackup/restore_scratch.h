// The scratch folders of the fetches: each records its owner in "owner",
// one line "pid=<id> started=<UTC time>\n" as the build lock does, so that
// a later fetch can remove the folders of fetches that were killed.
#pragma once

#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/log.h"

namespace vellbrim::dirbackup {

// The prefixes of the fetches' scratch folder names.
inline constexpr std::string_view kFileScratchPrefix = "dirrestore-cat-";
inline constexpr std::string_view kTreeScratchPrefix = "dirrestore-tree-";

// Whether the process pid, named as an owner in a record written at
// written, is surely gone: no process has that id, or the one that has it
// started well after the record was written. This process never is.
bool surelyGone(int pid, Clock::time_point written);

// Records this process as the owner of the scratch folder.
[[nodiscard]] Error writeScratchOwner(const std::string& folder);

// Whether the folder's owner record names a process that is surely gone: a
// process id that no process has, or one taken by a process that started
// after the record was written. No readable record is no proof.
bool scratchAbandoned(const std::string& folder);

// Removes every fetch scratch folder in base whose recorded owner is
// surely gone: a process id that no process has, or one taken by a process
// that started after the record was written. A folder without a readable
// record is left alone (its fetch may be about to write it). One info line
// on log names what went.
void removeAbandonedScratch(const std::string& base, const Logger& log);

}  // namespace vellbrim::dirbackup
