// The blob: the envelope of every chunk and small file in a snapshot. An
// 8-byte magic, the CRC-32 of the payload (little-endian) and the payload.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/block_image.h"
#include "core/error.h"

namespace vellbrim::pbs {

using BlobMagic = std::array<uint8_t, 8>;

inline constexpr BlobMagic MagicUncompressed = {0x42, 0xab, 0x38, 0x07, 0xbe, 0x83, 0x70, 0xa1};
inline constexpr BlobMagic MagicCompressed = {0x31, 0xb9, 0x58, 0x42, 0x6f, 0xb6, 0xa3, 0x7f};
inline constexpr BlobMagic MagicEncrypted = {0x7b, 0x67, 0x85, 0xbe, 0x22, 0x2d, 0x4c, 0xf0};
inline constexpr BlobMagic MagicEncrComprssed = {0xe6, 0x59, 0x1b, 0xbf, 0x0b, 0xbf, 0xd8, 0x0b};

inline constexpr size_t blobHeaderLen = 12;
// The most data one blob may carry; also the default bound on decoding.
inline constexpr size_t maxBlobInputSize = 134217728;
// The server refuses an encoded chunk or blob longer than this.
inline constexpr size_t kMaxEncodedBlobSize = 16777260;

// Encodes data as a blob. With compress, the data is stored as one zstd frame
// when that is strictly shorter than the data itself. Fails for data over
// maxBlobInputSize and for a result the server would refuse as too long.
Result<std::string> EncodeBlob(std::string_view data, bool compress);
inline Result<std::string> EncodeBlob(std::span<const uint8_t> data, bool compress) {
  return EncodeBlob(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()),
                    compress);
}

// Whether EncodeBlob(data, true) of the size bytes that src holds from
// offset 0 stays within kMaxEncodedBlobSize, found by compressing them piece
// by piece and keeping none of the output. The frame it measures may differ
// from EncodeBlob's by a few bytes, so a caller keeps a way out for a blob
// that turns out too long.
Result<bool> EncodedBlobFits(ImageSource& src, uint64_t size);

// Decodes a plain (uncompressed or zstd) blob after checking its CRC. Data
// longer than max_size is refused, so a hostile blob cannot expand without
// bound: chunk readers pass FixedChunkSize.
Result<std::string> DecodeBlob(std::string_view blob, size_t max_size = maxBlobInputSize);

}  // namespace vellbrim::pbs
