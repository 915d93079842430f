// SHA-256, CRC-32 (IEEE) and CRC-32C (Castagnoli).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vellbrim {

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest Sha256(std::span<const uint8_t> data);
Sha256Digest Sha256(std::string_view data);

// Incremental SHA-256: Update any number of times, then Finish once.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  void Update(std::span<const uint8_t> data);
  void Update(std::string_view data);
  Sha256Digest Finish();

 private:
  void* ctx_;  // EVP_MD_CTX
};

// CRC-32 (IEEE). Pass the previous result to continue over more data; 0 starts.
uint32_t Crc32(std::span<const uint8_t> data, uint32_t crc = 0);
uint32_t Crc32(std::string_view data, uint32_t crc = 0);

// CRC-32C, chained the same way; uses SSE4.2 when the CPU has it.
uint32_t Crc32C(std::span<const uint8_t> data, uint32_t crc = 0);
uint32_t Crc32C(std::string_view data, uint32_t crc = 0);

namespace hash_internal {
// The two CRC-32C routines, exposed so that tests can compare them.
uint32_t Crc32CTable(const uint8_t* p, size_t n, uint32_t crc);
bool HaveSse42();
uint32_t Crc32CSse42(const uint8_t* p, size_t n, uint32_t crc);
}  // namespace hash_internal

}  // namespace vellbrim
