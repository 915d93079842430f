// The scratch folders of the fetches: each records its owner in "owner",
// one line "pid=<id> started=<UTC time>\n" as the build lock does, so that
// a later fetch can remove the folders of fetches that were killed.
#pragma once

#include <cstdint>
#include <initializer_list>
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

// What removeAbandonedFolders took away.
struct abandonedFolders {
  int folders = 0;
  uintmax_t bytes = 0;  // of the files in them
};

// Removes every folder in base whose name starts with one of prefixes and
// whose owner record names a process that is surely gone (surelyGone, as
// of the record's last change). A folder without a readable record is
// left alone; one that vanishes meanwhile is passed over.
abandonedFolders removeAbandonedFolders(const std::string& base,
                                        std::initializer_list<std::string_view> prefixes);

// Removes every fetch scratch folder in base whose recorded owner is
// surely gone: a process id that no process has, or one taken by a process
// that started after the record was written. A folder without a readable
// record is left alone (its fetch may be about to write it). One info line
// on log names what went.
void removeAbandonedScratch(const std::string& base, const Logger& log);

}  // namespace vellbrim::dirbackup
