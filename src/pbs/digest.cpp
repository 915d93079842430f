/*
 * Hashes chunk data and digest lists with SHA-256; a list's raw digest bytes go through one hasher
 * in order.
 */
#include "pbs/digest.h"

#include "core/encoding.h"
#include "core/hash.h"

namespace vellbrim::pbs {

std::string Digest::Hex() const { return HexEncode(bytes); }

Digest ChunkDigest(std::string_view data) { return Digest{Sha256(data)}; }

Digest Csum(std::span<const Digest> digests) {
  Sha256Hasher h;
  for (const Digest& d : digests) h.Update(d.bytes);
  return Digest{h.Finish()};
}

}  // namespace vellbrim::pbs
