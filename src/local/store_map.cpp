/*
 * Encodes and decodes the block map and does the arithmetic that splits an image into blocks. A
 * map is a 28-byte header followed by 40-byte records, with no stored record count: checkMap
 * derives the count from the length and compares it with the header's image size. Both decodeMap
 * and readMap rely on that check before they allocate for the body. Encoding checks nothing, so
 * the caller has to keep Recs in step with Size.
 */
#include "local/store_map.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "core/block_image.h"
#include "core/encoding.h"
#include "core/gotext.h"
#include "core/little_endian.h"
#include "local/store_files.h"
#include "local/store_format.h"

namespace vellbrim::local {

namespace {

constexpr char kMapMagic[] = "VLBRMAP1";

struct mapHeader {
  uint32_t block_size = 0;
  uint64_t size = 0;
  uint64_t generation = 0;
};

// Checks the header and that length is that of a map with one record per
// block of the header's size.
Result<mapHeader> checkMap(std::span<const uint8_t> head, uint64_t length) {
  // Here head may be just the first bytes while length is that of the whole map; readMap uses this
  // to judge a file from its header. Both must reach 28 bytes before the fixed offsets below are
  // read.
  if (length < mapHeaderSize || head.size() < mapHeaderSize) {
    return Fail(corrupt("map shorter than its header"));
  }
  if (std::memcmp(head.data(), kMapMagic, 8) != 0) {
    std::string_view magic(reinterpret_cast<const char*>(head.data()), 8);
    return Fail(corrupt(fmt::format("bad map magic {}", Quote(magic))));
  }
  std::string_view b = textOf(head);
  mapHeader h{le::U32(b, 8), le::U64(b, 12), le::U64(b, 20)};
  // Must come before blockCount, which divides by the constant and not by the header's value.
  if (h.block_size != BlockSize) {
    return Fail(corrupt(fmt::format("block size {}, expected {}", h.block_size, BlockSize)));
  }
  if ((length - mapHeaderSize) % mapRecordSize != 0) {
    return Fail(corrupt("map body is not a whole number of records"));
  }
  uint64_t records = (length - mapHeaderSize) / mapRecordSize;
  uint64_t blocks = blockCount(h.size);
  if (records != blocks) {
    return Fail(corrupt(fmt::format("map has {} records for {} blocks", records, blocks)));
  }
  return h;
}

}  // namespace

// Rounds up without adding to size first, which would wrap near the top of the range. 9 MiB gives
// 2 + 1 = 3 blocks.
uint64_t blockCount(uint64_t size) { return size / BlockSize + (size % BlockSize != 0 ? 1 : 0); }

uint64_t blockLen(uint64_t size, uint64_t i) {
  // Also keeps the subtraction below from wrapping. For 4 MiB + 1 bytes, block 1 has length 1 and
  // block 2 has length 0.
  if (i >= blockCount(size)) return 0;
  return std::min<uint64_t>(BlockSize, size - i * BlockSize);
}

Digest digestOf(std::span<const uint8_t> bytes) { return Sha256(bytes); }

bool isZeroBlock(std::span<const uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

uint64_t Map::Blocks() const {
  // BlockSize is the member here, not the constant, and is 0 in a default Map; the division needs
  // this guard.
  if (BlockSize == 0) return 0;
  return Size / BlockSize + (Size % BlockSize != 0 ? 1 : 0);
}

uint64_t Map::BlockLen(uint64_t i) const {
  if (i >= Blocks()) return 0;
  return std::min<uint64_t>(BlockSize, Size - i * BlockSize);
}

std::vector<uint8_t> Map::encode() const {
  // The explicit length leaves out the literal's terminating zero.
  std::string out(kMapMagic, 8);
  out.reserve(mapHeaderSize + mapRecordSize * Recs.size());
  le::Put(out, BlockSize, 4);
  le::Put(out, Size, 8);
  le::Put(out, Generation, 8);
  for (const MapRec& r : Recs) {
    out.append(reinterpret_cast<const char*>(r.Digest.data()), r.Digest.size());
    le::Put(out, r.LastChanged, 4);
    le::Put(out, r.Flags, 4);
  }
  return std::vector<uint8_t>(out.begin(), out.end());
}

std::string Map::sha256Hex() const { return HexEncode(Sha256(encode())); }

Map newMap(uint64_t size, uint64_t generation) {
  return Map{.BlockSize = BlockSize, .Size = size, .Generation = generation, .Recs = {}};
}

Result<Map> decodeMap(std::span<const uint8_t> bytes) {
  Result<mapHeader> h = checkMap(bytes, bytes.size());
  if (!h) return Fail(h.error());
  Map m{.BlockSize = h->block_size, .Size = h->size, .Generation = h->generation, .Recs = {}};
  // Cannot run past the input: checkMap has shown that the body is a whole number of records.
  m.Recs.resize((bytes.size() - mapHeaderSize) / mapRecordSize);
  std::string_view b = textOf(bytes);
  size_t at = mapHeaderSize;
  for (MapRec& r : m.Recs) {
    std::memcpy(r.Digest.data(), b.data() + at, r.Digest.size());
    r.LastChanged = le::U32(b, at + 32);
    r.Flags = le::U32(b, at + 36);
    at += mapRecordSize;
  }
  return m;
}

Result<Map> readMap(Target& t, std::string_view name) {
  Result<std::unique_ptr<File>> f = t.Open(name);
  if (!f) return Fail(f.error());
  // The lambda gathers every early return so that the file is closed on each path before the
  // result is examined.
  Result<std::vector<uint8_t>> bytes = [&]() -> Result<std::vector<uint8_t>> {
    Result<int64_t> size = (*f)->Size();
    if (!size) return Fail(size.error());
    uint8_t head[mapHeaderSize] = {};
    IoResult r = (*f)->ReadAt(head, 0);
    // End of data is let through because a file under 28 bytes should be reported by checkMap as
    // corrupt, not as a read error.
    if (r.err && !Is(r.err, ErrEndOfData)) return Fail(r.err);
    if (Result<mapHeader> h = checkMap(std::span(head, r.n), static_cast<uint64_t>(*size)); !h) {
      return Fail(h.error());
    }
    return readAll(**f);
  }();
  (void)(*f)->Close();
  if (!bytes) return Fail(bytes.error());
  // Checks the header again, now against the bytes really read, so a length that changed in
  // between is still caught.
  return decodeMap(*bytes);
}

}  // namespace vellbrim::local
