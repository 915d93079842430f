/*
 * Checks VHD support through OpenDiskImage, using files that qemu-img converts from a generated
 * raw disk. One test compares reads and an in-place write with the raw bytes. The others damage a
 * dynamic disk and look at the error that comes back. To alter a structure they read it, change
 * bytes, reseal its checksum and patch it back, so that the refusal comes from the changed field
 * and not from the checksum. Each test works in its own TempDir and is skipped without qemu-img.
 */
#include "platform/vhd.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/disk_image.h"
#include "testing/support/data.h"
#include "testing/support/qemu_img.h"
#include "testing/support/temp_dir.h"

namespace vellbrim::platform {
namespace {

using testsupport::TempDir;

constexpr size_t kMiB = 1 << 20;

// 7 MiB: data, a hole of two whole 2 MiB blocks, data ending mid-block.
std::string RawSource(const TempDir& dir) {
  // The string is 6 MiB at this point. The replace below starts 512 bytes before its end and grows
  // it to 7 MiB. Zeros run from 1 MiB + 4096 to 6 MiB - 512, so with 2 MiB blocks, block 1 is all
  // zeros and block 2 has data only in its last sector.
  std::string raw = testsupport::RandomBytes(kMiB + 4096, 1) + std::string(5 * kMiB - 4096, '\0');
  raw.replace(6 * kMiB - 512, kMiB + 512, testsupport::RandomBytes(kMiB + 512, 2));
  std::ofstream(dir / "source.raw", std::ios::binary) << raw;
  return raw;
}

void Patch(const std::string& path, uint64_t at, const std::vector<uint8_t>& bytes) {
  int fd = open(path.c_str(), O_RDWR);
  // A failed ASSERT returns from this helper only; the calling test carries on.
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

std::vector<uint8_t> ReadAt(const std::string& path, uint64_t at, size_t n) {
  std::vector<uint8_t> b(n);
  int fd = open(path.c_str(), O_RDONLY);
  // EXPECT is used because ASSERT needs a function returning void.
  EXPECT_EQ(pread(fd, b.data(), n, static_cast<off_t>(at)), static_cast<ssize_t>(n));
  close(fd);
  return b;
}

// Stores the ones' complement byte sum, big-endian, in the 4 bytes at at.
void Seal(std::vector<uint8_t>& b, size_t at) {
  // The field is zeroed first because the sum covers the whole buffer. Bytes adding up to 0x1234
  // give 0xFFFFEDCB, stored as FF FF ED CB.
  std::fill(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + 4), 0);
  uint32_t sum = 0;
  for (uint8_t c : b) sum += c;
  sum = ~sum;
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(sum >> (24 - 8 * i));
}

// Sets the footer's disk type at both ends of a dynamic disk.
void SetDiskType(const std::string& path, uint64_t size, uint8_t type) {
  for (uint64_t at : {uint64_t{0}, size - 512}) {
    std::vector<uint8_t> f = ReadAt(path, at, 512);
    // The type is a big-endian 32-bit field at 60, so its low byte is at 63; the checksum follows
    // at 64.
    f[63] = type;
    Seal(f, 64);
    Patch(path, at, f);
  }
}

// The source as a dynamic VHD made by qemu-img.
std::string MakeDynamic(const TempDir& dir) {
  RawSource(dir);
  const std::string path = dir / "d.vhd";
  auto made = testsupport::QemuImg(
      {"convert", "-f", "raw", "-O", "vpc", "-o", "subformat=dynamic,force_size=on", dir / "source.raw", path});
  EXPECT_EQ(made.exit_code, 0) << made.out;
  return path;
}

TEST(Vhd, FixedAndDynamicReadAsTheirRawSource) {
  if (!testsupport::HaveQemuImg()) GTEST_SKIP() << testsupport::kNoQemuImg;
  TempDir dir;
  const std::string raw = RawSource(dir);
  for (const char* sub : {"fixed", "dynamic"}) {
    SCOPED_TRACE(sub);
    const std::string path = dir / (std::string(sub) + ".vhd");
    auto made = testsupport::QemuImg({"convert", "-f", "raw", "-O", "vpc", "-o",
                                      std::string("subformat=") + sub + ",force_size=on", dir / "source.raw", path});
    ASSERT_EQ(made.exit_code, 0) << made.out;
    // qemu-img confirms the converted file first, so a later mismatch points at the reader under
    // test.
    ASSERT_EQ(testsupport::QemuImg({"compare", "-f", "raw", "-F", "vpc", dir / "source.raw", path}).exit_code, 0);
    Result<std::unique_ptr<DiskImage>> img = OpenDiskImage(path, false);
    ASSERT_TRUE(img) << img.error().Message();
    ASSERT_EQ((*img)->VirtualSize(), raw.size());
    // Reads across blocks, holes and the bitmap's runs.
    std::string got(raw.size(), 'x');
    for (size_t at = 0; at < raw.size();) {
      // A step of 1.5 MiB + 512 bytes does not line up with 2 MiB blocks: the second read runs
      // from 1573376 to 3146752 and crosses the boundary at 2097152.
      size_t n = std::min<size_t>(3 * kMiB / 2 + 512, raw.size() - at);
      ASSERT_FALSE((*img)->ReadAt({reinterpret_cast<uint8_t*>(got.data() + at), n}, at));
      at += n;
    }
    EXPECT_TRUE(got == raw);
  }
  // A fixed disk is written in place, within its size; a dynamic one is
  // opened for reading only.
  Result<std::unique_ptr<DiskImage>> fixed = OpenDiskImage(dir / "fixed.vhd", true);
  ASSERT_TRUE(fixed) << fixed.error().Message();
  std::string data = testsupport::RandomBytes(4096, 3);
  EXPECT_FALSE((*fixed)->WriteAt(testsupport::Bytes(data), 2 * kMiB));
  // 4096 bytes at 512 before the end would overrun by 3584. Had any of them been written, the
  // comparison with want.raw below would show it.
  EXPECT_TRUE((*fixed)->WriteAt(testsupport::Bytes(data), raw.size() - 512));
  EXPECT_FALSE((*fixed)->Flush());
  fixed->reset();
  std::string want = raw;
  want.replace(2 * kMiB, data.size(), data);
  std::ofstream(dir / "want.raw", std::ios::binary) << want;
  EXPECT_EQ(testsupport::QemuImg({"compare", "-f", "raw", "-F", "vpc", dir / "want.raw", dir / "fixed.vhd"}).exit_code, 0);
  Result<std::unique_ptr<DiskImage>> dynamic = OpenDiskImage(dir / "dynamic.vhd", true);
  ASSERT_FALSE(dynamic);
  EXPECT_TRUE(Is(dynamic.error(), ErrImageUnsupported)) << dynamic.error().Message();
}

TEST(Vhd, DifferencingAndDamageAreRefused) {
  if (!testsupport::HaveQemuImg()) GTEST_SKIP() << testsupport::kNoQemuImg;
  TempDir dir;
  const std::string path = MakeDynamic(dir);
  const uint64_t size = std::filesystem::file_size(path);
  // Gives the error from opening the file, or an empty Error, which tests as false, when it opens.
  auto refusal = [&] {
    Result<std::unique_ptr<DiskImage>> img = OpenDiskImage(path, false);
    return img ? Error() : img.error();
  };
  // Type 4 is a differencing disk and 3 a dynamic one. Going back to 3 shows that the type alone
  // caused the refusal.
  SetDiskType(path, size, 4);
  Error diff = refusal();
  EXPECT_TRUE(Is(diff, ErrImageUnsupported)) << diff.Message();
  EXPECT_EQ(diff.Message(), "vhd " + path + ": differencing disks are not supported");
  SetDiskType(path, size, 3);
  ASSERT_FALSE(refusal());

  // The footer at the end damaged: the copy at the start is read.
  Patch(path, size - 1, {0xAA});
  EXPECT_FALSE(refusal());
  // Both damaged: a checksum mismatch.
  Patch(path, 511, {0xAA});
  // Byte 511 is the last of the footer copy at the start. The end footer is still damaged from the
  // step above, so neither copy is left to fall back on.
  EXPECT_TRUE(Is(refusal(), ErrImageCorrupt)) << refusal().Message();
}

TEST(Vhd, TableClaimsAreCheckedAgainstTheFile) {
  if (!testsupport::HaveQemuImg()) GTEST_SKIP() << testsupport::kNoQemuImg;
  TempDir dir;
  const std::string path = MakeDynamic(dir);
  // The dynamic header at 512 claims 2^32-1 table entries, resealed.
  std::vector<uint8_t> h = ReadAt(path, 512, 1024);
  std::fill(h.begin() + 28, h.begin() + 32, 0xFF);
  // Without a new checksum the header would be refused for the mismatch before its entry count
  // mattered. At 4 bytes an entry, the claimed table would take almost 16 GiB.
  Seal(h, 36);
  Patch(path, 512, h);
  Result<std::unique_ptr<DiskImage>> img = OpenDiskImage(path, false);
  ASSERT_FALSE(img);
  EXPECT_TRUE(Is(img.error(), ErrImageCorrupt)) << img.error().Message();
  // The count in the message shows which check refused the file.
  EXPECT_NE(img.error().Message().find("4294967295 entries"), std::string::npos) << img.error().Message();
}

}  // namespace
}  // namespace vellbrim::platform
