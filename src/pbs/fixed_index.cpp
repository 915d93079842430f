/*
 * Reads a fixed index file held in memory: a 4096-byte header followed by raw 32-byte digests.
 * ParseFixedIndex lets ReadFixedIndexHeader judge length, magic and chunk size first, then checks
 * the body length against the image size, copies the digests and compares their checksum with the
 * stored one.
 */
#include "pbs/fixed_index.h"

#include <cstring>

namespace vellbrim::pbs {
namespace {

constexpr size_t kCsumOffset = 32;
constexpr size_t kSizeOffset = 64;
constexpr size_t kChunkSizeOffset = 72;

// Reads 8 bytes, lowest first. The step through uint8_t stops a byte of 0x80 or more from being
// sign-extended over the higher bits.
uint64_t LoadU64(std::string_view data, size_t offset) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) {
    v |= static_cast<uint64_t>(static_cast<uint8_t>(data[offset + i])) << (8 * i);
  }
  return v;
}

}  // namespace

Result<FixedIndexHeader> ReadFixedIndexHeader(std::string_view data) {
  if (data.size() < indexHeaderSize) return Fail(Error::New("fixed index too short"));
  if (std::memcmp(data.data(), MagicFixedIndex.data(), MagicFixedIndex.size()) != 0) {
    return Fail(Error::New("not a fixed index"));
  }
  const uint64_t chunk_size = LoadU64(data, kChunkSizeOffset);
  if (chunk_size != FixedChunkSize) {
    return Fail(Errorf("unexpected fixed index chunk size {}", chunk_size));
  }
  FixedIndexHeader h;
  h.Size = LoadU64(data, kSizeOffset);
  std::memcpy(h.Csum.bytes.data(), data.data() + kCsumOffset, h.Csum.bytes.size());
  return h;
}

Result<FixedIndex> ParseFixedIndex(std::string_view data) {
  Result<FixedIndexHeader> header = ReadFixedIndexHeader(data);
  if (!header) return Fail(header.error());
  FixedIndex idx;
  idx.Size = header->Size;
  const uint64_t n = ChunkCount(idx.Size);
  const uint64_t body = data.size() - indexHeaderSize;
  // Must match exactly, and is checked before the resize, so a header with a huge size can't force
  // a huge allocation.
  if (body != n * sizeof(Digest)) {
    return Fail(Errorf("fixed index body is {} bytes, want {}", body, n * sizeof(Digest)));
  }
  idx.Digests.resize(n);
  for (uint64_t i = 0; i < n; ++i) {
    std::memcpy(idx.Digests[i].bytes.data(), data.data() + indexHeaderSize + i * sizeof(Digest),
                sizeof(Digest));
  }
  if (idx.Csum() != header->Csum) return Fail(Error::New("fixed index checksum mismatch"));
  return idx;
}

}  // namespace vellbrim::pbs
