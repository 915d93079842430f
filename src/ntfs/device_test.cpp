/*
 * Runs the device reader on ordinary files in a temporary folder, with the operations table
 * wrapped or replaced where a test must see the reads or force an answer. ScopedOps puts the table
 * back after each change. A scoped volume map makes a temporary folder act as drive E:, which lets
 * OpenDevice find an image file and DeviceForPath name the working folder in Windows form.
 */
#include "ntfs/device.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/syserror.h"
#include "ntfs/errors.h"
#include "platform/volumes.h"
#include "testing/support/temp_dir.h"

namespace vellbrim::ntfs {
namespace {

using testsupport::TempDir;

// Copies the table when built and restores it when destroyed, so it must be declared before the
// first change. An ASSERT that leaves the test early still restores it.
class ScopedOps {
 public:
  ScopedOps() : saved_(deviceOps()) {}
  ~ScopedOps() { deviceOps() = saved_; }

 private:
  DeviceOps saved_;
};

TEST(DeviceReader, AlignedUnitsAndScratchEnds) {
  TempDir dir;
  std::string data(3000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  dir.Write("dev", data);
  ScopedOps keep;
  std::vector<std::pair<int64_t, size_t>> reads;
  // A copy taken before the replacement; calling through the table from the new function would
  // call itself without end.
  auto real = deviceOps().read;
  deviceOps().read = [&](int fd, std::span<uint8_t> b, int64_t off) {
    reads.emplace_back(off, b.size());
    return real(fd, b, off);
  };
  auto dev = OpenDevice(dir / "dev");
  ASSERT_TRUE(dev) << dev.error().Message();
  EXPECT_EQ((*dev)->align(), 512);  // a file answers no geometry

  std::vector<uint8_t> p(50);
  ReadAtResult r = (*dev)->ReadAt(p, 100);
  ASSERT_FALSE(r.err);
  // Fifty bytes at 100 cost one read of the whole unit from 0 to 512.
  EXPECT_EQ(reads, (std::vector<std::pair<int64_t, size_t>>{{0, 512}}));
  EXPECT_EQ(std::string(p.begin(), p.end()), data.substr(100, 50));

  struct Case {
    uint64_t off;
    size_t len;
    size_t want;
  };
  // Offset, length and bytes expected from a file of 3000: aligned, unaligned at both ends,
  // running past the end, starting at the end, and all but the first byte.
  for (Case c : {Case{0, 1024, 1024}, Case{500, 1100, 1100}, Case{2900, 200, 100}, Case{3000, 10, 0},
                 Case{1, 2999, 2999}}) {
    std::vector<uint8_t> b(c.len);
    r = (*dev)->ReadAt(b, c.off);
    EXPECT_EQ(r.n, c.want) << c.off;
    // An error comes exactly when the read is short, and the bytes before the end are still
    // delivered.
    EXPECT_EQ(!r.err, c.want == c.len) << c.off;
    if (c.want < c.len) {
      EXPECT_TRUE(r.err.SameAs(ErrEndOfData));
    }
    EXPECT_EQ(std::string(b.begin(), b.begin() + static_cast<long>(r.n)), data.substr(c.off, r.n)) << c.off;
  }
  reads.clear();
  std::vector<uint8_t> whole(1024);
  ASSERT_FALSE((*dev)->ReadAt(whole, 512).err);
  EXPECT_EQ(reads, (std::vector<std::pair<int64_t, size_t>>{{512, 1024}}));  // straight into p
}

TEST(OpenDevice, ErrorsAndGeometry) {
  {
    // The inner block ends the forced denial, so the next open uses the real operation again.
    ScopedOps keep;
    deviceOps().open = [](std::string_view) -> Result<int> { return Fail(Error::Of(SysError{EACCES})); };
    auto denied = OpenDevice("\\\\.\\E:");
    ASSERT_FALSE(denied);
    EXPECT_TRUE(Is(denied.error(), ErrAccessDenied));
    EXPECT_TRUE(denied.error().Message().starts_with(
        "ntfs: opening a volume needs administrator or SYSTEM rights: \\\\.\\E:: "));
  }
  ScopedOps keep;
  auto missing = OpenDevice("\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy3");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  EXPECT_TRUE(missing.error().Message().starts_with("open \\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy3: "));

  TempDir dir;
  dir.Write("img", std::string(4096, 'x'));
  platform::VolumeMap m;
  // Drive E: stands for the temporary folder, and its device is the image file.
  ASSERT_FALSE(m.Put(platform::Volume{.volume = "E:", .path = dir.path(), .filesystem = "NTFS", .serial = 1,
                                      .device = dir / "img"}));
  platform::ScopedVolumeMap scoped(m);
  // The image is an ordinary file and gives no sector size, so the answer is forced to see it
  // taken as the alignment.
  deviceOps().geometry = [](int) -> Result<diskGeometry> { return diskGeometry{.BytesPerSector = 4096}; };
  auto dev = OpenDevice("\\\\.\\E:");
  ASSERT_TRUE(dev) << dev.error().Message();
  EXPECT_EQ((*dev)->align(), 4096);
  EXPECT_FALSE(OpenDevice("\\\\.\\F:"));
}

TEST(DeviceForPath, Table) {
  TempDir dir;
  platform::VolumeMap m;
  ASSERT_FALSE(m.Put(platform::Volume{.volume = "E:", .path = dir.path(), .filesystem = "NTFS", .serial = 1}));
  platform::ScopedVolumeMap scoped(m);
  ::mkdir((dir / "Shared").c_str(), 0755);
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  // The working folder is now E:\Shared in Windows form, the base for the relative cases below. It
  // belongs to the whole process, so it is set back afterwards.
  ASSERT_EQ(::chdir((dir / "Shared").c_str()), 0);
  struct Case {
    const char* dir;
    const char* device;
    const char* rel;
  };
  // The drive letter keeps the case it was given in, separators at the end go, and the rest comes
  // back with forward slashes. "\top" starts at the root of the working folder's drive, not in
  // Shared.
  for (Case c : {Case{"E:\\", "\\\\.\\E:", ""}, Case{"E:\\Shared Files\\", "\\\\.\\E:", "Shared Files"},
                 Case{"e:/a/b//", "\\\\.\\e:", "a/b"}, Case{"sub\\x", "\\\\.\\E:", "Shared/sub/x"},
                 Case{".", "\\\\.\\E:", "Shared"}, Case{"\\top", "\\\\.\\E:", "top"}}) {
    auto got = DeviceForPath(c.dir);
    ASSERT_TRUE(got) << c.dir << got.error().Message();
    EXPECT_EQ(got->device, c.device) << c.dir;
    EXPECT_EQ(got->relative, c.rel) << c.dir;
  }
  ASSERT_EQ(::chdir(old), 0);
  // A network share and a volume named by its GUID have no drive letter to build a device name
  // from.
  for (const char* bad : {"\\\\srv\\share\\x", "\\\\?\\Volume{0d5c1e2a-8f3b-4c6d-9e7f-11223344556A}\\"}) {
    auto got = DeviceForPath(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(Is(got.error(), errNotDevicePath));
    EXPECT_EQ(got.error().Message(), std::string("ntfs: not a local volume path: ") + bad);
  }
}

}  // namespace
}  // namespace vellbrim::ntfs
