// Checks of what the fake server stores: blobs on upload, chunks on upload,
// and whole finished snapshots on request.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.h"
#include "pbs/digest.h"
#include "testing/pbs_fake/datastore.h"

namespace vellbrim::pbsfake {

// A known magic, a header that fits, and the CRC; the payload is not decoded.
[[nodiscard]] Error CheckBlob(std::string_view blob);

// Decodes an encoded chunk and checks its SHA-256 and plain length.
[[nodiscard]] Error VerifyChunk(std::string_view blob, const pbs::Digest& digest, uint64_t size);

// Re-reads a finished snapshot: each blob against its manifest row, each
// fixed index against its row, and every chunk the indexes name. Records
// the outcome as the manifest's "verify_state", as a verification job
// does; returns every problem found.
[[nodiscard]] Error Verify(Datastore& ds, const SnapshotKey& s);

}  // namespace vellbrim::pbsfake
