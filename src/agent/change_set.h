// The change set of a VM disk: the 4 MiB blocks changed since the RCT id a
// previous backup recorded, as the virtual disk reports them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/bitmap.h"
#include "core/error.h"
#include "vdisk/disk.h"

namespace vellbrim::agent {

struct ChangeSet {
  std::optional<Bitmap> set;  // none without a baseline or on error
  std::string rct_id;         // the disk's current id; empty when it could not be read
  Error err;
};

// The blocks of a disk of size bytes changed since since_id. Without a
// baseline there is no set and no error; the current id is returned
// whenever change tracking answered, also with an error.
ChangeSet changeSet(vdisk::Disk& disk, std::string_view since_id, uint64_t size);

}  // namespace vellbrim::agent
