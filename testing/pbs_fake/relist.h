// Manifest rows rewritten under a finished snapshot, for tests that change a
// snapshot's files on disk and need the manifest to agree with (or to leave
// out) what they wrote.
#pragma once

#include <string_view>

#include "core/error.h"
#include "testing/pbs_fake/datastore.h"

namespace vellbrim::pbsfake {

// Lists the file name of s as the server lists a file it stored, from the
// bytes now on disk: a blob's length and SHA-256; an index's image size
// (from its header) and the SHA-256 of its digest area. A row is added
// when the manifest has none.
[[nodiscard]] Error RelistFile(Datastore& ds, const SnapshotKey& s, std::string_view name);

// Removes the manifest's row of name.
[[nodiscard]] Error UnlistFile(Datastore& ds, const SnapshotKey& s, std::string_view name);

}  // namespace vellbrim::pbsfake
