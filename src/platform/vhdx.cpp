/*
 * Opens, creates, reads and writes VHDX disk images. Open picks the current header and a region
 * table, checks the regions, the metadata and each payload entry of the block table, then hands
 * the descriptor and the table to a VhdxImage; Create writes an empty file and hands over the same
 * state. Reads and writes are split at block boundaries and find file offsets through the
 * in-memory table. The first write since opening updates a header on disk. Newly allocated blocks
 * stay in memory until Flush writes the table. Files whose log needs replaying and differencing
 * disks are refused.
 */
#include "platform/vhdx.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <algorithm>
#include <string_view>
#include <vector>

#include <openssl/rand.h>

#include "core/little_endian.h"
#include "core/crash_point.h"
#include "core/encoding.h"
#include "core/hash.h"
#include "core/syserror.h"
#include "platform/fileops.h"

namespace vellbrim::platform::vhdx {
namespace {

using Guid = std::array<uint8_t, 16>;

// A GUID in its textual form "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" as the
// file stores it: the first three groups little-endian, the rest in order.
constexpr Guid G(std::string_view s) {
  // Setting bit 0x20 folds upper case to lower, so 'C' gives 12. Other characters are not
  // detected; the input must be well-formed hex.
  auto hex = [](char c) -> uint8_t {
    return static_cast<uint8_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  };
  auto byte_at = [&](size_t i) -> uint8_t {
    return static_cast<uint8_t>(hex(s[i]) << 4 | hex(s[i + 1]));
  };
  Guid g{};
  // Positions in the text of the two digits for each stored byte. "2DC27766-F623-4200-..." is
  // stored as 66 77 C2 2D 23 F6 00 42, and from position 19 on the order is that of the text.
  constexpr size_t kOrder[16] = {6, 4, 2, 0, 11, 9, 16, 14, 19, 21, 24, 26, 28, 30, 32, 34};
  for (size_t i = 0; i < 16; i++) g[i] = byte_at(kOrder[i]);
  return g;
}

constexpr Guid kBatRegion = G("2DC27766-F623-4200-9D64-115E9BFD4A08");
constexpr Guid kMetadataRegion = G("8B7CA206-4790-4B9A-B8FE-575F050F886E");
constexpr Guid kFileParameters = G("CAA16737-FA36-4D43-B3B6-33F0AA44E76B");
constexpr Guid kVirtualDiskSize = G("2FA54224-CD1B-4876-B211-5DBED83BF4B8");
constexpr Guid kVirtualDiskId = G("BECA12AB-B2E6-4523-93EF-C309E000C746");
constexpr Guid kLogicalSector = G("8141BF1D-A96F-4709-BA47-F233A8FAAB5F");
constexpr Guid kPhysicalSector = G("CDA348C7-445D-4471-9CC9-E9885251C556");

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * 1024;
// Headers and region tables are kept twice, so that one damaged copy does not lose the file. They
// all end by 320 KiB, inside the first MiB, where Open lets no region or block lie.
constexpr uint64_t kHeaderOffsets[2] = {64 * kKiB, 128 * kKiB};
constexpr uint64_t kRegionOffsets[2] = {192 * kKiB, 256 * kKiB};
constexpr size_t kHeaderSize = 4 * kKiB;
constexpr size_t kRegionTableSize = 64 * kKiB;
constexpr size_t kMetadataTableSize = 64 * kKiB;
// Keeps the entry loops inside a 64 KiB table: 32 bytes of metadata table header plus 2047 entries
// of 32 bytes is exactly 65536. The region table's header is 16 bytes, which leaves 16 spare.
constexpr uint32_t kMaxTableEntries = 2047;

// The layout of a file made here: log, metadata, then the block table, each
// on its own MiB; payload blocks follow in the order they are first written.
constexpr uint64_t kLogOffset = 1 * kMiB;
constexpr uint32_t kLogLength = 1 * kMiB;
constexpr uint64_t kMetadataOffset = 2 * kMiB;
constexpr uint32_t kMetadataLength = 1 * kMiB;
constexpr uint64_t kBatOffset = 3 * kMiB;

// Block table entry states.
constexpr uint64_t kStateMask = 7;
// The state is in an entry's low three bits and the file offset, in MiB, from bit 20 up. A fully
// present block at 5 MiB is 5 << 20 | 6, or 0x500006.
constexpr uint64_t kBlockNotPresent = 0;
constexpr uint64_t kBlockUndefined = 1;
constexpr uint64_t kBlockZero = 2;
constexpr uint64_t kBlockUnmapped = 3;
constexpr uint64_t kBlockFullyPresent = 6;
constexpr uint64_t kBlockPartiallyPresent = 7;

// Metadata item flags.
constexpr uint32_t kItemIsVirtualDisk = 2;
// A reader that does not know an item with this flag must refuse the file; without it the item can
// be ignored.
constexpr uint32_t kItemIsRequired = 4;

// File parameter flags.
constexpr uint32_t kHasParent = 2;

// A multiple of to stays as it is, and 3 MiB + 1 becomes 4 MiB for a step of 1 MiB. The sum v + to
// - 1 must not overflow.
uint64_t RoundUp(uint64_t v, uint64_t to) { return (v + to - 1) / to * to; }

Error Corrupt(std::string_view name, std::string what) {
  return Error::WithCause(fmt::format("vhdx {}: {}", name, what), ErrImageCorrupt);
}
Error Unsupported(std::string_view name, std::string what) {
  return Error::WithCause(fmt::format("vhdx {}: {}", name, what), ErrImageUnsupported);
}

Error PReadFull(int fd, uint8_t* p, size_t n, uint64_t off, std::string_view name) {
  return ReadImageBytes(fd, p, n, off, "vhdx", name);
}

// Goes on after short writes and interrupted calls. On an error the bytes before the failure may
// already be in the file.
Error PWriteFull(int fd, const uint8_t* p, size_t n, uint64_t off, std::string_view name) {
  while (n > 0) {
    ssize_t r = pwrite(fd, p, n, static_cast<off_t>(off));
    if (r < 0) {
      if (errno == EINTR) continue;
      return ErrnoError(errno, "write", name);
    }
    p += r;
    n -= static_cast<size_t>(r);
    off += static_cast<uint64_t>(r);
  }
  return {};
}

Guid NewGuid() {
  Guid g{};
  if (RAND_bytes(g.data(), static_cast<int>(g.size())) != 1) {
    // The random source failing leaves a zero id, which the format allows
    // for the write ids; the clock keeps two files apart.
    uint64_t t = static_cast<uint64_t>(time(nullptr));
    le::Store64(g.data(), t);
  }
  // The third group is stored little-endian, so the version digit is in byte 7, not 6. Byte 8 gets
  // the variant bits 10, so 0xFF becomes 0xBF.
  g[7] = static_cast<uint8_t>((g[7] & 0x0F) | 0x40);  // version 4
  g[8] = static_cast<uint8_t>((g[8] & 0x3F) | 0x80);
  return g;
}

bool IsZeroGuid(const uint8_t* p) {
  for (int i = 0; i < 16; i++) {
    if (p[i] != 0) return false;
  }
  return true;
}

// The buffer is taken by value, so zeroing the field leaves the caller's bytes untouched.
uint32_t ChecksumWithFieldZeroed(std::vector<uint8_t> buf) {
  le::Store32(buf.data() + 4, 0);
  return Crc32C(std::span<const uint8_t>(buf));
}

// Must come after all other changes to buf, since the CRC covers the whole buffer, padding
// included. Headers and region tables both keep it at byte 4; the metadata table has none.
void Seal(std::vector<uint8_t>& buf) {
  le::Store32(buf.data() + 4, 0);
  le::Store32(buf.data() + 4, Crc32C(std::span<const uint8_t>(buf)));
}

// Of two valid headers the one with the higher sequence is current. A nonzero log id means that
// the log holds changes not yet applied.
struct Header {
  uint64_t sequence = 0;
  Guid file_write{};
  Guid data_write{};
  Guid log{};
  uint32_t log_length = 0;
  uint64_t log_offset = 0;
};

std::vector<uint8_t> EncodeHeader(const Header& h) {
  std::vector<uint8_t> b(kHeaderSize, 0);
  std::memcpy(b.data(), "head", 4);
  le::Store64(b.data() + 8, h.sequence);
  std::memcpy(b.data() + 16, h.file_write.data(), 16);
  std::memcpy(b.data() + 32, h.data_write.data(), 16);
  std::memcpy(b.data() + 48, h.log.data(), 16);
  le::Store16(b.data() + 64, 0);  // log version
  le::Store16(b.data() + 66, 1);  // version
  le::Store32(b.data() + 68, h.log_length);
  le::Store64(b.data() + 72, h.log_offset);
  Seal(b);
  return b;
}

// Empty when the buffer is not a valid header.
std::optional<Header> DecodeHeader(const std::vector<uint8_t>& b) {
  // b must be kHeaderSize long. An empty result lets Open fall back on the other slot rather than
  // fail at once.
  if (std::memcmp(b.data(), "head", 4) != 0) return std::nullopt;
  if (le::U32(b.data() + 4) != ChecksumWithFieldZeroed(b)) return std::nullopt;
  if (le::U16(b.data() + 66) != 1) return std::nullopt;
  Header h;
  h.sequence = le::U64(b.data() + 8);
  std::memcpy(h.file_write.data(), b.data() + 16, 16);
  std::memcpy(h.data_write.data(), b.data() + 32, 16);
  std::memcpy(h.log.data(), b.data() + 48, 16);
  h.log_length = le::U32(b.data() + 68);
  h.log_offset = le::U64(b.data() + 72);
  return h;
}

struct Region {
  Guid id{};
  uint64_t offset = 0;
  uint32_t length = 0;
  bool required = false;
};

// Writes a 16-byte table header and then 32 bytes per region. The count is not checked here, so
// regions must have at most kMaxTableEntries elements.
std::vector<uint8_t> EncodeRegionTable(const std::vector<Region>& regions) {
  std::vector<uint8_t> b(kRegionTableSize, 0);
  std::memcpy(b.data(), "regi", 4);
  le::Store32(b.data() + 8, static_cast<uint32_t>(regions.size()));
  uint8_t* e = b.data() + 16;
  for (const Region& r : regions) {
    std::memcpy(e, r.id.data(), 16);
    le::Store64(e + 16, r.offset);
    le::Store32(e + 24, r.length);
    le::Store32(e + 28, r.required ? 1 : 0);
    e += 32;
  }
  Seal(b);
  return b;
}

std::optional<std::vector<Region>> DecodeRegionTable(const std::vector<uint8_t>& b) {
  if (std::memcmp(b.data(), "regi", 4) != 0) return std::nullopt;
  if (le::U32(b.data() + 4) != ChecksumWithFieldZeroed(b)) return std::nullopt;
  uint32_t n = le::U32(b.data() + 8);
  // A matching checksum says nothing about the count being sensible, and the loop below relies on
  // this bound to stay inside b.
  if (n > kMaxTableEntries) return std::nullopt;
  std::vector<Region> out;
  const uint8_t* e = b.data() + 16;
  for (uint32_t i = 0; i < n; i++, e += 32) {
    Region r;
    std::memcpy(r.id.data(), e, 16);
    r.offset = le::U64(e + 16);
    r.length = le::U32(e + 24);
    r.required = (le::U32(e + 28) & 1) != 0;
    out.push_back(r);
  }
  return out;
}

// The derived values need a checked geometry: a zero block size would divide by zero, and a zero
// virtual size would make DataBlocks() - 1 wrap around.
struct Geometry {
  uint64_t virtual_size = 0;
  uint32_t block_size = 0;
  uint32_t logical_sector = 0;
  uint32_t physical_sector = 0;
  Guid disk_id{};

  // The number of payload blocks that one sector bitmap covers. With 512-byte sectors and 2 MiB
  // blocks it is 2^32 / 2^21 = 2048.
  uint64_t ChunkRatio() const { return (uint64_t{1} << 23) * logical_sector / block_size; }
  uint64_t DataBlocks() const { return (virtual_size + block_size - 1) / block_size; }
  // A bitmap entry is counted only when payload entries follow it. At a ratio of 2048, 2048 blocks
  // need 2048 entries and 2049 blocks need 2050; BatIndex(2048) is then 2049, the last one.
  uint64_t BatEntries() const { return DataBlocks() + (DataBlocks() - 1) / ChunkRatio(); }
  // The block table index of payload block i: one sector-bitmap entry
  // follows every ChunkRatio payload entries.
  uint64_t BatIndex(uint64_t block) const { return block + block / ChunkRatio(); }
};

// Builds the whole region: the item table in the first 64 KiB, then the values packed from base
// on. The offsets in items and the stores at the end must agree, because ReadMetadata finds the
// values through the table.
std::vector<uint8_t> EncodeMetadata(const Geometry& g) {
  std::vector<uint8_t> b(kMetadataLength, 0);
  std::memcpy(b.data(), "metadata", 8);
  struct Item {
    Guid id;
    uint32_t offset;
    uint32_t length;
    uint32_t flags;
  };
  const uint32_t base = kMetadataTableSize;
  const Item items[] = {
      {kFileParameters, base, 8, kItemIsRequired},
      {kVirtualDiskSize, base + 8, 8, kItemIsVirtualDisk | kItemIsRequired},
      {kLogicalSector, base + 16, 4, kItemIsVirtualDisk | kItemIsRequired},
      {kPhysicalSector, base + 20, 4, kItemIsVirtualDisk | kItemIsRequired},
      {kVirtualDiskId, base + 24, 16, kItemIsVirtualDisk | kItemIsRequired},
  };
  le::Store16(b.data() + 10, static_cast<uint16_t>(std::size(items)));
  uint8_t* e = b.data() + 32;
  for (const Item& it : items) {
    std::memcpy(e, it.id.data(), 16);
    le::Store32(e + 16, it.offset);
    le::Store32(e + 20, it.length);
    le::Store32(e + 24, it.flags);
    e += 32;
  }
  le::Store32(b.data() + base, g.block_size);
  // Zero file parameter flags: the disk has no parent.
  le::Store32(b.data() + base + 4, 0);
  le::Store64(b.data() + base + 8, g.virtual_size);
  le::Store32(b.data() + base + 16, g.logical_sector);
  le::Store32(b.data() + base + 20, g.physical_sector);
  std::memcpy(b.data() + base + 24, g.disk_id.data(), 16);
  return b;
}

// An open image. The mutex guards the header state and the block table, while data is read and
// written outside it, so a long transfer does not hold up lookups by other threads.
class VhdxImage final : public DiskImage {
 public:
  VhdxImage(int fd, std::string name, bool writable, Header header, int current_header,
            Geometry geometry, uint64_t bat_offset, std::vector<uint64_t> bat, uint64_t file_end)
      : fd_(fd),
        name_(std::move(name)),
        writable_(writable),
        header_(header),
        current_header_(current_header),
        g_(geometry),
        bat_offset_(bat_offset),
        bat_(std::move(bat)),
        file_end_(file_end) {}
  // An error from this last Flush is lost. A caller that needs to know whether its writes were
  // kept must call Flush itself first.
  ~VhdxImage() override {
    (void)Flush();
    close(fd_);
  }

  uint64_t VirtualSize() const override { return g_.virtual_size; }

  Error ReadAt(std::span<uint8_t> buf, uint64_t offset) override {
    // Written as a subtraction because offset + buf.size() could wrap around. An empty read
    // exactly at the end is allowed.
    if (offset > g_.virtual_size || buf.size() > g_.virtual_size - offset) {
      return Errorf("vhdx {}: read of {} bytes at {} past the virtual size", name_, buf.size(),
                    offset);
    }
    while (!buf.empty()) {
      uint64_t block = offset / g_.block_size;
      uint64_t in_block = offset % g_.block_size;
      // At most the rest of the current block. With 2 MiB blocks, 4 MiB read at offset 3 MiB goes
      // as 1, 2 and 1 MiB, since neighbouring blocks may lie anywhere in the file.
      size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), g_.block_size - in_block));
      uint64_t at = BlockFileOffset(block);
      // 0 can stand for "no data" because Open refuses blocks placed below 1 MiB and BlockForWrite
      // puts new ones past the end of the file.
      if (at == 0) {
        std::memset(buf.data(), 0, n);
      } else if (Error err = PReadFull(fd_, buf.data(), n, at + in_block, name_)) {
        return err;
      }
      buf = buf.subspan(n);
      offset += n;
    }
    return {};
  }

  Error WriteAt(std::span<const uint8_t> data, uint64_t offset) override {
    if (!writable_) return Errorf("vhdx {}: opened read-only", name_);
    if (offset > g_.virtual_size || data.size() > g_.virtual_size - offset) {
      return Errorf("vhdx {}: write of {} bytes at {} past the virtual size", name_, data.size(),
                    offset);
    }
    // Comes after the checks, so a refused write leaves the file unchanged, and before any data,
    // so that the new write ids are on disk first. A write of zeros also gets here.
    if (Error err = MarkModified()) return err;
    while (!data.empty()) {
      uint64_t block = offset / g_.block_size;
      uint64_t in_block = offset % g_.block_size;
      size_t n = static_cast<size_t>(std::min<uint64_t>(data.size(), g_.block_size - in_block));
      Result<uint64_t> at = BlockForWrite(block, data.first(n));
      if (!at) return at.error();
      if (*at != 0) {
        // Runs without the lock. If it fails, the blocks handled before this one keep their new
        // data.
        if (Error err = PWriteFull(fd_, data.data(), n, *at + in_block, name_)) return err;
      }
      data = data.subspan(n);
      offset += n;
    }
    return {};
  }

  // Data first, then the block table entries that point at it. Invariant:
  // at every point the table on disk names only blocks whose data is
  // durable; a crash before "vhdx/table" leaves new blocks unnamed (they
  // read as zeros), a crash after it leaves them named and whole.
  Error Flush() override {
    // Held to the end, so no block can be allocated between copying the table and clearing the
    // dirty flag.
    std::lock_guard lock(mu_);
    if (!bat_dirty_) return {};
    if (int e = CrashPoint("vhdx/flush-data")) return ErrnoError(e, "flush", name_);
    // New blocks made the file longer. fdatasync also writes out the size, which is needed to read
    // them back.
    if (fdatasync(fd_) != 0) return ErrnoError(errno, "flush", name_);
    std::vector<uint8_t> table(bat_.size() * 8);
    // The table is rewritten whole, including the bitmap entries and unused states, as they were
    // loaded.
    for (size_t i = 0; i < bat_.size(); i++) le::Store64(table.data() + 8 * i, bat_[i]);
    if (int e = CrashPoint("vhdx/table")) return ErrnoError(e, "write block table", name_);
    if (Error err = PWriteFull(fd_, table.data(), table.size(), bat_offset_, name_)) return err;
    if (int e = CrashPoint("vhdx/flush-table")) return ErrnoError(e, "flush", name_);
    if (Error err = platform::Flush(fd_, name_)) return err;
    // Reached only when all steps succeeded. After a failure the flag stays set and the next Flush
    // starts over.
    bat_dirty_ = false;
    return {};
  }

 private:
  // The file offset of a payload block's data, or 0 when it reads as zeros.
  uint64_t BlockFileOffset(uint64_t block) {
    std::lock_guard lock(mu_);
    uint64_t e = bat_[g_.BatIndex(block)];
    // The states other than fully present read as zeros, even if their entry has an offset. For
    // 0x500006 the result is 5 MiB.
    return (e & kStateMask) == kBlockFullyPresent ? (e >> 20) * kMiB : 0;
  }

  // The file offset to write a block's part at, allocating the block at the
  // end of the file when it has none; 0 when the part is all zeros and the
  // block has no data, so nothing needs writing.
  Result<uint64_t> BlockForWrite(uint64_t block, std::span<const uint8_t> part) {
    std::lock_guard lock(mu_);
    // A reference, so that the assignment below updates the table itself. It stays valid because
    // bat_ is not resized after construction.
    uint64_t& e = bat_[g_.BatIndex(block)];
    // Checked before looking at the data: zeros must be written to a block that exists, or its old
    // contents would show through.
    if ((e & kStateMask) == kBlockFullyPresent) return (e >> 20) * kMiB;
    bool zero = true;
    for (uint8_t b : part) {
      if (b != 0) {
        zero = false;
        break;
      }
    }
    if (zero) return uint64_t{0};
    // An entry can only hold whole MiB. If the file ends at 4 MiB + 1 and blocks are 2 MiB, the
    // block goes to 5 MiB, the new end is 7 MiB and the entry is 0x500006.
    uint64_t at = RoundUp(file_end_, kMiB);
    // Extending fills with zeros, so the parts of the block that this write does not cover read as
    // zeros. It comes before the changes to the entry and file_end_, which a failure therefore
    // leaves as they were.
    if (ftruncate(fd_, static_cast<off_t>(at + g_.block_size)) != 0) {
      return Fail(ErrnoError(errno, "extend", name_));
    }
    file_end_ = at + g_.block_size;
    e = (at / kMiB) << 20 | kBlockFullyPresent;
    bat_dirty_ = true;
    return at;
  }

  // Before the first change since opening, the other header slot gets a
  // higher sequence number and new write ids, so readers can tell the file
  // was modified.
  Error MarkModified() {
    std::lock_guard lock(mu_);
    // One update per opening is enough; later writes stop here.
    if (modified_) return {};
    // Copies the current header, which keeps the log's place and its zero id.
    Header h = header_;
    h.sequence++;
    h.file_write = NewGuid();
    h.data_write = NewGuid();
    int slot = 1 - current_header_;
    std::vector<uint8_t> b = EncodeHeader(h);
    // The slot written is the older one, so a crash here leaves the current
    // header as it was.
    if (int e = CrashPoint("vhdx/header")) return ErrnoError(e, "write header", name_);
    if (Error err = PWriteFull(fd_, b.data(), b.size(), kHeaderOffsets[slot], name_)) return err;
    // Qualified because the plain name would find the member Flush, which locks mu_ again. The
    // fields below change only after this succeeds, so after a failure the next write tries the
    // same slot again.
    if (Error err = platform::Flush(fd_, name_)) return err;
    header_ = h;
    current_header_ = slot;
    modified_ = true;
    return {};
  }

  const int fd_;
  const std::string name_;
  const bool writable_;
  // Guards the members below that are not const; the const ones are read without it.
  std::mutex mu_;
  Header header_;
  int current_header_;
  bool modified_ = false;
  const Geometry g_;
  const uint64_t bat_offset_;
  // Indexed through BatIndex, not by block number, because sector bitmap entries sit between the
  // payload entries.
  std::vector<uint64_t> bat_;
  bool bat_dirty_ = false;
  // Where the next block may start, before rounding up. It begins as the file's size in Open,
  // which need not be a whole MiB.
  uint64_t file_end_;
};

struct ItemRef {
  uint32_t offset = 0;
  uint32_t length = 0;
  bool found = false;
};

// Expects a region that Open has checked against the file, since its length decides how much is
// allocated and read.
Result<Geometry> ReadMetadata(int fd, std::string_view name, const Region& region) {
  std::vector<uint8_t> b(region.length);
  if (Error err = PReadFull(fd, b.data(), b.size(), region.offset, name)) return Fail(err);
  if (region.length < kMetadataTableSize || std::memcmp(b.data(), "metadata", 8) != 0) {
    return Fail(Corrupt(name, "metadata table signature missing"));
  }
  uint16_t n = le::U16(b.data() + 10);
  if (n > kMaxTableEntries) return Fail(Corrupt(name, "metadata table too long"));
  struct Known {
    const Guid* id;
    uint32_t length;
    ItemRef ref;
  } known[] = {{&kFileParameters, 8, {}},
               {&kVirtualDiskSize, 8, {}},
               {&kLogicalSector, 4, {}},
               {&kPhysicalSector, 4, {}},
               {&kVirtualDiskId, 16, {}}};
  for (uint16_t i = 0; i < n; i++) {
    const uint8_t* e = b.data() + 32 + 32 * i;
    uint32_t off = le::U32(e + 16);
    uint32_t len = le::U32(e + 20);
    uint32_t flags = le::U32(e + 24);
    // Values must lie after the table and inside the region. Comparing len with what remains after
    // off avoids a 32-bit sum that could wrap around.
    if (len != 0 && (off < kMetadataTableSize || off > region.length || len > region.length - off)) {
      return Fail(Corrupt(name, "metadata item outside its region"));
    }
    bool matched = false;
    for (Known& k : known) {
      if (std::memcmp(e, k.id->data(), 16) != 0) continue;
      // The values are read below with fixed sizes, so a different length is refused. This also
      // catches a known item of length zero, which skips the bounds check above.
      if (len != k.length) return Fail(Corrupt(name, "metadata item of a wrong length"));
      k.ref = {off, len, true};
      matched = true;
    }
    if (!matched && (flags & kItemIsRequired) != 0) {
      return Fail(Unsupported(name, "unknown required metadata item"));
    }
  }
  for (const Known& k : known) {
    if (!k.ref.found) return Fail(Corrupt(name, "a required metadata item is missing"));
  }
  Geometry g;
  // The indices into known follow the order of its initializer; reordering it means changing them
  // too.
  const uint8_t* fp = b.data() + known[0].ref.offset;
  g.block_size = le::U32(fp);
  if ((le::U32(fp + 4) & kHasParent) != 0) {
    return Fail(Unsupported(name, "differencing disks are not supported"));
  }
  g.virtual_size = le::U64(b.data() + known[1].ref.offset);
  g.logical_sector = le::U32(b.data() + known[2].ref.offset);
  g.physical_sector = le::U32(b.data() + known[3].ref.offset);
  std::memcpy(g.disk_id.data(), b.data() + known[4].ref.offset, 16);
  // A power of two shares no bit with the number below it; 3 MiB fails because 0x300000 & 0x2FFFFF
  // is 0x200000. Together with the 256 MiB limit this keeps ChunkRatio exact and at least 16, so
  // BatIndex cannot divide by zero.
  bool pow2 = g.block_size != 0 && (g.block_size & (g.block_size - 1)) == 0;
  if (!pow2 || g.block_size < kMiB || g.block_size > 256 * kMiB) {
    return Fail(Corrupt(name, fmt::format("block size {} out of range", g.block_size)));
  }
  for (uint32_t s : {g.logical_sector, g.physical_sector}) {
    if (s != 512 && s != 4096) return Fail(Corrupt(name, fmt::format("sector size {}", s)));
  }
  // Refusing zero here is what lets BatEntries subtract one from the number of blocks.
  if (g.virtual_size == 0 || g.virtual_size > kVhdxMaxSize ||
      g.virtual_size % g.logical_sector != 0) {
    return Fail(Corrupt(name, fmt::format("virtual size {} out of range", g.virtual_size)));
  }
  return g;
}

}  // namespace

// Takes over fd: the errors go through fail, which closes it, and on success the image closes it.
Result<std::unique_ptr<DiskImage>> Open(int fd, const std::string& name, bool writable) {
  auto fail = [&](Error err) -> Result<std::unique_ptr<DiskImage>> {
    close(fd);
    return Fail(std::move(err));
  };
  struct stat st{};
  if (fstat(fd, &st) != 0) return fail(ErrnoError(errno, "stat", name));
  const uint64_t file_size = static_cast<uint64_t>(st.st_size);
  if (file_size < kMiB) return fail(Corrupt(name, "file shorter than its headers"));

  std::optional<Header> headers[2];
  for (int i = 0; i < 2; i++) {
    std::vector<uint8_t> b(kHeaderSize);
    if (Error err = PReadFull(fd, b.data(), b.size(), kHeaderOffsets[i], name)) return fail(err);
    headers[i] = DecodeHeader(b);
  }
  if (!headers[0] && !headers[1]) {
    return fail(Corrupt(name, "no valid header (signature or checksum mismatch)"));
  }
  // With both headers valid the comparison itself is the index: sequences 7 and 8 give 1, and
  // equal ones give 0.
  int current = !headers[0] ? 1 : !headers[1] ? 0 : headers[1]->sequence > headers[0]->sequence;
  const Header header = *headers[current];
  if (!IsZeroGuid(header.log.data())) {
    return fail(Unsupported(name, "the log holds changes to replay"));
  }

  std::optional<std::vector<Region>> regions;
  for (uint64_t at : kRegionOffsets) {
    std::vector<uint8_t> b(kRegionTableSize);
    if (Error err = PReadFull(fd, b.data(), b.size(), at, name)) return fail(err);
    // The second table is used only when the first does not decode. A read error ends Open at once
    // instead.
    if ((regions = DecodeRegionTable(b))) break;
  }
  if (!regions) return fail(Corrupt(name, "no valid region table"));

  struct Span {
    uint64_t offset, length;
    std::string what;
  };
  std::vector<Span> spans = {{header.log_offset, header.log_length, "log"}};
  // These point into *regions, which must not change while they are in use.
  const Region* bat = nullptr;
  const Region* metadata = nullptr;
  for (const Region& r : *regions) {
    if (r.id == kBatRegion) {
      bat = &r;
    } else if (r.id == kMetadataRegion) {
      metadata = &r;
    } else if (r.required) {
      return fail(Unsupported(name, "unknown required region"));
    }
    spans.push_back({r.offset, r.length, r.id == kBatRegion ? "block table" : "metadata"});
  }
  if (!bat || !metadata) return fail(Corrupt(name, "block table or metadata region missing"));
  for (size_t i = 0; i < spans.size(); i++) {
    const Span& s = spans[i];
    if (s.offset < kMiB) return fail(Corrupt(name, s.what + " region overlaps the headers"));
    if (s.offset % kMiB != 0 || s.length % kMiB != 0 || s.length == 0) {
      return fail(Corrupt(name, s.what + " region not aligned to 1 MiB"));
    }
    // The length is tested first so that the subtraction cannot wrap around.
    if (s.length > file_size || s.offset > file_size - s.length) {
      return fail(Corrupt(name, s.what + " region past the end of the file"));
    }
    for (size_t j = 0; j < i; j++) {
      // The ranges are half open, so a log at 1 to 2 MiB and metadata at 2 to 3 MiB may touch. The
      // sums cannot overflow, as both spans have passed the bounds check by now.
      if (s.offset < spans[j].offset + spans[j].length &&
          spans[j].offset < s.offset + s.length) {
        return fail(Corrupt(name, s.what + " region overlaps the " + spans[j].what));
      }
    }
  }

  Result<Geometry> g = ReadMetadata(fd, name, *metadata);
  if (!g) return fail(g.error());
  const uint64_t entries = g->BatEntries();
  if (entries * 8 > bat->length) return fail(Corrupt(name, "block table region too short"));
  std::vector<uint8_t> raw(entries * 8);
  if (Error err = PReadFull(fd, raw.data(), raw.size(), bat->offset, name)) return fail(err);
  std::vector<uint64_t> table(entries);
  for (uint64_t i = 0; i < entries; i++) table[i] = le::U64(raw.data() + 8 * i);
  uint64_t file_end = file_size;
  // Goes through payload blocks only; the sector bitmap entries in between are not looked at.
  for (uint64_t block = 0; block < g->DataBlocks(); block++) {
    uint64_t e = table[g->BatIndex(block)];
    switch (e & kStateMask) {
      case kBlockNotPresent:
      case kBlockUndefined:
      case kBlockZero:
      case kBlockUnmapped:
        break;
      case kBlockFullyPresent: {
        uint64_t at = (e >> 20) * kMiB;
        // The last block may be only partly inside the disk, and the file may end after the part
        // in use. On a 5 MiB disk with 2 MiB blocks, block 2 needs just 1 MiB.
        uint64_t used = std::min<uint64_t>(g->block_size, g->virtual_size - block * g->block_size);
        if (at < kMiB || at > file_size || used > file_size - at) {
          return fail(Corrupt(name, fmt::format("block {} lies past the end of the file", block)));
        }
        break;
      }
      case kBlockPartiallyPresent:
        return fail(Unsupported(name, "partially present blocks belong to differencing disks"));
      default:
        return fail(Corrupt(name, fmt::format("block {} has an invalid state", block)));
    }
  }
  return std::unique_ptr<DiskImage>(new VhdxImage(fd, name, writable, header, current, *g,
                                                  bat->offset, std::move(table), file_end));
}

Result<std::unique_ptr<DiskImage>> Create(const std::string& host_path, uint64_t virtual_size) {
  // Comes before the file is created, so a refused size leaves nothing behind.
  if (virtual_size == 0 || virtual_size > kVhdxMaxSize || virtual_size % kLogicalSectorSize != 0) {
    return Fail(Errorf("vhdx {}: virtual size {} out of range", host_path, virtual_size));
  }
  // O_EXCL makes this fail when the path exists, so the unlink in fail removes only a file that
  // this call created.
  int fd = open(host_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(ErrnoError(errno, "create", host_path));
  auto fail = [&](Error err) -> Result<std::unique_ptr<DiskImage>> {
    close(fd);
    unlink(host_path.c_str());
    return Fail(std::move(err));
  };

  Geometry g;
  g.virtual_size = virtual_size;
  g.block_size = kDefaultBlockSize;
  g.logical_sector = kLogicalSectorSize;
  g.physical_sector = kPhysicalSectorSize;
  g.disk_id = NewGuid();
  // Regions take whole MiB, and one MiB holds 131072 entries of 8 bytes.
  const uint64_t bat_length = RoundUp(g.BatEntries() * 8, kMiB);

  std::vector<uint8_t> ident(64 * kKiB, 0);
  std::memcpy(ident.data(), "vhdxfile", 8);
  std::string creator = Utf8ToUtf16LE("vellbrim");
  std::memcpy(ident.data() + 8, creator.data(), creator.size());

  Header h;
  h.file_write = NewGuid();
  h.data_write = NewGuid();
  h.log_length = kLogLength;
  h.log_offset = kLogOffset;
  std::vector<Region> regions = {{kBatRegion, kBatOffset, static_cast<uint32_t>(bat_length), true},
                                 {kMetadataRegion, kMetadataOffset, kMetadataLength, true}};
  std::vector<uint8_t> region_table = EncodeRegionTable(regions);
  std::vector<uint8_t> metadata = EncodeMetadata(g);

  struct Piece {
    uint64_t at;
    std::vector<uint8_t> bytes;
  };
  std::vector<Piece> pieces;
  pieces.push_back({0, std::move(ident)});
  for (int i = 0; i < 2; i++) {
    // The copies differ only in sequence number, 0 in slot 0 and 1 in slot 1. After the loop h is
    // the header in slot 1, as the image constructed below expects.
    h.sequence = static_cast<uint64_t>(i);
    pieces.push_back({kHeaderOffsets[i], EncodeHeader(h)});
    pieces.push_back({kRegionOffsets[i], region_table});
  }
  pieces.push_back({kMetadataOffset, std::move(metadata)});
  // The log and the block table are zeros: an empty log and no blocks.
  const uint64_t file_end = kBatOffset + bat_length;
  // Sets the full length first, so that whatever the pieces do not cover reads as zeros.
  if (ftruncate(fd, static_cast<off_t>(file_end)) != 0) {
    return fail(ErrnoError(errno, "extend", host_path));
  }
  for (const Piece& p : pieces) {
    if (Error err = PWriteFull(fd, p.bytes.data(), p.bytes.size(), p.at, host_path)) {
      return fail(err);
    }
  }
  if (Error err = platform::Flush(fd, host_path)) return fail(err);
  // The new header in slot 1 has the higher sequence number.
  std::vector<uint64_t> table(g.BatEntries(), 0);
  // The image starts out unmodified, so its first write puts sequence number 2 into slot 0.
  return std::unique_ptr<DiskImage>(new VhdxImage(fd, host_path, true, h, 1,
                                                  g, kBatOffset, std::move(table), file_end));
}

}  // namespace vellbrim::platform::vhdx
