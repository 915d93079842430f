// The block map ("current.map"): one record per 4 MiB block of the newest
// image, its byte form, and the block arithmetic every part of the store
// uses.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/hash.h"
#include "local/target.h"

namespace vellbrim::local {

using Digest = Sha256Digest;

inline constexpr uint32_t FlagZero = 1;  // every byte of the block is zero
inline constexpr size_t mapHeaderSize = 28;
inline constexpr size_t mapRecordSize = 40;

struct MapRec {
  local::Digest Digest{};
  uint32_t LastChanged = 0;  // low 32 bits of the generation that last wrote the block
  uint32_t Flags = 0;
  bool operator==(const MapRec&) const = default;
};

struct Map {
  uint32_t BlockSize = 0;
  uint64_t Size = 0;
  uint64_t Generation = 0;
  std::vector<MapRec> Recs;

  // ceil(Size / BlockSize); 0 when BlockSize is 0.
  uint64_t Blocks() const;
  // The length of block i under Size; 0 from Blocks() on.
  uint64_t BlockLen(uint64_t i) const;
  // The bytes of "current.map".
  std::vector<uint8_t> encode() const;
  // Lowercase hex SHA-256 of encode().
  std::string sha256Hex() const;
  bool operator==(const Map&) const = default;
};

// An empty map with 4 MiB blocks.
Map newMap(uint64_t size, uint64_t generation);
// Parses "current.map", refusing a short header, a wrong magic or block size
// and a body that does not hold exactly one record per block.
Result<Map> decodeMap(std::span<const uint8_t> bytes);
// Reads and decodes a map file, checking its length against its header before
// the body is read.
Result<Map> readMap(Target& t, std::string_view name);

// ceil(size / 4 MiB).
uint64_t blockCount(uint64_t size);
// The length of 4 MiB block i of an image of size bytes; 0 past its end.
uint64_t blockLen(uint64_t size, uint64_t i);
Digest digestOf(std::span<const uint8_t> bytes);
// True when every byte is zero, and for no bytes.
bool isZeroBlock(std::span<const uint8_t> bytes);

}  // namespace vellbrim::local
