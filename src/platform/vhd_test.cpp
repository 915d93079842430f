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
  std::string raw = testsupport::RandomBytes(kMiB + 4096, 1) + std::string(5 * kMiB - 4096, '\0');
  raw.replace(6 * kMiB - 512, kMiB + 512, testsupport::RandomBytes(kMiB + 512, 2));
  std::ofstream(dir / "source.raw", std::ios::binary) << raw;
  return raw;
}

void Patch(const std::string& path, uint64_t at, const std::vector<uint8_t>& bytes) {
  int fd = open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

// Sets the footer's disk type (at both ends of a dynamic disk) and seals it
// again with its checksum.
void SetDiskType(const std::string& path, uint64_t size, uint8_t type) {
  for (uint64_t at : {uint64_t{0}, size - 512}) {
    std::vector<uint8_t> f(512);
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_EQ(pread(fd, f.data(), 512, static_cast<off_t>(at)), 512);
    close(fd);
    f[63] = type;
    uint32_t sum = 0;
    for (size_t i = 0; i < 512; ++i) sum += (i < 64 || i >= 68) ? f[i] : 0;
    sum = ~sum;
    for (int i = 0; i < 4; ++i) f[64 + i] = static_cast<uint8_t>(sum >> (24 - 8 * i));
    Patch(path, at, f);
  }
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
    ASSERT_EQ(testsupport::QemuImg({"compare", "-f", "raw", "-F", "vpc", dir / "source.raw", path}).exit_code, 0);
    Result<std::unique_ptr<DiskImage>> img = OpenDiskImage(path, false);
    ASSERT_TRUE(img) << img.error().Message();
    ASSERT_EQ((*img)->VirtualSize(), raw.size());
    // Reads across blocks, holes and the bitmap's runs.
    std::string got(raw.size(), 'x');
    for (size_t at = 0; at < raw.size();) {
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
  RawSource(dir);
  const std::string path = dir / "d.vhd";
  ASSERT_EQ(testsupport::QemuImg({"convert", "-f", "raw", "-O", "vpc", "-o", "subformat=dynamic,force_size=on",
                                  dir / "source.raw", path})
                .exit_code,
            0);
  const uint64_t size = std::filesystem::file_size(path);
  auto refusal = [&] {
    Result<std::unique_ptr<DiskImage>> img = OpenDiskImage(path, false);
    return img ? Error() : img.error();
  };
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
  EXPECT_TRUE(Is(refusal(), ErrImageCorrupt)) << refusal().Message();
}

TEST(Vhd, TableClaimsAreCheckedAgainstTheFile) {
  if (!testsupport::HaveQemuImg()) GTEST_SKIP() << testsupport::kNoQemuImg;
  TempDir dir;
  RawSource(dir);
  const std::string path = dir / "d.vhd";
  ASSERT_EQ(testsupport::QemuImg({"convert", "-f", "raw", "-O", "vpc", "-o", "subformat=dynamic,force_size=on",
                                  dir / "source.raw", path})
                .exit_code,
            0);
  // The dynamic header at 512 claims 2^32-1 table entries, resealed.
  std::vector<uint8_t> h(1024);
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_EQ(pread(fd, h.data(), 1024, 512), 1024);
  close(fd);
  std::fill(h.begin() + 28, h.begin() + 32, 0xFF);
  uint32_t sum = 0;
  for (size_t i = 0; i < 1024; ++i) sum += (i < 36 || i >= 40) ? h[i] : 0;
  sum = ~sum;
  for (int i = 0; i < 4; ++i) h[36 + i] = static_cast<uint8_t>(sum >> (24 - 8 * i));
  Patch(path, 512, h);
  Result<std::unique_ptr<DiskImage>> img = OpenDiskImage(path, false);
  ASSERT_FALSE(img);
  EXPECT_TRUE(Is(img.error(), ErrImageCorrupt)) << img.error().Message();
  EXPECT_NE(img.error().Message().find("4294967295 entries"), std::string::npos) << img.error().Message();
}

}  // namespace
}  // namespace vellbrim::platform
