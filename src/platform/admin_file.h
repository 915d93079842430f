// Files that only administrators and SYSTEM may open. On Windows such a
// file carries a protected DACL that grants full control to SYSTEM and to
// the Administrators group and to no one else. The stand-in here gives the
// same promise with the account the process runs as (root for the service)
// in their place: the file is the process's own with mode 0600, which the
// security stand-in describes as one allow entry for its owner.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace vellbrim::platform {

// Replaces the file at path (Windows-form through the volume map, else a
// host path) with data. The new file has its rights from its creation: it
// is written and flushed under "<path>.tmp" and renamed over path, so a
// reader finds the old content or the new one, and no other account can
// open the new one at any moment. Missing folders are made (mode 0755).
// The error names the step and path as given.
[[nodiscard]] Error WriteAdminOnlyFile(const std::string& path, std::string_view data);

}  // namespace vellbrim::platform
