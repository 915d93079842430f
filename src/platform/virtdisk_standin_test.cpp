#include "platform/virtdisk_standin.h"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "core/little_endian.h"
#include "platform/disk_image.h"
#include "testing/support/data.h"
#include "testing/support/qemu_img.h"
#include "platform/volumes.h"
#include "platform/winerror.h"
#include "testing/support/temp_dir.h"

namespace vellbrim::platform {
namespace {

constexpr uint8_t kMicrosoft[16] = {0xEC, 0x4A, 0x98, 0xEC, 0xF9, 0xA0, 0xE9, 0x47,
                                    0x90, 0x1F, 0x71, 0x41, 0x5A, 0x66, 0x34, 0x5B};

// Lays out 20 bytes: the device number first, then the 16-byte vendor id, left zero when microsoft
// is false. Creating a disk needs device 3 with the vendor id, while the opens in these tests
// succeed with device 0 and no vendor.
std::vector<uint8_t> StorageType(uint32_t device, bool microsoft) {
  std::vector<uint8_t> b(20, 0);
  le::Store32(b.data(), device);
  if (microsoft) std::copy(std::begin(kMicrosoft), std::end(kMicrosoft), b.begin() + 4);
  return b;
}

// The version sits at byte 0 and the disk size at byte 24. A test may ask for a block of the wrong
// length; the size is stored only when all eight of its bytes fit, hence the check for 32.
std::vector<uint8_t> CreateParams(uint64_t size, uint32_t version = 2, size_t length = 128) {
  std::vector<uint8_t> b(length, 0);
  le::Store32(b.data(), version);
  if (length >= 32) le::Store64(b.data() + 24, size);
  return b;
}

// The read-only flag is at byte 8, so length must be at least 12. The word at byte 4 stays zero
// here; OneWriterPerDiskFile sets it to 1 for an info-only open.
std::vector<uint8_t> OpenParams(bool read_only, uint32_t version = 2, size_t length = 28) {
  std::vector<uint8_t> b(length, 0);
  le::Store32(b.data(), version);
  le::Store32(b.data() + 8, read_only ? 1 : 0);
  return b;
}

std::vector<uint8_t> AttachParams(uint32_t version = 1) {
  std::vector<uint8_t> b(8, 0);
  le::Store32(b.data(), version);
  return b;
}

class StandInTest : public ::testing::Test {
 protected:
  StandInTest() : volumes_(Map(dir_.path())) {}
  // Static because it runs while volumes_ is still being initialised. Put gives back an error, so
  // a false result means the entry was accepted.
  static VolumeMap Map(const std::string& root) {
    VolumeMap m;
    EXPECT_FALSE(m.Put({"D:", root, "NTFS", 1}));
    return m;
  }
  uint32_t Create(std::u16string_view path, const std::vector<uint8_t>& type,
                  const std::vector<uint8_t>& params, Handle* h) {
    return api_.CreateVirtualDisk(type, path, 0, {}, 0, 0, params, {}, h);
  }

  // The order counts: volumes_ is built from the path of dir_, and destruction runs backwards, so
  // api_ goes before the map and the directory its disks depend on.
  testsupport::TempDir dir_;
  ScopedVolumeMap volumes_;
  StandInVirtDisk api_;
};

TEST_F(StandInTest, LayoutMistakesAnswerInvalidParameter) {
  Handle h = 0;
  const auto vhdx = StorageType(3, true);
  struct Case {
    const char* name;
    std::vector<uint8_t> type;
    std::vector<uint8_t> params;
    uint32_t want;
  };
  // The size above 64 TiB is still a multiple of 512, so only the limit can refuse it; 1000 is one
  // sector and 488 bytes over. The 16-byte storage type is 4 bytes short.
  const Case cases[] = {
      {"storage type too short", std::vector<uint8_t>(16, 0), CreateParams(1 << 20), 87},
      {"VHD storage type", StorageType(2, true), CreateParams(1 << 20), 87},
      {"no vendor", StorageType(3, false), CreateParams(1 << 20), 87},
      {"version 1", vhdx, CreateParams(1 << 20, 1), 87},
      {"short parameters", vhdx, CreateParams(1 << 20, 2, 120), 87},
      {"size 0", vhdx, CreateParams(0), 87},
      {"size above 64 TiB", vhdx, CreateParams((uint64_t{64} << 40) + 512), 87},
      {"size off the sector", vhdx, CreateParams(1000), 87},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Create(u"D:\\a.vhdx", c.type, c.params, &h), c.want);
    // A refused call must leave no file behind, or the next case and the good creation below would
    // meet an existing one.
    EXPECT_NE(access((dir_ / "a.vhdx").c_str(), F_OK), 0);
  }
  ASSERT_EQ(Create(u"D:\\a.vhdx", vhdx, CreateParams(1 << 20), &h), 0u);
  // A separate handle, since the calls further down still need the open disk in h.
  Handle again = 0;
  EXPECT_EQ(Create(u"D:\\a.vhdx", vhdx, CreateParams(1 << 20), &again), kErrorFileExists);
  EXPECT_EQ(Create(u"Q:\\a.vhdx", vhdx, CreateParams(1 << 20), &again), kErrorPathNotFound);

  // First a wrong version with good flags, then a good version with flags 0. The other tests
  // attach with flags 2 or 3.
  EXPECT_EQ(api_.AttachVirtualDisk(h, {}, 2, 0, AttachParams(2), {}), 87u);
  EXPECT_EQ(api_.AttachVirtualDisk(h, {}, 0, 0, AttachParams(), {}), 87u);
  std::vector<uint8_t> info(64, 0);
  le::Store32(info.data(), 2);
  uint32_t size = 64;
  EXPECT_EQ(api_.GetVirtualDiskInformation(h, &size, info, nullptr), 87u);
  // Version 1 is accepted, but the claimed 128 bytes exceed the 64-byte buffer.
  size = 128;
  le::Store32(info.data(), 1);
  EXPECT_EQ(api_.GetVirtualDiskInformation(h, &size, info, nullptr), 87u);
  // Room for ten ranges of 24 bytes while count claims eleven, so relying on count alone would
  // write past the buffer.
  std::vector<uint8_t> ranges(24 * 10);
  uint32_t count = 11;
  uint64_t processed = 0;
  EXPECT_EQ(api_.QueryChangesVirtualDisk(h, u"x", 0, 512, 0, ranges, &count, &processed), 87u);
  // Closed before the open calls below, because a sharing violation could otherwise take the place
  // of the 87 they look for.
  EXPECT_EQ(api_.CloseHandle(h), 0u);

  EXPECT_EQ(api_.OpenVirtualDisk(StorageType(0, false), u"D:\\a.vhdx", 0, 0, OpenParams(true, 1),
                                 &h),
            87u);
  EXPECT_EQ(api_.OpenVirtualDisk(StorageType(0, false), u"D:\\a.vhdx", 0, 0,
                                 OpenParams(true, 2, 24), &h),
            87u);
}

TEST_F(StandInTest, DevicesKeepToTheirAttachment) {
  Handle h = 0;
  ASSERT_EQ(Create(u"D:\\a.vhdx", StorageType(3, true), CreateParams(1 << 20), &h), 0u);
  ASSERT_EQ(api_.CloseHandle(h), 0u);
  ASSERT_EQ(api_.OpenVirtualDisk(StorageType(0, false), u"D:\\a.vhdx", 0, 0, OpenParams(true), &h),
            0u);
  // The disk was opened read-only, so attaching must ask for read-only too: flags 2 lacks bit 1
  // and is denied, while 3 has both.
  EXPECT_EQ(api_.AttachVirtualDisk(h, {}, 2, 0, AttachParams(), {}), kErrorAccessDenied);
  ASSERT_EQ(api_.AttachVirtualDisk(h, {}, 3, 0, AttachParams(), {}), 0u);
  std::array<char16_t, 512> path{};
  // Counted in bytes, not characters: 512 UTF-16 units are 1024 bytes.
  uint32_t bytes = 1024;
  ASSERT_EQ(api_.GetVirtualDiskPhysicalPath(h, &bytes, path), 0u);
  std::u16string dev(path.data());
  Handle d = 0;
  EXPECT_EQ(api_.CreateFile(dev, kGenericRead | kGenericWrite, 3, kOpenExisting, 0, &d),
            kErrorAccessDenied);
  EXPECT_EQ(api_.CreateFile(u"\\\\.\\PhysicalDrive99", kGenericRead, 3, kOpenExisting, 0, &d),
            kErrorFileNotFound);
  ASSERT_EQ(api_.CreateFile(dev, kGenericRead, 3, kOpenExisting, 0, &d), 0u);
  std::vector<uint8_t> buf(1024);
  uint32_t n = 0;
  // Reading 1024 bytes from 1048064 meets the disk's end at 1048576, so the read succeeds with the
  // 512 bytes left.
  EXPECT_EQ(api_.ReadFileAt(d, buf, (1 << 20) - 512, &n), 0u);
  EXPECT_EQ(n, 512u);
  // Device reads go by whole sectors, and 100 bytes is not a multiple of 512.
  EXPECT_EQ(api_.ReadFileAt(d, std::span(buf).first(100), 0, &n), 87u);
  EXPECT_EQ(api_.CloseHandle(d), 0u);
  EXPECT_EQ(api_.DetachVirtualDisk(h, 0, 0), 0u);
  // Detaching takes the device path away even though the disk handle h is still open.
  EXPECT_EQ(api_.CreateFile(dev, kGenericRead, 3, kOpenExisting, 0, &d), kErrorFileNotFound);
  EXPECT_EQ(api_.CloseHandle(h), 0u);

  // A writable attachment refuses writes past the disk's end.
  ASSERT_EQ(api_.OpenVirtualDisk(StorageType(0, false), u"D:\\a.vhdx", 0, 0, OpenParams(false),
                                 &h),
            0u);
  ASSERT_EQ(api_.AttachVirtualDisk(h, {}, 2, 0, AttachParams(), {}), 0u);
  bytes = 1024;
  ASSERT_EQ(api_.GetVirtualDiskPhysicalPath(h, &bytes, path), 0u);
  ASSERT_EQ(api_.CreateFile(path.data(), kGenericRead | kGenericWrite, 3, kOpenExisting, 0, &d),
            0u);
  std::fill(buf.begin(), buf.end(), 1);
  // These 1024 bytes would end 512 past the disk, and unlike the read above the write is refused
  // instead of shortened. The next one ends exactly at the last byte.
  EXPECT_EQ(api_.WriteFileAt(d, buf, (1 << 20) - 512, &n), kErrorInvalidParameter);
  EXPECT_EQ(api_.WriteFileAt(d, buf, (1 << 20) - 1024, &n), 0u);
  EXPECT_EQ(api_.CloseHandle(d), 0u);
  EXPECT_EQ(api_.CloseHandle(h), 0u);
}

TEST_F(StandInTest, OneWriterPerDiskFile) {
  // The disk is 64 MiB, and the writes below go to offsets 32 MiB and 0, one in each half.
  constexpr uint64_t kBlock = 32 << 20;
  const auto vhdx = StorageType(3, true), any = StorageType(0, false);
  Handle w = 0, other = 0;
  ASSERT_EQ(Create(u"D:\\a.vhdx", vhdx, CreateParams(2 * kBlock), &w), 0u);
  // A second writer, or a reader beside the writer, is a sharing violation,
  // in this process as in another; an info-only open is not.
  EXPECT_EQ(api_.OpenVirtualDisk(any, u"D:\\a.vhdx", 0, 0, OpenParams(false), &other), kErrorSharingViolation);
  EXPECT_EQ(api_.OpenVirtualDisk(any, u"D:\\a.vhdx", 0, 0, OpenParams(true), &other), kErrorSharingViolation);
  std::vector<uint8_t> info_only = OpenParams(true);
  le::Store32(info_only.data() + 4, 1);
  ASSERT_EQ(api_.OpenVirtualDisk(any, u"D:\\a.vhdx", 0, 0, info_only, &other), 0u);
  EXPECT_EQ(api_.CloseHandle(other), 0u);
  // The child makes its own API object with an empty table, so its refusal has to come from the
  // file itself. It leaves by _exit, which skips the inherited fixture's destructors and so keeps
  // the parent's temporary directory. Code 32 fits the 8 bits of an exit status.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    StandInVirtDisk api;
    Handle h = 0;
    _exit(static_cast<int>(api.OpenVirtualDisk(any, u"D:\\a.vhdx", 0, 0, OpenParams(false), &h)));
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == static_cast<int>(kErrorSharingViolation)) << status;

  // Two devices of the writer's attachment share one block table: each
  // allocates its own block.
  ASSERT_EQ(api_.AttachVirtualDisk(w, {}, 2, 0, AttachParams(), {}), 0u);
  std::array<char16_t, 512> path{};
  uint32_t bytes = 1024;
  ASSERT_EQ(api_.GetVirtualDiskPhysicalPath(w, &bytes, path), 0u);
  Handle d1 = 0, d2 = 0;
  ASSERT_EQ(api_.CreateFile(path.data(), kGenericRead | kGenericWrite, 3, kOpenExisting, 0, &d1), 0u);
  ASSERT_EQ(api_.CreateFile(path.data(), kGenericRead | kGenericWrite, 3, kOpenExisting, 0, &d2), 0u);
  // Different seeds give different contents, so swapped or overwritten blocks show when they are
  // read back.
  const std::string a = testsupport::RandomBytes(4096, 1), b = testsupport::RandomBytes(4096, 2);
  uint32_t n = 0;
  ASSERT_EQ(api_.WriteFileAt(d1, testsupport::Bytes(a), kBlock, &n), 0u);
  ASSERT_EQ(api_.WriteFileAt(d2, testsupport::Bytes(b), 0, &n), 0u);
  EXPECT_EQ(api_.CloseHandle(d1), 0u);
  EXPECT_EQ(api_.CloseHandle(d2), 0u);
  // No detach comes first: closing the writer's handle must end its attachment too, or the opens
  // below would answer a sharing violation.
  EXPECT_EQ(api_.CloseHandle(w), 0u);

  // Once the writer is gone, the file opens again, with both writes.
  ASSERT_EQ(api_.OpenVirtualDisk(any, u"D:\\a.vhdx", 0, 0, OpenParams(true), &w), 0u);
  ASSERT_EQ(api_.OpenVirtualDisk(any, u"D:\\a.vhdx", 0, 0, OpenParams(true), &other), 0u);
  EXPECT_EQ(api_.CloseHandle(other), 0u);
  EXPECT_EQ(api_.CloseHandle(w), 0u);
  if (testsupport::HaveQemuImg()) {
    testsupport::QemuImgRun check = testsupport::QemuImg({"check", "-f", "vhdx", dir_ / "a.vhdx"});
    EXPECT_EQ(check.exit_code, 0) << check.out;
  }
  // Reads the file through a fresh image object instead of a device, so the data must have reached
  // the file and not just the API's own state.
  Result<std::unique_ptr<DiskImage>> img = OpenDiskImage(dir_ / "a.vhdx", false);
  ASSERT_TRUE(img) << img.error().Message();
  std::vector<uint8_t> got(4096);
  ASSERT_FALSE((*img)->ReadAt(got, kBlock));
  EXPECT_TRUE(std::string(got.begin(), got.end()) == a);
  ASSERT_FALSE((*img)->ReadAt(got, 0));
  EXPECT_TRUE(std::string(got.begin(), got.end()) == b);
}

TEST_F(StandInTest, DifferencingDisksAreNotSupported) {
  // A VHD footer alone, of a differencing disk (type 4), sealed with its
  // checksum.
  std::vector<uint8_t> footer(512, 0);
  std::memcpy(footer.data(), "conectix", 8);
  footer[55] = 0x10;  // current size 4096, big-endian
  footer[63] = 4;
  uint32_t sum = 0;
  // Summed while bytes 64 to 67 are still zero, since the checksum leaves itself out. The total
  // here is 881 (0x371); its complement 0xFFFFFC8E is stored high byte first as FF FF FC 8E.
  for (uint8_t c : footer) sum += c;
  sum = ~sum;
  for (int i = 0; i < 4; ++i) footer[64 + i] = static_cast<uint8_t>(sum >> (24 - 8 * i));
  // The temporary stream closes at the end of this statement, so the whole footer is on disk
  // before the open.
  std::ofstream(dir_ / "diff.vhd", std::ios::binary).write(reinterpret_cast<const char*>(footer.data()), 512);
  Handle h = 0;
  EXPECT_EQ(api_.OpenVirtualDisk(StorageType(0, false), u"D:\\diff.vhd", 0, 0, OpenParams(true), &h),
            kErrorNotSupported);
}

TEST_F(StandInTest, UnloadedLibraryAnswersModuleNotFound) {
  api_.SetUnavailable(true);
  Handle h = 0;
  EXPECT_EQ(Create(u"D:\\a.vhdx", StorageType(3, true), CreateParams(1 << 20), &h),
            kErrorModNotFound);
  EXPECT_EQ(api_.OpenVirtualDisk(StorageType(0, false), u"D:\\a.vhdx", 0, 0, OpenParams(true), &h),
            kErrorModNotFound);
  // No such file was ever made, so getting 126 and not a file-not-found code shows that
  // availability is checked before the path.
  EXPECT_EQ(api_.DeleteFile(u"D:\\a.vhdx"), kErrorModNotFound);
}

}  // namespace
}  // namespace vellbrim::platform
