// The read-only open of a catalogue: no schema applied, no migration, no
// file created; the later additions are probed instead.
#pragma once

#include <string>

#include "core/error.h"
#include "dirbackup/catalog.h"

namespace vellbrim::dirbackup {

// Opens the catalogue at path (Windows-form through the volume map, else a
// host path) on one query-only connection. sdColumn and descriptorTable say
// what the file has. A missing file is an open error.
Result<Catalog> OpenCatalogRead(const std::string& path);

}  // namespace vellbrim::dirbackup
