#include "vdisk/image_writer.h"


#include <gtest/gtest.h>

#include "testing/support/data.h"
#include "testing/support/qemu_img.h"
#include "vdisk/recorder_test.h"

namespace vellbrim::vdisk {
namespace {

using testsupport::Bytes;
using testsupport::FileSize;

constexpr uint64_t kMiB = 1 << 20;

std::string ReadBack(Disk& d, uint64_t offset, size_t n) {
  std::string out(n, '\0');
  ReadAtResult r = d.ReadAt({reinterpret_cast<uint8_t*>(out.data()), n}, offset);
  EXPECT_FALSE(r.err) << r.err.Message();
  return out;
}

TEST(AllZero, FindsAnyNonZeroByte) {
  EXPECT_TRUE(allZero({}));
  for (size_t n : {1, 7, 8, 63, 64, 65, 200, 4096}) {
    std::vector<uint8_t> b(n, 0);
    EXPECT_TRUE(allZero(b)) << n;
    for (size_t at : {size_t{0}, n / 2, n - 1}) {
      b[at] = 0x80;
      EXPECT_FALSE(allZero(b)) << n << " at " << at;
      EXPECT_FALSE(allZero(std::span<const uint8_t>(b).subspan(at))) << "unaligned " << at;
      b[at] = 0;
    }
  }
}

TEST_F(VdiskTest, ImageWriterSkipsZerosAndPadsTheTail) {
  Result<AttachedDisk> c = CreateAttached("D:\\a.vhdx", 12 * kMiB);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  const uint64_t empty_size = FileSize(Host("a.vhdx"));
  ImageWriter w = NewImageWriter(*c->disk);

  // Zeros write nothing, allocate nothing and still advance.
  std::string zeros(4 * kMiB, '\0');
  EXPECT_EQ(w.Write(Bytes(zeros)).value(), 4 * kMiB);
  EXPECT_EQ(w.offset(), static_cast<int64_t>(4 * kMiB));
  EXPECT_EQ(FileSize(Host("a.vhdx")), empty_size);
  for (const std::string& call : api_->Calls()) EXPECT_NE(call, "WriteFile");

  std::string rest = testsupport::RandomBytes(4 * kMiB, 6);
  EXPECT_EQ(w.Write(Bytes(rest)).value(), rest.size());

  std::string tail = testsupport::RandomBytes(1000, 7);
  EXPECT_EQ(w.Write(Bytes(tail)).value(), 1000u);
  EXPECT_EQ(w.offset(), static_cast<int64_t>(8 * kMiB + 1000));
  EXPECT_EQ(w.Write({}).value(), 0u);
  Result<size_t> late = w.Write(Bytes(zeros).first(512));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().Message(), "vdisk: write after the padded last block");

  std::string got = ReadBack(*c->disk, 8 * kMiB, 1536);
  EXPECT_TRUE(got.substr(0, 1000) == tail);
  EXPECT_EQ(got.substr(1000), std::string(536, '\0'));
  EXPECT_TRUE(ReadBack(*c->disk, 4 * kMiB, rest.size()) == rest);
  EXPECT_FALSE(c->finish(true));

  // An all-zero short last buffer is skipped like any zero buffer and does
  // not end the image.
  Result<AttachedDisk> z = CreateAttached("D:\\z.vhdx", 12 * kMiB);
  ASSERT_TRUE(z.has_value()) << z.error().Message();
  ImageWriter zw = NewImageWriter(*z->disk);
  EXPECT_EQ(zw.Write(Bytes(std::string(1000, '\0'))).value(), 1000u);
  EXPECT_EQ(zw.Write(Bytes(zeros)).value(), zeros.size());
  EXPECT_EQ(zw.offset(), static_cast<int64_t>(4 * kMiB + 1000));
  EXPECT_FALSE(z->finish(false));
}

// The whole road a restore takes: an image streamed into a new dynamic
// VHDX, then read by another program.
TEST_F(VdiskTest, StreamedDiskIsAVhdxOtherSoftwareReads) {
  if (!testsupport::HaveQemuImg()) GTEST_SKIP() << testsupport::kNoQemuImg;
  const uint64_t size = 70 * kMiB;
  std::string source;
  for (int i = 0; i < 17; i++) {
    source += i % 3 == 1 ? std::string(4 * kMiB, '\0') : testsupport::Pattern(4 * kMiB, 10 + i);
  }
  source += testsupport::RandomBytes(size - source.size() - 300, 99);
  dir_.Write("source.raw", source + std::string(300, '\0'));
  {
    Result<AttachedDisk> c = CreateAttached("D:\\out.bin", size);
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    ImageWriter w = NewImageWriter(*c->disk);
    for (size_t at = 0; at < source.size(); at += 4 * kMiB) {
      std::string_view part = std::string_view(source).substr(at, 4 * kMiB);
      ASSERT_TRUE(w.Write(Bytes(std::string(part))).has_value());
    }
    ASSERT_FALSE(c->finish(true));
  }
  const std::string out = Host("out.bin");
  testsupport::QemuImgRun check = testsupport::QemuImg({"check", "-f", "vhdx", out});
  EXPECT_EQ(check.exit_code, 0) << check.out;
  EXPECT_NE(check.out.find("No errors were found"), std::string::npos) << check.out;
  testsupport::QemuImgRun info = testsupport::QemuImg({"info", "--output=json", out});
  EXPECT_NE(info.out.find("\"format\": \"vhdx\""), std::string::npos) << info.out;
  EXPECT_NE(info.out.find(fmt::format("\"virtual-size\": {},", size)), std::string::npos)
      << info.out;
  testsupport::QemuImgRun cmp =
      testsupport::QemuImg({"compare", "-f", "vhdx", "-F", "raw", out, Host("source.raw")});
  EXPECT_EQ(cmp.exit_code, 0) << cmp.out;
  EXPECT_NE(cmp.out.find("Images are identical"), std::string::npos) << cmp.out;
  testsupport::QemuImgRun conv =
      testsupport::QemuImg({"convert", "-f", "vhdx", "-O", "raw", out, Host("back.raw")});
  ASSERT_EQ(conv.exit_code, 0) << conv.out;
  EXPECT_TRUE(testsupport::ReadText(Host("back.raw")) == source + std::string(300, '\0'));
}

TEST_F(VdiskTest, OpensVhdxFilesMadeByOtherSoftware) {
  if (!testsupport::HaveQemuImg()) GTEST_SKIP() << testsupport::kNoQemuImg;
  std::string source = testsupport::RandomBytes(3 * kMiB, 8) + std::string(kMiB, '\0') +
                       testsupport::Pattern(4 * kMiB, 9);
  dir_.Write("source.raw", source);
  struct Case {
    std::vector<std::string> args;
    std::string name;
    std::string want;
  };
  const Case cases[] = {
      {{"create", "-f", "vhdx", Host("empty.vhdx"), "40M"}, "empty.vhdx",
       std::string(40 * kMiB, '\0')},
      {{"convert", "-f", "raw", "-O", "vhdx", Host("source.raw"), Host("dyn.vhdx")}, "dyn.vhdx",
       source},
      {{"convert", "-f", "raw", "-O", "vhdx", "-o", "subformat=fixed", Host("source.raw"),
        Host("fixed.vhdx")},
       "fixed.vhdx", source},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::QemuImgRun made = testsupport::QemuImg(c.args);
    ASSERT_EQ(made.exit_code, 0) << made.out;
    Result<std::unique_ptr<Disk>> d = Open("D:\\" + c.name, true);
    ASSERT_TRUE(d.has_value()) << d.error().Message();
    EXPECT_EQ((*d)->VirtualSize().value(), c.want.size());
    ASSERT_FALSE((*d)->Attach());
    EXPECT_TRUE(ReadBack(**d, 0, c.want.size()) == c.want);
  }
}

}  // namespace
}  // namespace vellbrim::vdisk
