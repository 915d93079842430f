/*
 * Exercises VHDX creation, opening, block allocation and recovery after a killed writer through
 * the DiskImage interface, and reads raw bytes of the file where the layout itself is under test.
 * MakeDisk supplies a disk whose fixed write order decides where its blocks land; the damage cases
 * alter that file with Patch and expect OpenDiskImage to refuse it or to fall back. Reseal follows
 * a Patch when the damage has to get past a checksum to reach a later check. The last case shows
 * that raw files go through the same OpenDiskImage call.
 */
#include "platform/vhdx.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/little_endian.h"
#include "core/hash.h"
#include "platform/disk_image.h"
#include "testing/support/crash.h"
#include "testing/support/data.h"
#include "testing/support/qemu_img.h"
#include "testing/support/temp_dir.h"

namespace vellbrim::platform {
namespace {

using testsupport::Bytes;
using testsupport::FileSize;
using testsupport::TempDir;

constexpr uint64_t kMiB = 1 << 20;
// Must match the block size CreateVhdx uses, since the tests pick table entries by offset: 2 *
// kBlock is the start of entry 2. A 100 MiB disk needs four entries, the last one partly used.
constexpr uint64_t kBlock = 32 * kMiB;

void Patch(const std::string& path, uint64_t at, const std::vector<uint8_t>& bytes) {
  int fd = open(path.c_str(), O_RDWR);
  // ASSERT_ returns from this function only, so a caller carries on after a failed patch. It
  // compiles only in functions returning void, which is why ReadBytes uses EXPECT_ instead.
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)),
            static_cast<ssize_t>(bytes.size()));
  close(fd);
}

std::vector<uint8_t> ReadBytes(const std::string& path, uint64_t at, size_t n) {
  std::vector<uint8_t> b(n);
  int fd = open(path.c_str(), O_RDONLY);
  EXPECT_EQ(pread(fd, b.data(), n, static_cast<off_t>(at)), static_cast<ssize_t>(n));
  close(fd);
  return b;
}

// Recomputes the CRC-32C at byte 4 of a structure of n bytes at `at`.
void Reseal(const std::string& path, uint64_t at, size_t n) {
  std::vector<uint8_t> b = ReadBytes(path, at, n);
  // The checksum is computed with its own field zeroed, so the old value must be cleared before
  // Crc32C runs over the structure.
  le::Store32(b.data() + 4, 0);
  le::Store32(b.data() + 4, Crc32C(std::span<const uint8_t>(b)));
  Patch(path, at, b);
}

// A new VHDX of 100 MiB with data in its second and first blocks, written
// in that order, and a zero write to its third.
std::string MakeDisk(const TempDir& dir) {
  std::string path = dir / "d.vhdx";
  Result<std::unique_ptr<DiskImage>> img = CreateVhdx(path, 100 * kMiB);
  EXPECT_TRUE(img.has_value()) << img.error().Message();
  std::string a = testsupport::RandomBytes(4096, 1), b = testsupport::RandomBytes(4096, 2);
  // An Error tests true when it holds a failure, so EXPECT_FALSE means the write worked. Offset 32
  // MiB + 512 falls in block 1, which is therefore allocated before block 0.
  EXPECT_FALSE((*img)->WriteAt(Bytes(a), kBlock + 512));
  EXPECT_FALSE((*img)->WriteAt(Bytes(b), 0));
  EXPECT_FALSE((*img)->WriteAt(Bytes(std::string(kMiB, '\0')), 2 * kBlock));
  EXPECT_FALSE((*img)->Flush());
  return path;
}

TEST(Vhdx, BlocksAllocatedInFirstWriteOrderAndZerosNever) {
  TempDir dir;
  std::string path = MakeDisk(dir);
  // The block table at 3 MiB: entry 1 (written first) lies before entry 0;
  // the zero-written third block has none.
  std::vector<uint8_t> bat = ReadBytes(path, 3 * kMiB, 24);
  uint64_t e0 = le::U64(bat.data()), e1 = le::U64(bat.data() + 8), e2 = le::U64(bat.data() + 16);
  // The low three bits of an entry are the block's state, 6 meaning fully present; the bits from
  // 20 up are its file offset in MiB.
  EXPECT_EQ(e0 & 7, 6u);
  EXPECT_EQ(e1 & 7, 6u);
  EXPECT_EQ(e2, 0u);
  EXPECT_LT(e1 >> 20, e0 >> 20);
  // Block 0 was allocated last, so the file ends where it ends: with an offset of 36 MiB the size
  // would be 68 MiB. Space taken for the zero-written block would break this equality.
  EXPECT_EQ(FileSize(path), (e0 >> 20) * kMiB + kBlock);

  Result<std::unique_ptr<DiskImage>> img = OpenDiskImage(path, false);
  ASSERT_TRUE(img.has_value()) << img.error().Message();
  EXPECT_EQ((*img)->VirtualSize(), 100 * kMiB);
  // One read crosses from block 0 into block 1, whose places in the file are in the opposite
  // order. The extra 8192 bytes cover block 1's data at 512 to 4607 and the zeros around it.
  std::vector<uint8_t> got(kBlock + 8192);
  ASSERT_FALSE((*img)->ReadAt(got, 0));
  std::string want(got.size(), '\0');
  want.replace(0, 4096, testsupport::RandomBytes(4096, 2));
  want.replace(kBlock + 512, 4096, testsupport::RandomBytes(4096, 1));
  EXPECT_TRUE(std::string(got.begin(), got.end()) == want);
}

TEST(Vhdx, DamagedFilesAreRefused) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> damage;
    const char* message;
  };
  const Case cases[] = {
      {"bad header checksums",
       [](const std::string& p) {
         // Byte 8 is covered by the checksum at bytes 4 to 7. Without a Reseal, both header copies
         // fail their check.
         for (uint64_t at : {64 * 1024, 128 * 1024}) Patch(p, at + 8, {0xFF});
       },
       "no valid header"},
      {"block table entry past the end of the file",
       [](const std::string& p) {
         std::vector<uint8_t> e(8);
         // A present block at 4096 MiB, far beyond the end of this file. The block table carries
         // no checksum, so no Reseal is needed.
         le::Store64(e.data(), (uint64_t{4096} << 20) | 6);
         Patch(p, 3 * kMiB, e);
       },
       "block 0 lies past the end of the file"},
      {"region table overlapping the headers",
       [](const std::string& p) {
         for (uint64_t at : {192 * 1024, 256 * 1024}) {
           std::vector<uint8_t> off(8);
           // The offset follows the table's 16-byte header and the entry's 16-byte id. Both copies
           // are changed and resealed, so their checksums hold and the overlap check is what
           // refuses the file.
           le::Store64(off.data(), 0);  // the first region's offset
           Patch(p, at + 16 + 16, off);
           Reseal(p, at, 64 * 1024);
         }
       },
       "overlaps the headers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = MakeDisk(dir);
    c.damage(path);
    Result<std::unique_ptr<DiskImage>> img = OpenDiskImage(path, false);
    ASSERT_FALSE(img.has_value());
    EXPECT_TRUE(Is(img.error(), ErrImageCorrupt));
    // The message is compared too, because each case yields the same error kind and could
    // otherwise pass on a different check.
    EXPECT_NE(img.error().Message().find(c.message), std::string::npos) << img.error().Message();
  }
}

TEST(Vhdx, OneDamagedHeaderFallsBackToTheOther) {
  TempDir dir;
  std::string path = MakeDisk(dir);
  // Only the header at 128 KiB is damaged; the one at 64 KiB stays valid.
  Patch(path, 128 * 1024 + 8, {0xFF});
  EXPECT_TRUE(OpenDiskImage(path, false).has_value());
}

TEST(Vhdx, CheckedByQemuImg) {
  if (!testsupport::HaveQemuImg()) GTEST_SKIP() << testsupport::kNoQemuImg;
  TempDir dir;
  std::string path = MakeDisk(dir);
  testsupport::QemuImgRun check = testsupport::QemuImg({"check", "-f", "vhdx", path});
  EXPECT_EQ(check.exit_code, 0) << check.out;
  EXPECT_NE(check.out.find("No errors were found"), std::string::npos) << check.out;
}

TEST(Vhdx, KilledWriterLeavesAConsistentFile) {
  const std::string old_data = testsupport::RandomBytes(8192, 20);
  const std::string new_data = testsupport::RandomBytes(8192, 21);
  for (const char* point : {"vhdx/header", "vhdx/flush-data", "vhdx/table", "vhdx/flush-table"}) {
    SCOPED_TRACE(point);
    TempDir dir;
    std::string path = dir / "d.vhdx";
    {
      // The inner scope destroys this image before the crashing writer opens the file.
      Result<std::unique_ptr<DiskImage>> img = CreateVhdx(path, 100 * kMiB);
      ASSERT_TRUE(img.has_value());
      ASSERT_FALSE((*img)->WriteAt(Bytes(old_data), 0));
      ASSERT_FALSE((*img)->Flush());
    }
    ASSERT_FALSE(testsupport::CrashAt(point, [&]() -> Error {
      Result<std::unique_ptr<DiskImage>> img = OpenDiskImage(path, true);
      if (!img) return img.error();
      if (Error err = (*img)->WriteAt(Bytes(new_data), 0)) return err;
      // Block 2 was unallocated, so this write needs a new table entry, while the write at 0 goes
      // to a block that already exists.
      if (Error err = (*img)->WriteAt(Bytes(new_data), 2 * kBlock)) return err;
      return (*img)->Flush();
    }));
    Result<std::unique_ptr<DiskImage>> img = OpenDiskImage(path, false);
    ASSERT_TRUE(img.has_value()) << img.error().Message();
    std::vector<uint8_t> first(8192), third(8192);
    ASSERT_FALSE((*img)->ReadAt(first, 0));
    ASSERT_FALSE((*img)->ReadAt(third, 2 * kBlock));
    std::string a(first.begin(), first.end()), c(third.begin(), third.end());
    EXPECT_TRUE(a == old_data || a == new_data);
    // The new block is named only with its data.
    EXPECT_TRUE(c == std::string(8192, '\0') || c == new_data);
    if (testsupport::HaveQemuImg()) {
      testsupport::QemuImgRun check = testsupport::QemuImg({"check", "-f", "vhdx", path});
      EXPECT_EQ(check.exit_code, 0) << check.out;
    }
  }
}

TEST(Vhdx, RawFilesAreTheirOwnImage) {
  TempDir dir;
  std::string path = dir.Write("raw.img", std::string(8192, 'x'));
  Result<std::unique_ptr<DiskImage>> img = OpenDiskImage(path, true);
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ((*img)->VirtualSize(), 8192u);
  // The write would end at 8448, 256 bytes past the end. It must fail as a whole and must not grow
  // the file.
  EXPECT_TRUE((*img)->WriteAt(Bytes(std::string(512, 'y')), 8192 - 256));
  EXPECT_EQ(FileSize(path), 8192u);
}

}  // namespace
}  // namespace vellbrim::platform
