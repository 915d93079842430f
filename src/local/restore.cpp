/*
 * Copies one generation block by block from a point reader to a writer, and builds the fixed-disk
 * footer that turns such a copy into a VHD. RestoreTo compares blocks with the block map only for
 * the newest generation; a mismatch is counted and the copy goes on, so the error comes after the
 * whole image is written. The footer is a separate call, made once the image is complete.
 */
#include "local/restore.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "core/block_image.h"
#include "core/hash.h"
#include "local/disk.h"
#include "local/point_reader.h"

namespace vellbrim::local {

namespace {

constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kCylinderBytes = 255 * 63 * 512;

void putBE(uint8_t* p, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

}  // namespace

Error Disk::RestoreTo(byteWriter& w, uint64_t gen, RestoreStats& stats) {
  stats = RestoreStats{.Generation = gen};
  Result<std::unique_ptr<local::PointReader>> r = PointReader(gen);
  if (!r) return r.error();
  local::PointReader& reader = **r;  // closed by its destructor on every way out
  stats.Checked = gen == meta_.Generation;
  const uint64_t size = reader.Size();
  std::vector<uint8_t> buf(BlockSize);
  for (uint64_t i = 0; i < blockCount(size); ++i) {
    std::span<uint8_t> block(buf.data(), blockLen(size, i));
    IoResult got = reader.ReadAt(block, static_cast<int64_t>(i * BlockSize));
    // buf is reused for each block, so a short read let through would write out bytes left from
    // the block before.
    if (!got.err && got.n < block.size()) got.err = ErrUnexpectedEndOfData;
    if (got.err) return got.err.Wrapf("local: read block {}", i);
    if (stats.Checked && i < m_.Recs.size()) {
      const MapRec& rec = m_.Recs[i];
      // A block flagged zero is judged by its content; its digest is not consulted.
      const bool ok = (rec.Flags & FlagZero) ? isZeroBlock(block) : digestOf(block) == rec.Digest;
      if (!ok && stats.Mismatches++ == 0) stats.FirstMismatch = i;
      ++stats.Verified;
    }
    if (IoResult wr = w.Write(block); wr.err) return wr.err;
    stats.Bytes += static_cast<int64_t>(block.size());
    ++stats.Blocks;
  }
  if (stats.Mismatches > 0) {
    return Errorf("local: {} block(s) do not match the map, first at {}: the store is not "
                  "restorable",
                  stats.Mismatches, stats.FirstMismatch);
  }
  return {};
}

Error WriteVHDFooter(writeSeeker& w, uint64_t size, const std::array<uint8_t, 16>& id,
                     Clock::time_point time) {
  if (size == 0) return Error::New("local: cannot build a VHD for an empty image");
  if (size % kMiB != 0) return Errorf("local: image size {} is not a whole number of MiB", size);
  std::array<uint8_t, vhdFooterSize> f{};
  std::memcpy(f.data(), "conectix", 8);
  putBE(&f[8], 2, 4);
  putBE(&f[12], 0x00010000, 4);
  putBE(&f[16], ~uint64_t{0}, 8);
  // Seconds since 2000-01-01 00:00:00 UTC, kept to 32 bits.
  constexpr int64_t kEpoch2000 = 946684800;
  // floor rounds towards the past, also before 2000. The cast wraps: 2^32 + 5 seconds is stored as
  // 5, and one second before 2000 as 0xFFFFFFFF.
  const int64_t secs =
      std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count() - kEpoch2000;
  putBE(&f[24], static_cast<uint32_t>(secs), 4);
  std::memcpy(&f[28], "vlbk", 4);
  putBE(&f[32], 0x00010000, 4);
  std::memcpy(&f[36], "Wi2k", 4);
  putBE(&f[40], size, 8);
  putBE(&f[48], size, 8);
  // Whole cylinders of 8225280 bytes, rounded down: 20 MiB gives 2, which covers less than the
  // image. The exact size is in the two fields above.
  putBE(&f[56], std::clamp<uint64_t>(size / kCylinderBytes, 1, 65535), 2);
  f[58] = 255;
  f[59] = 63;
  putBE(&f[60], 2, 4);
  std::memcpy(&f[68], id.data(), id.size());
  uint32_t sum = 0;
  for (uint8_t b : f) sum += b;
  // The sum is taken while bytes 64 to 67 are still zero, so every other field must be set before
  // it.
  putBE(&f[64], ~sum, 4);
  if (Result<int64_t> pos = w.Seek(0, SEEK_END); !pos) return pos.error();
  if (IoResult r = w.Write(f); r.err) return r.err;
  return {};
}

std::array<uint8_t, 16> NewFooterID(const std::array<uint8_t, 16>& seed) {
  std::array<uint8_t, 16> id = seed;
  id[6] = static_cast<uint8_t>((seed[6] & 0x0F) | 0x40);
  id[8] = static_cast<uint8_t>((seed[8] & 0x3F) | 0x80);
  return id;
}

}  // namespace vellbrim::local
