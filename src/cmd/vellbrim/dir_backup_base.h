// Whether dir-backup's -incremental and -reconcile can go on from the
// catalogue and pack they are given, or must build in full.
#pragma once

#include <string>

#include "core/error.h"
#include "dirbackup/catalog.h"

namespace vellbrim::cli {

// Why a journal or reconcile run cannot go on from cat and the pack at
// pack_path, "" when it can: no pack, no rows, a format-2 pack that does
// not hold the blocks the catalogue describes, or a pack shorter than the
// highest byte any row describes. A pack that cannot be inspected is a
// reason too.
std::string fullBuildReason(dirbackup::Catalog& cat, const std::string& pack_path);

// The same for a catalogue not made yet: a full build always.
std::string noCatalogueReason(const std::string& pack_path);

}  // namespace vellbrim::cli
