/*
 * Computes SHA-256 through OpenSSL, CRC-32 through zlib, and CRC-32C with its own tables or the
 * SSE4.2 instructions. Text overloads view their argument as bytes and forward to the span
 * versions. A Sha256Hasher owns one OpenSSL context from constructor to destructor, and its
 * updates must come before Finish. The CRC functions take and return finished values, so a result
 * can be passed back in to continue.
 */
#include "core/hash.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace vellbrim {
namespace {

// Borrows the bytes without copying, so the span is valid only as long as the text behind s.
std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

const EVP_MD* Sha256Md() {
  // Fetched once: an implicit fetch on every init costs a provider lookup.
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

// OpenSSL fails here only when memory runs out; a digest cannot be made up,
// so that ends the process like any other allocation failure.
void Check(int ok) {
  // OpenSSL reports success as exactly 1, so zero and negative results both end here. A true
  // pointer test converts to 1 as well.
  if (ok != 1) std::abort();
}

}  // namespace

Sha256Digest Sha256(std::span<const uint8_t> data) {
  Sha256Digest out;
  Check(EVP_Digest(data.data(), data.size(), out.data(), nullptr, Sha256Md(), nullptr));
  return out;
}

Sha256Digest Sha256(std::string_view data) { return Sha256(AsBytes(data)); }

Sha256Hasher::Sha256Hasher() : ctx_(EVP_MD_CTX_new()) {
  Check(ctx_ != nullptr);
  Check(EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), Sha256Md(), nullptr));
}

Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256Hasher::Update(std::span<const uint8_t> data) {
  Check(EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()));
}

void Sha256Hasher::Update(std::string_view data) { Update(AsBytes(data)); }

// Finalises the context without starting it again, which is why it may be called only once and
// last.
Sha256Digest Sha256Hasher::Finish() {
  Sha256Digest out;
  Check(EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), nullptr));
  return out;
}

// With empty data the loop is skipped and crc comes back unchanged; zlib given a null pointer
// would return its start value and lose the running CRC.
uint32_t Crc32(std::span<const uint8_t> data, uint32_t crc) {
  uLong c = crc;
  const uint8_t* p = data.data();
  size_t n = data.size();
  // zlib takes at most a uInt per call.
  while (n > 0) {
    const auto step = static_cast<uInt>(std::min<size_t>(n, std::numeric_limits<uInt>::max()));
    c = crc32(c, p, step);
    p += step;
    n -= step;
  }
  return static_cast<uint32_t>(c);
}

uint32_t Crc32(std::string_view data, uint32_t crc) { return Crc32(AsBytes(data), crc); }

namespace hash_internal {
namespace {

constexpr uint32_t kCastagnoli = 0x82F63B78;  // reflected polynomial

// Slicing-by-8 tables: table[k][b] is the CRC of byte b followed by k zeros.
struct Crc32CTables {
  uint32_t t[8][256];
  constexpr Crc32CTables() : t{} {
    for (uint32_t b = 0; b < 256; ++b) {
      uint32_t c = b;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kCastagnoli : c >> 1;
      t[0][b] = c;
    }
    for (uint32_t b = 0; b < 256; ++b) {
      // Each further table pushes one more zero byte through table 0, which must therefore be
      // complete first. As a check on that table, entry 0x80 is shifted down to 1 in seven steps
      // and the eighth leaves the polynomial itself, 0x82F63B78.
      for (int k = 1; k < 8; ++k) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF];
    }
  }
};
constexpr Crc32CTables kTables;

}  // namespace

uint32_t Crc32CTable(const uint8_t* p, size_t n, uint32_t crc) {
  uint32_t c = ~crc;
  const auto& t = kTables.t;
  for (; n >= 8; n -= 8, p += 8) {
    uint32_t lo;
    uint32_t hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + 4, 4);
    // The lookups need the first byte in the low bits, as a little-endian load gives it.
    if constexpr (std::endian::native == std::endian::big) {
      lo = std::byteswap(lo);
      hi = std::byteswap(hi);
    }
    lo ^= c;
    // The first of the eight bytes has seven after it and so uses table 7, the last uses table 0.
    // The 32-bit state was folded into the first four bytes only.
    c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][hi & 0xFF] ^
        t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
  }
  for (; n > 0; --n, ++p) c = t[0][(c ^ *p) & 0xFF] ^ (c >> 8);
  return ~c;
}

#if defined(__x86_64__)
bool HaveSse42() {
  static const bool have = __builtin_cpu_supports("sse4.2");
  return have;
}

// Call it only after HaveSse42 returns true: the attribute lets the compiler emit these
// instructions whatever CPU runs them.
__attribute__((target("sse4.2"))) uint32_t Crc32CSse42(const uint8_t* p, size_t n, uint32_t crc) {
  uint64_t c = ~crc;
  for (; n >= 8; n -= 8, p += 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    c = _mm_crc32_u64(c, v);
  }
  auto c32 = static_cast<uint32_t>(c);
  for (; n > 0; --n, ++p) c32 = _mm_crc32_u8(c32, *p);
  return ~c32;
}
#else
// On other architectures the check is false, and the second routine still gives the right result
// through the tables.
bool HaveSse42() { return false; }
uint32_t Crc32CSse42(const uint8_t* p, size_t n, uint32_t crc) { return Crc32CTable(p, n, crc); }
#endif

}  // namespace hash_internal

uint32_t Crc32C(std::span<const uint8_t> data, uint32_t crc) {
  if (hash_internal::HaveSse42()) return hash_internal::Crc32CSse42(data.data(), data.size(), crc);
  return hash_internal::Crc32CTable(data.data(), data.size(), crc);
}

uint32_t Crc32C(std::string_view data, uint32_t crc) { return Crc32C(AsBytes(data), crc); }

}  // namespace vellbrim
