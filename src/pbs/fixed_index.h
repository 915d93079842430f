// The fixed index (".fidx"): the chunk digests of a disk image, as the
// server builds it from a writer's calls and a reader downloads it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "pbs/digest.h"

namespace vellbrim::pbs {

inline constexpr std::array<uint8_t, 8> MagicFixedIndex = {0x2f, 0x7f, 0x41, 0xed,
                                                           0x91, 0xfd, 0x0f, 0xcd};
inline constexpr size_t indexHeaderSize = 4096;

struct FixedIndex {
  uint64_t Size = 0;                    // image size in bytes
  uint64_t ChunkSize = FixedChunkSize;  // always FixedChunkSize
  std::vector<Digest> Digests;          // one per block, in image order

  // The index checksum over Digests.
  Digest Csum() const { return pbs::Csum(Digests); }
};

// What an index file's header records.
struct FixedIndexHeader {
  uint64_t Size = 0;  // image size in bytes
  Digest Csum;        // the index checksum
};

// Reads the header of an index file, without checking its checksum against
// the digests that follow (ParseFixedIndex does).
Result<FixedIndexHeader> ReadFixedIndexHeader(std::string_view data);

// Parses an index file: header fields, digest list, and its checksum.
Result<FixedIndex> ParseFixedIndex(std::string_view data);

}  // namespace vellbrim::pbs
