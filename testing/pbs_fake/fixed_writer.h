// A fixed index being built by a backup session: one digest slot per 4 MiB
// block, filled by appends, written out in the index file layout on close.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "pbs/digest.h"

namespace vellbrim::pbsfake {

// Parses 64 hexadecimal digits.
std::optional<pbs::Digest> DigestFromHex(std::string_view hex);

class FixedIndexWriter {
 public:
  explicit FixedIndexWriter(uint64_t size);

  uint64_t size() const { return size_; }
  uint64_t index_length() const { return length_; }
  // Copies every digest of an index of the same size.
  [[nodiscard]] Error CloneFrom(const std::vector<pbs::Digest>& digests);
  // The block of a chunk of chunk_len bytes ending at end; only the chunk
  // that ends at the image size may be short.
  Result<uint64_t> CheckChunkAlignment(uint64_t end, uint64_t chunk_len) const;
  [[nodiscard]] Error AddDigest(uint64_t index, const pbs::Digest& digest);
  // Slots never filled count as zero digests.
  pbs::Digest Csum() const;
  // The index file: the 4096-byte header (magic, uuid, ctime, checksum,
  // size, chunk size) and the digests.
  std::string Encode(int64_t ctime) const;

 private:
  std::vector<pbs::Digest> All() const;

  uint64_t size_;
  uint64_t length_;
  // Filled slots only: the declared size alone allocates nothing.
  std::map<uint64_t, pbs::Digest> digests_;
};

}  // namespace vellbrim::pbsfake
