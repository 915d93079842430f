// Chunk digests: the SHA-256 of a chunk's plain bytes, and the chunk geometry
// of a disk image.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace vellbrim::pbs {

// The only chunk size written or accepted: block i of an image covers bytes
// [i * FixedChunkSize, min((i + 1) * FixedChunkSize, size)).
inline constexpr uint64_t FixedChunkSize = 4194304;

// Number of blocks of an image of the given size (the last may be short).
constexpr uint64_t ChunkCount(uint64_t size) {
  return size / FixedChunkSize + (size % FixedChunkSize != 0 ? 1 : 0);
}

// A SHA-256 value; as a chunk digest it names the chunk on the server.
struct Digest {
  std::array<uint8_t, 32> bytes{};

  // 64 lower-case hexadecimal digits.
  std::string Hex() const;

  friend bool operator==(const Digest&, const Digest&) = default;
  friend auto operator<=>(const Digest&, const Digest&) = default;
};

// The SHA-256 of data.
Digest ChunkDigest(std::string_view data);
inline Digest ChunkDigest(std::span<const uint8_t> data) {
  return ChunkDigest(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

// The index checksum: the SHA-256 over the digests in order (of no bytes for
// an empty list).
Digest Csum(std::span<const Digest> digests);

}  // namespace vellbrim::pbs

template <>
struct std::hash<vellbrim::pbs::Digest> {
  size_t operator()(const vellbrim::pbs::Digest& d) const noexcept {
    // The bytes are already uniformly distributed.
    size_t h;
    std::memcpy(&h, d.bytes.data(), sizeof h);
    return h;
  }
};
