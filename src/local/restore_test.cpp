/*
 * Restores generations of a small two-generation store into files and memory, and checks the
 * bytes, the counts and the errors that come back. The exported VHD is read back by a Python
 * script and, where it is installed, by qemu-img, so the footer is not judged by the code that
 * wrote it. The footer tests at the end need no store: they call WriteVHDFooter and NewFooterID
 * directly with sizes, times and ids at their limits.
 */
#include "local/restore.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/context.h"
#include "local/disk_fixture_test.h"
#include "platform/process.h"
#include "testing/support/qemu_img.h"

namespace vellbrim::local {
namespace {

// An in-memory destination.
class MemWriter : public writeSeeker {
 public:
  // Writes at pos and grows bytes only when the data reaches past the end, as a file does. With
  // fail_write set it fails before anything changes.
  IoResult Write(std::span<const uint8_t> data) override {
    if (fail_write) return {0, Error::New("disk full")};
    if (bytes.size() < pos + data.size()) bytes.resize(pos + data.size());
    std::memcpy(bytes.data() + pos, data.data(), data.size());
    pos += data.size();
    ++writes;
    return {data.size(), {}};
  }
  // Seeking 0 from SEEK_END puts pos at bytes.size(), so the next Write appends.
  Result<int64_t> Seek(int64_t offset, int origin) override {
    pos = static_cast<size_t>(offset + (origin == SEEK_END ? bytes.size() : 0));
    return static_cast<int64_t>(pos);
  }
  std::string bytes;
  size_t pos = 0;
  int writes = 0;
  bool fail_write = false;
};

// A host file as the export writes it.
class FileWriter : public writeSeeker {
 public:
  explicit FileWriter(const std::string& path)
      : fd_(::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644)) {}
  ~FileWriter() override { ::close(fd_); }
  IoResult Write(std::span<const uint8_t> data) override {
    ssize_t n = ::write(fd_, data.data(), data.size());
    // A partial write is reported as a failure, because byteWriter promises all of the data or an
    // error.
    if (n != static_cast<ssize_t>(data.size())) return {0, Error::New("short write")};
    return {data.size(), {}};
  }
  Result<int64_t> Seek(int64_t offset, int origin) override {
    return static_cast<int64_t>(::lseek(fd_, offset, origin));
  }

 private:
  int fd_;
};

// Reads n bytes, highest first. The cast to uint8_t keeps a char of 0x80 or more from being
// sign-extended into the upper bits of v.
uint64_t BE(const std::string& b, size_t off, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | static_cast<uint8_t>(b[off + i]);
  return v;
}

const Clock::time_point k2026 = Clock::time_point(std::chrono::seconds(1767225600));  // 2026-01-01
// Byte 6 already has the high nibble 4 and byte 8 the top bits 10, so NewFooterID returns this id
// unchanged and the expected footer can spell it out.
constexpr std::array<uint8_t, 16> kID = {1, 2, 3, 4, 5, 6, 0x47, 8, 0x9a, 10, 11, 12, 13, 14, 15, 16};

class RestoreTest : public StoreFixture {
 protected:
  // Generation 1: 10 MiB with block 1 zero; 2: grown to 20 MiB, blocks 0 and
  // 1 changed, block 3 zero.
  void Build() {
    // The empty first entry makes the index equal the generation number.
    gens = {"", ImageWithZeroBlock(10 * kMiB, 7)};
    std::string g2 = gens[1] + testsupport::RandomBytes(10 * kMiB, 8);
    // Starts inside block 0 and ends 5100 bytes into block 1, so one fill changes both, and block
    // 1 stops being a zero block.
    std::fill_n(g2.begin() + 100, BlockSize + 5000, 'q');
    std::fill_n(g2.begin() + 3 * BlockSize, BlockSize, '\0');
    gens.push_back(g2);
    Disk d = Create();
    Commit(d, gens[1]);
    Commit(d, gens[2]);
  }
  // Opens the store afresh from its files, so a test sees what was committed or altered on disk
  // and not the state of the Disk that wrote it.
  Disk Open() {
    Result<Disk> d = OpenDisk(target, dir);
    EXPECT_TRUE(d) << d.error().Message();
    return std::move(*d);
  }
  std::vector<std::string> gens;
};

TEST_F(RestoreTest, ExportsAnyGenerationAsAFixedVHD) {
  Build();
  // The newest generation is read and compared with the map; generation 1 has to be rebuilt and
  // has no map to compare with.
  for (uint64_t g : {2u, 1u}) {
    SCOPED_TRACE(g);
    const std::string out = fx.Host(fmt::format("out{}.vhd", g));
    const std::string raw = fx.Host(fmt::format("gen{}.raw", g));
    ASSERT_FALSE(WriteFileAtomic(raw, gens[g], 0644));
    Disk d = Open();
    RestoreStats stats;
    {
      // The inner scope closes the file before it is read back below.
      FileWriter w(out);
      ASSERT_FALSE(d.RestoreTo(w, g, stats));
      ASSERT_FALSE(WriteVHDFooter(w, static_cast<uint64_t>(stats.Bytes), NewFooterID(kID), k2026));
    }
    const int blocks = g == 2 ? 5 : 3;
    // With 4 MiB blocks, 20 MiB make 5 blocks and 10 MiB make 3, the last one 2 MiB long. All 5
    // are verified for generation 2, none for generation 1.
    EXPECT_EQ(stats, (RestoreStats{.Generation = g,
                                   .Blocks = blocks,
                                   .Bytes = static_cast<int64_t>(gens[g].size()),
                                   .Verified = g == 2 ? blocks : 0,
                                   .Checked = g == 2}));
    Result<std::string> file = ReadFile(out);
    ASSERT_TRUE(file);
    ASSERT_EQ(file->size(), gens[g].size() + vhdFooterSize);
    EXPECT_TRUE(file->compare(0, gens[g].size(), gens[g]) == 0);
    EXPECT_EQ(file->substr(gens[g].size(), 8), "conectix");

    // The footer's fields and checksum, read back by a checker written apart.
    platform::ProcessOptions py;
    py.program = "python3";
    // Unpacks the first 85 bytes of the footer as big-endian fields and recomputes the checksum
    // with its own four bytes set to zero.
    py.args = {"-c", R"(
import struct, sys
b = open(sys.argv[1], 'rb').read()[-512:]
f = struct.unpack('>8sIIQI4sI4sQQHBBII16sB', b[:85])
z = b[:64] + b'\0\0\0\0' + b[68:]
print(f[0] == b'conectix', f[1], hex(f[2]), hex(f[3]), f[4], f[5], hex(f[6]), f[7], f[8], f[9],
      f[10], f[11], f[12], f[13], f[14] == ((~sum(z)) & 0xffffffff), f[15].hex(), f[16])
)",
               out};
    Result<platform::ProcessResult> r = platform::RunProcess(Context::Background(), py);
    ASSERT_TRUE(r) << r.error().Message();
    const uint64_t size = gens[g].size();
    // The time stamp is 1767225600 - 946684800 = 820540800. The cylinder count is 1 for 10 MiB and
    // 2 for 20 MiB.
    EXPECT_EQ(r->out, fmt::format("True 2 0x10000 0xffffffffffffffff 820540800 b'vlbk' 0x10000 "
                                  "b'Wi2k' {0} {0} {1} 255 63 2 True 01020304050647089a0a0b0c0d0e0f10 0\n",
                                  size, size / 8225280 == 0 ? 1 : size / 8225280))
        << r->err;

    if (!testsupport::HaveQemuImg()) {
      GTEST_LOG_(INFO) << testsupport::kNoQemuImg;
      continue;
    }
    testsupport::QemuImgRun info = testsupport::QemuImg({"info", "-f", "vpc", out});
    EXPECT_EQ(info.exit_code, 0) << info.out;
    // The option makes qemu take the size from the footer's current-size field. The geometry would
    // give 2 cylinders, 16450560 bytes, for the 20 MiB image.
    info = testsupport::QemuImg(
        {"info", "--output=json", "--image-opts",
         "driver=vpc,force_size_calc=current_size,file.filename=" + out});
    EXPECT_NE(info.out.find(fmt::format("\"virtual-size\": {}", size)), std::string::npos)
        << info.out;
    testsupport::QemuImgRun cmp = testsupport::QemuImg(
        {"compare", "--image-opts", "driver=vpc,force_size_calc=current_size,file.filename=" + out,
         "driver=raw,file.filename=" + raw});
    EXPECT_EQ(cmp.exit_code, 0) << cmp.out;
    EXPECT_NE(cmp.out.find("Images are identical."), std::string::npos) << cmp.out;

    // A footer whose checksum is off is refused.
    std::string broken = *file;
    // Offset 67 is the lowest byte of the checksum, so the fields stay valid and only the sum is
    // wrong.
    broken[broken.size() - vhdFooterSize + 67] ^= 1;
    ASSERT_FALSE(WriteFileAtomic(out, broken, 0644));
    info = testsupport::QemuImg({"info", "-f", "vpc", out});
    EXPECT_NE(info.exit_code, 0) << info.out;
  }
}

TEST_F(RestoreTest, ChangedBlockIsWrittenAndFailsAtTheEnd) {
  Build();
  std::string img = Read("current.img");
  // Byte 3 of block 1, which generation 2 reads straight from current.img, so the first mismatch
  // has to be block 1.
  img[BlockSize + 3] ^= 0x55;
  ASSERT_FALSE(WriteFileAtomic(Host("current.img"), img, 0644));
  Disk d = Open();
  MemWriter w;
  RestoreStats stats;
  Error e = d.RestoreTo(w, 2, stats);
  EXPECT_EQ(e.Message(),
            "local: 1 block(s) do not match the map, first at 1: the store is not restorable");
  // The altered byte reaches the output as it is: the error tells the caller to discard an image
  // that is complete in length.
  EXPECT_TRUE(w.bytes == img);
  EXPECT_EQ(stats, (RestoreStats{.Generation = 2,
                                 .Blocks = 5,
                                 .Bytes = 20 * kMiB,
                                 .Verified = 5,
                                 .Mismatches = 1,
                                 .FirstMismatch = 1,
                                 .Checked = true}));
}

TEST_F(RestoreTest, FailuresCarryTheCountsReached) {
  Build();
  Disk d = Open();
  std::vector<uint64_t> removed;
  // Keeping one generation behind 2 makes 1 the oldest that can be restored, so 0 is refused and 1
  // still works below.
  ASSERT_FALSE(d.Prune(1, removed));
  MemWriter w;
  RestoreStats stats;
  Error e = d.RestoreTo(w, 0, stats);
  EXPECT_EQ(e.Message(), "local: generation 0 was pruned; the oldest restorable is 1");
  EXPECT_EQ(stats, RestoreStats{.Generation = 0});
  e = d.RestoreTo(w, 3, stats);
  EXPECT_EQ(e.Message(), "local: generation 3 is newer than 2");

  // The block is counted only after its write succeeds, so failing on the first one leaves Blocks
  // at 0.
  w.fail_write = true;
  e = d.RestoreTo(w, 1, stats);
  EXPECT_EQ(e.Message(), "disk full");
  EXPECT_EQ(stats.Blocks, 0);

  // At 9 MiB blocks 0 and 1 are still whole, while block 2, from 8 to 12 MiB, has lost its end.
  // Two blocks are written before the read fails, and ErrCorrupt is still recognised through the
  // added prefix.
  std::filesystem::resize_file(Host("current.img"), 9 * kMiB);
  w.fail_write = false;
  e = d.RestoreTo(w, 2, stats);
  EXPECT_TRUE(Is(e, ErrCorrupt)) << e.Message();
  EXPECT_TRUE(e.Message().starts_with("local: read block 2: ")) << e.Message();
  EXPECT_EQ(stats.Blocks, 2);
}

TEST(VHDFooterTest, RefusesSizesBeforeWriting) {
  for (const auto& [size, want] : std::vector<std::pair<uint64_t, std::string>>{
           {0, "local: cannot build a VHD for an empty image"},
           {10 * kMiB + 512, "local: image size 10486272 is not a whole number of MiB"}}) {
    MemWriter w;
    EXPECT_EQ(WriteVHDFooter(w, size, kID, k2026).Message(), want);
    EXPECT_EQ(w.writes, 0);
  }
}

TEST(VHDFooterTest, GeometryAndTime) {
  const Clock::time_point y2000 = Clock::time_point(std::chrono::seconds(946684800));
  struct Case {
    uint64_t size;
    Clock::time_point time;
    uint64_t cylinders;
    uint64_t stamp;
  };
  // Exactly 65536 cylinders, one more than the 16-bit field can hold.
  const uint64_t big = uint64_t{8225280} * 65536;
  // The cases cover one cylinder, the upper clamp, a stamp that wraps past 32 bits, a time before
  // 2000, and 1999 ms, which rounds down to 1 second.
  for (const Case& c : std::vector<Case>{
           {10 * kMiB, y2000 + std::chrono::seconds(1000), 1, 1000},
           {big, y2000 + std::chrono::seconds((int64_t{1} << 32) + 5), 65535, 5},
           {big + 16 * kMiB, y2000 - std::chrono::seconds(1), 65535, 0xFFFFFFFF},
           {16 * kMiB, y2000 + std::chrono::milliseconds(1999), 2, 1},
       }) {
    MemWriter w;
    // The position is left in the middle on purpose: a footer written without seeking would start
    // at byte 2 and give 514 bytes, not 517.
    w.bytes = "image";
    w.pos = 2;
    ASSERT_FALSE(WriteVHDFooter(w, c.size, kID, c.time));
    ASSERT_EQ(w.bytes.size(), 5 + vhdFooterSize);  // appended at the end
    const std::string f = w.bytes.substr(5);
    EXPECT_EQ(BE(f, 56, 2), c.cylinders) << c.size;
    EXPECT_EQ(BE(f, 24, 4), c.stamp) << c.size;
    EXPECT_EQ(BE(f, 48, 8), c.size);
  }
}

TEST(VHDFooterTest, IdsAreVersion4) {
  std::array<uint8_t, 16> a{}, b{};
  b.fill(0xFF);
  // All zeros show that the fixed bits get set, all ones that the others get cleared, and kID that
  // a valid id passes through.
  for (const auto& seed : {a, b, kID}) {
    std::array<uint8_t, 16> id = NewFooterID(seed);
    EXPECT_EQ(id[6] >> 4, 4);
    EXPECT_EQ(id[8] >> 6, 2);
    EXPECT_EQ(id[6] & 0x0F, seed[6] & 0x0F);
    EXPECT_EQ(id[8] & 0x3F, seed[8] & 0x3F);
    for (size_t i : {0, 5, 7, 9, 15}) EXPECT_EQ(id[i], seed[i]);
  }
  EXPECT_NE(NewFooterID(a), NewFooterID(b));
}

}  // namespace
}  // namespace vellbrim::local
