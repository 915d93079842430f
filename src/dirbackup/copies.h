// Dated catalogue copies beside a job's pack on its destination: a full
// copy after every run in which every root succeeded, and an incomplete
// restore point, marked with the reason, after a failed build. Together
// with the pack a copy can be restored from on its own.
//
// A copy is written by SQLite's VACUUM INTO to a hidden temporary name in
// the copy folder, flushed, and renamed over its dated name, so a dated
// name always holds a whole database and a failed or interrupted copy
// leaves the older copies as they were. Every file operation goes through
// the destination.
#pragma once

#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "dirbackup/catalog.h"
#include "dirbackup/dest.h"

namespace vellbrim::dirbackup {

// Full copies a destination keeps when it sets no positive count.
inline constexpr int DefaultCatalogueKeep = 7;

// A listed copy, for sorting.
struct copyAt {
  std::string name;
  Clock::time_point at;
};

// Names removed, with the error that stopped the removal.
struct RemovedCopies {
  std::vector<std::string> names;
  Error err;
};

// Copies the catalogue at catalogue into dir as CatalogueName(t); the
// copy's path.
Result<std::string> WriteCatalogueCopyOn(const Dest* d, const std::string& dir,
                                         const std::string& catalogue, Clock::time_point t);
// Copies the open working catalogue into dir as PartialCatalogueName(t),
// carrying "incomplete" and why (or "the build did not finish"); the
// working catalogue keeps neither key. The copy's path.
Result<std::string> WritePartialCatalogueCopyOn(const Dest* d, const std::string& dir, Catalog& cat,
                                                Clock::time_point t, const Error& why);

// The full copies' names, newest first; none for a missing folder.
Result<std::vector<std::string>> ListCatalogueCopiesOn(const Dest* d, const std::string& dir);
// The newest full copy's path.
Result<std::string> NewestCatalogueCopyOn(const Dest* d, const std::string& dir);
// Of names, the full copies beyond the newest keep, oldest first.
std::vector<std::string> StaleCatalogues(const std::vector<std::string>& names, int keep);
RemovedCopies PruneCatalogueCopiesOn(const Dest* d, const std::string& dir, int keep);

// The incomplete restore points' names, newest first.
Result<std::vector<std::string>> ListPartialCatalogueCopiesOn(const Dest* d,
                                                              const std::string& dir);
// Removes all incomplete restore points but the newest.
RemovedCopies PrunePartialCatalogueCopiesOn(const Dest* d, const std::string& dir);
// Removes every incomplete restore point.
RemovedCopies RemovePartialCatalogueCopiesOn(const Dest* d, const std::string& dir);

// Deletes the incomplete-copy markers from the catalogue.
[[nodiscard]] Error clearPartialMarkers(Catalog& cat);

}  // namespace vellbrim::dirbackup
