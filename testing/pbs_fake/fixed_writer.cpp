/*
 * Builds a fixed index in memory and turns it into file bytes. A chunk's end offset and length are
 * first checked and mapped to a slot, then the digest is stored in that slot. Checksum and
 * encoding both work on the full list from All, where unfilled slots are zero.
 */
#include "testing/pbs_fake/fixed_writer.h"

#include <openssl/rand.h>

#include <cstring>

#include "core/encoding.h"
#include "pbs/fixed_index.h"

namespace vellbrim::pbsfake {

namespace {

// Writes v in little-endian order over bytes that must already exist; the string is not grown.
void PutLE64(std::string* out, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) (*out)[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace

std::optional<pbs::Digest> DigestFromHex(std::string_view hex) {
  // 64 digits give the 32 bytes that the copy below reads.
  if (hex.size() != 64) return std::nullopt;
  auto bytes = HexDecode(hex);
  if (!bytes) return std::nullopt;
  pbs::Digest d;
  std::memcpy(d.bytes.data(), bytes->data(), d.bytes.size());
  return d;
}

FixedIndexWriter::FixedIndexWriter(uint64_t size) : size_(size), length_(pbs::ChunkCount(size)) {}

Error FixedIndexWriter::CloneFrom(const std::vector<pbs::Digest>& digests) {
  // Compares the number of slots, not the image sizes in bytes.
  if (digests.size() != length_) return Error::New("clone_data_from failed - index sizes not equal");
  for (uint64_t i = 0; i < length_; ++i) digests_[i] = digests[i];
  return {};
}

Result<uint64_t> FixedIndexWriter::CheckChunkAlignment(uint64_t end, uint64_t chunk_len) const {
  // Has to come before the subtraction, which would wrap around for unsigned values.
  if (end < chunk_len) return Fail(Errorf("got chunk with small offset ({} < {}", end, chunk_len));
  uint64_t pos = end - chunk_len;
  if (end > size_) return Fail(Errorf("chunk data exceeds size ({} >= {})", end, size_));
  if ((end != size_ && chunk_len != pbs::FixedChunkSize) || chunk_len > pbs::FixedChunkSize ||
      chunk_len == 0) {
    return Fail(Errorf("chunk with unexpected length ({} != {}", chunk_len, pbs::FixedChunkSize));
  }
  // For a 10 MiB image, end 10 MiB with length 2 MiB gives pos 8 MiB and slot 2. A full 4 MiB
  // chunk with the same end starts at 6 MiB and is refused here.
  if (pos % pbs::FixedChunkSize != 0) return Fail(Errorf("got unaligned chunk (pos = {})", pos));
  return pos / pbs::FixedChunkSize;
}

Error FixedIndexWriter::AddDigest(uint64_t index, const pbs::Digest& digest) {
  if (index >= length_) {
    return Errorf("add digest failed - index out of range ({} >= {})", index, length_);
  }
  // A second digest for the same slot replaces the first.
  digests_[index] = digest;
  return {};
}

std::vector<pbs::Digest> FixedIndexWriter::All() const {
  std::vector<pbs::Digest> all(length_);
  for (const auto& [i, d] : digests_) all[i] = d;
  return all;
}

pbs::Digest FixedIndexWriter::Csum() const { return pbs::Csum(All()); }

std::string FixedIndexWriter::Encode(int64_t ctime) const {
  std::vector<pbs::Digest> all = All();
  // Zero-filled, so header bytes not written below stay zero.
  std::string out(pbs::indexHeaderSize + 32 * all.size(), '\0');
  std::memcpy(out.data(), pbs::MagicFixedIndex.data(), 8);
  uint8_t uuid[16];
  if (RAND_bytes(uuid, sizeof uuid) == 1) std::memcpy(out.data() + 8, uuid, 16);
  PutLE64(&out, 24, static_cast<uint64_t>(ctime));
  pbs::Digest csum = pbs::Csum(all);
  std::memcpy(out.data() + 32, csum.bytes.data(), 32);
  PutLE64(&out, 64, size_);
  PutLE64(&out, 72, pbs::FixedChunkSize);
  for (size_t i = 0; i < all.size(); ++i) {
    std::memcpy(out.data() + pbs::indexHeaderSize + 32 * i, all[i].bytes.data(), 32);
  }
  return out;
}

}  // namespace vellbrim::pbsfake
