/*
 * Parses VHD disk images and serves reads from dynamic ones. Read checks the footer and, for a
 * dynamic disk, follows it to the header and the block table, returning a Layout only when these
 * agree with each other and with the file size. OpenDynamic turns that Layout into a DiskImage,
 * whose ReadAt splits a request first by block and then by runs of sectors with equal bitmap bits.
 * ReadAt does not check its table index, so it relies on Read having made sure that the entries
 * cover the disk.
 */
#include "platform/vhd.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>


namespace vellbrim::platform::vhd {
namespace {

constexpr char kFooterCookie[] = "conectix";
constexpr char kHeaderCookie[] = "cxsparse";
constexpr size_t kHeaderSize = 1024;
constexpr uint64_t kSector = 512;
constexpr uint32_t kTypeFixed = 2;
constexpr uint32_t kTypeDynamic = 3;
constexpr uint32_t kTypeDifferencing = 4;
constexpr uint32_t kUnallocated = 0xFFFFFFFF;
// Block sizes of 512 bytes up to 256 MiB; every tool writes 2 MiB.
constexpr uint32_t kMaxBlockSize = 256u << 20;

// All numbers in the format are big-endian.
uint64_t Be(const uint8_t* p, int width) {
  // The bytes 00 20 00 00 give 0x00200000, a block size of 2 MiB.
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = v << 8 | p[i];
  return v;
}
uint32_t Be32(const uint8_t* p) { return static_cast<uint32_t>(Be(p, 4)); }
uint64_t Be64(const uint8_t* p) { return Be(p, 8); }

Error Corrupt(std::string_view name, std::string what) {
  return Error::WithCause(fmt::format("vhd {}: {}", name, what), ErrImageCorrupt);
}
Error Unsupported(std::string_view name, std::string what) {
  return Error::WithCause(fmt::format("vhd {}: {}", name, what), ErrImageUnsupported);
}

// The ones' complement of the byte sum with the checksum field (at at)
// taken as zero.
uint32_t Checksum(std::span<const uint8_t> b, size_t at) {
  // The field is skipped because it holds the result itself: at byte 64 in the footer, 36 in the
  // header.
  uint32_t sum = 0;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i < at || i >= at + 4) sum += b[i];
  }
  return ~sum;
}

Error PReadFull(int fd, uint8_t* p, size_t n, uint64_t off, std::string_view name) {
  return ReadImageBytes(fd, p, n, off, "vhd", name);
}

// A dynamic disk: blocks placed by the allocation table, each a sector
// bitmap and the block's data; a block without an entry, and a sector whose
// bit is clear, read as zeros.
class Dynamic final : public DiskImage {
 public:
  Dynamic(int fd, std::string name, uint64_t size, uint32_t block, std::vector<uint32_t> table)
      : fd_(fd),
        name_(std::move(name)),
        size_(size),
        block_(block),
        bitmap_((block / kSector + 8 * kSector - 1) / (8 * kSector) * kSector),
        table_(std::move(table)) {}

  // The image owns the descriptor and closes it here.
  ~Dynamic() override { ::close(fd_); }
  uint64_t VirtualSize() const override { return size_; }

  Error ReadAt(std::span<uint8_t> buf, uint64_t offset) override {
    // Written as a subtraction because offset + buf.size() could wrap around.
    if (offset > size_ || buf.size() > size_ - offset) {
      return Errorf("read {}: {} bytes at {} past the end", name_, buf.size(), offset);
    }
    // Kept outside the loop so that its memory is reused from block to block.
    std::vector<uint8_t> bits;
    while (!buf.empty()) {
      const uint64_t index = offset / block_;
      const uint64_t within = offset % block_;
      // Stops at the block's end. With 2 MiB blocks, 1000 bytes at 2097000 become 152 from block 0
      // and 848 from the start of block 1.
      const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), block_ - within));
      std::span<uint8_t> part = buf.first(n);
      if (table_[index] == kUnallocated) {
        std::memset(part.data(), 0, n);
      } else if (Error err = ReadBlock(table_[index], within, part, bits)) {
        return err;
      }
      buf = buf.subspan(n);
      offset += n;
    }
    return {};
  }

  Error WriteAt(std::span<const uint8_t>, uint64_t) override {
    return Unsupported(name_, "dynamic disks are opened for reading only");
  }
  // Nothing to write out, since WriteAt refuses all data.
  Error Flush() override { return {}; }

 private:
  // Reads part from within the block whose bitmap starts at sector, a run
  // of sectors with one bit value at a time.
  Error ReadBlock(uint32_t sector, uint64_t within, std::span<uint8_t> part, std::vector<uint8_t>& bits) {
    // Widened before multiplying, as sector 0x800000 already lies at 4 GiB.
    const uint64_t at = uint64_t{sector} * kSector;
    bits.resize(static_cast<size_t>(bitmap_));
    if (Error err = PReadFull(fd_, bits.data(), bits.size(), at, name_)) return err;
    // The highest bit of a byte stands for its first sector, so sector 9 is bit 6 of byte 1.
    auto present = [&](uint64_t s) { return (bits[s / 8] >> (7 - s % 8) & 1) != 0; };
    size_t done = 0;
    while (done < part.size()) {
      const uint64_t pos = within + done;
      const uint64_t s = pos / kSector;
      const bool here = present(s);
      // The first step ends at a sector boundary even when pos is inside a sector. For 1000 bytes
      // at 100 with sectors 0 and 1 present and 2 clear, end grows from 512 to 1024, giving runs
      // of 924 and 76 bytes.
      uint64_t end = (s + 1) * kSector;
      while (end < within + part.size() && present(end / kSector) == here) end += kSector;
      const size_t n = static_cast<size_t>(std::min<uint64_t>(end, within + part.size()) - pos);
      if (here) {
        // The block's data starts right after its bitmap.
        if (Error err = PReadFull(fd_, part.data() + done, n, at + bitmap_ + pos, name_)) return err;
      } else {
        std::memset(part.data() + done, 0, n);
      }
      done += n;
    }
    return {};
  }

  const int fd_;
  const std::string name_;
  const uint64_t size_;
  const uint64_t block_;
  // Bytes of bitmap before each block's data: one bit per sector, rounded up to whole sectors. A 2
  // MiB block has 4096 sectors and so 512 bytes; a 256 MiB block needs 65536.
  const uint64_t bitmap_;
  const std::vector<uint32_t> table_;
};

}  // namespace

bool IsFooter(std::span<const uint8_t> b) {
  return b.size() >= kFooterSize && std::memcmp(b.data(), kFooterCookie, 8) == 0;
}

// Leaves fd open on success and failure alike, and reads from it only for a dynamic disk.
Result<Layout> Read(int fd, const std::string& name, std::span<const uint8_t> footer, uint64_t file_size) {
  if (!IsFooter(footer)) return Fail(Corrupt(name, "no footer"));
  // The checksum covers exactly the footer, so surplus bytes have to go first.
  footer = footer.first(kFooterSize);
  if (Be32(footer.data() + 64) != Checksum(footer, 64)) return Fail(Corrupt(name, "footer checksum mismatch"));
  const uint32_t type = Be32(footer.data() + 60);
  const uint64_t size = Be64(footer.data() + 48);
  if (type == kTypeDifferencing) return Fail(Unsupported(name, "differencing disks are not supported"));
  if (type == kTypeFixed) {
    // The first test keeps the subtraction from wrapping on a file shorter than a footer.
    if (file_size < kFooterSize || size > file_size - kFooterSize) {
      return Fail(Corrupt(name, fmt::format("a fixed disk of {} bytes in a file of {}", size, file_size)));
    }
    Layout out;
    out.size = size;
    return out;
  }
  if (type != kTypeDynamic) return Fail(Unsupported(name, fmt::format("disk type {}", type)));

  const uint64_t header_at = Be64(footer.data() + 16);
  if (header_at > file_size || file_size - header_at < kHeaderSize) {
    return Fail(Corrupt(name, fmt::format("dynamic disk header at {} past the file's end", header_at)));
  }
  std::vector<uint8_t> header(kHeaderSize);
  if (Error err = PReadFull(fd, header.data(), header.size(), header_at, name)) return Fail(err);
  if (std::memcmp(header.data(), kHeaderCookie, 8) != 0) return Fail(Corrupt(name, "no dynamic disk header"));
  if (Be32(header.data() + 36) != Checksum(header, 36)) return Fail(Corrupt(name, "header checksum mismatch"));
  const uint64_t table_at = Be64(header.data() + 16);
  const uint64_t entries = Be32(header.data() + 28);
  const uint32_t block = Be32(header.data() + 32);
  // A power of two has no bit in common with the number below it: 0x200000 passes, 0x300000 leaves
  // 0x200000.
  if (block < kSector || block > kMaxBlockSize || (block & (block - 1)) != 0) {
    return Fail(Corrupt(name, fmt::format("block size {}", block)));
  }
  // The table lies inside the file, so it is never larger than the file;
  // and it covers the whole disk.
  if (table_at > file_size || (file_size - table_at) / 4 < entries) {
    return Fail(Corrupt(name, fmt::format("a table of {} entries at {} past the file's end", entries, table_at)));
  }
  // The product cannot overflow: entries is below 2^32 and block at most 2^28. Ten entries of 2
  // MiB allow a disk of up to 20 MiB.
  if (size > entries * block) {
    return Fail(Corrupt(name, fmt::format("{} blocks of {} bytes hold less than {} bytes", entries, block, size)));
  }
  std::vector<uint8_t> raw(static_cast<size_t>(entries) * 4);
  if (Error err = PReadFull(fd, raw.data(), raw.size(), table_at, name)) return Fail(err);
  Layout out;
  out.size = size;
  out.dynamic = true;
  out.block = block;
  out.table.resize(static_cast<size_t>(entries));
  for (size_t i = 0; i < out.table.size(); ++i) out.table[i] = Be32(raw.data() + 4 * i);
  return out;
}

// Takes over fd in both cases: a refusal closes it, otherwise the image does so when destroyed.
Result<std::unique_ptr<DiskImage>> OpenDynamic(int fd, const std::string& name, Layout layout, bool writable) {
  if (writable) {
    ::close(fd);
    return Fail(Unsupported(name, "dynamic disks are opened for reading only"));
  }
  return std::unique_ptr<DiskImage>(new Dynamic(fd, name, layout.size, layout.block, std::move(layout.table)));
}

}  // namespace vellbrim::platform::vhd
