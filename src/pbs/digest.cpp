#include "pbs/digest.h"

#include <openssl/sha.h>

namespace vellbrim::pbs {

std::string Digest::Hex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

Digest ChunkDigest(std::string_view data) {
  Digest d;
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d.bytes.data());
  return d;
}

Digest Csum(std::span<const Digest> digests) {
  static_assert(sizeof(Digest) == 32);
  Digest d;
  SHA256(reinterpret_cast<const unsigned char*>(digests.data()), digests.size_bytes(),
         d.bytes.data());
  return d;
}

}  // namespace vellbrim::pbs
