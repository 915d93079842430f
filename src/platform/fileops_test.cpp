/*
 * Exercises the file operations on real files in temporary folders. The Rename cases run once
 * through RenameNoReplace and once through RenameByLink, so the fallback is covered even where the
 * kernel supports the flag. The sparse test first asks SupportsSparse and skips itself when the
 * folder cannot punch holes. Failures are checked by sentinel, by errno through ErrnoOf, or by the
 * path in the message.
 */
#include "platform/fileops.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include <gtest/gtest.h>

#include "core/syserror.h"
#include "testing/support/temp_dir.h"

namespace vellbrim::platform {
namespace {

void WriteFile(const std::string& path, const std::string& data) {
  // The temporary stream is destroyed at the end of the statement, so the data is written out and
  // the file closed before the caller goes on.
  std::ofstream(path, std::ios::binary) << data;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Gives 0 when the error carries no SysError, which matches none of the codes the tests expect.
int ErrnoOf(const Error& e) {
  const SysError* se = As<SysError>(e);
  return se ? se->Errno : 0;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

using RenameFn = std::function<Error(const std::string&, const std::string&)>;

// The parameter is the rename function under test; both must behave alike, down to the error text.
class Rename : public ::testing::TestWithParam<RenameFn> {};

TEST_P(Rename, RefusesAnExistingTargetAndLeavesBothFiles) {
  testsupport::TempDir dir;
  WriteFile(dir / "from", "new");
  WriteFile(dir / "to", "old");
  Error e = GetParam()(dir / "from", dir / "to");
  EXPECT_TRUE(Is(e, ErrTargetExists)) << e.Message();
  EXPECT_EQ(e.Message(), "rename " + (dir / "from") + " to " + (dir / "to") + ": target exists");
  EXPECT_EQ(ReadFile(dir / "from"), "new");
  EXPECT_EQ(ReadFile(dir / "to"), "old");
}

TEST_P(Rename, MovesToAFreeName) {
  testsupport::TempDir dir;
  WriteFile(dir / "from", "data");
  ASSERT_FALSE(GetParam()(dir / "from", dir / "to"));
  EXPECT_EQ(ReadFile(dir / "to"), "data");
  EXPECT_FALSE(std::filesystem::exists(dir / "from"));
}

TEST_P(Rename, MissingSourceNamesThePaths) {
  testsupport::TempDir dir;
  Error e = GetParam()(dir / "absent", dir / "to");
  EXPECT_TRUE(Is(e, ErrNotExist)) << e.Message();
  // A missing source must not pass for a taken target, as callers act on that sentinel.
  EXPECT_FALSE(Is(e, ErrTargetExists));
  EXPECT_NE(e.Message().find(dir / "absent"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Fileops, Rename,
                         ::testing::Values(RenameFn(RenameNoReplace), RenameFn(fileops_internal::RenameByLink)));

TEST(Sparse, PunchedRangeReadsAsZerosAndIsFound) {
  testsupport::TempDir dir;
  Result<bool> sparse = SupportsSparse(dir.path());
  ASSERT_TRUE(sparse) << sparse.error().Message();
  if (!*sparse) GTEST_SKIP() << "temporary folder has no sparse files";

  // 1 MiB, or 1048576 bytes: a large, round size, so that the punched range can line up with whole
  // file system blocks and the offsets below come out exact.
  constexpr int64_t kBlock = 1 << 20;
  const std::string path = dir / "img";
  WriteFile(path, std::string(3 * kBlock, 'x'));
  Fd fd(::open(path.c_str(), O_RDWR));
  ASSERT_GE(fd.get(), 0);
  ASSERT_FALSE(PunchHole(fd.get(), kBlock, kBlock));
  // An empty range succeeds without reaching fallocate and must leave the first block as it was.
  ASSERT_FALSE(PunchHole(fd.get(), 0, 0));

  std::string back = ReadFile(path);
  ASSERT_EQ(back.size(), static_cast<size_t>(3 * kBlock));
  // The three searches walk the layout: x up to 1048576, zeros up to 2097152, then x to the end at
  // 3145728.
  EXPECT_EQ(back.find_first_not_of('x'), static_cast<size_t>(kBlock));
  EXPECT_EQ(back.find_first_not_of('\0', kBlock), static_cast<size_t>(2 * kBlock));
  EXPECT_EQ(back.find_first_not_of('x', 2 * kBlock), std::string::npos);

  EXPECT_EQ(NextHole(fd.get(), 0).value(), kBlock);
  EXPECT_EQ(NextData(fd.get(), kBlock).value(), std::optional<int64_t>(2 * kBlock));
  // No hole was punched after this offset, so the end of the file is reported as the next one.
  EXPECT_EQ(NextHole(fd.get(), 2 * kBlock).value(), 3 * kBlock);
  // At the end of the file there is no data left, which gives an empty optional rather than an
  // error.
  EXPECT_EQ(NextData(fd.get(), 3 * kBlock).value(), std::nullopt);
  // Past the end, the offset comes back unchanged.
  EXPECT_EQ(NextHole(fd.get(), 5 * kBlock).value(), 5 * kBlock);
}

TEST(FreeSpace, ReportsTheTempFolder) {
  testsupport::TempDir dir;
  Result<SpaceInfo> s = FreeSpace(dir.path());
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_GT(s->total, 0u);
  // Blocks reserved for privileged use count as free but not as available, so available may be the
  // smaller.
  EXPECT_LE(s->available, s->free);
  EXPECT_LE(s->free, s->total);

  Result<SpaceInfo> missing = FreeSpace(dir / "absent");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist)) << missing.error().Message();
  EXPECT_NE(missing.error().Message().find(dir / "absent"), std::string::npos);
}

TEST(Flush, FilesAndFolders) {
  testsupport::TempDir dir;
  WriteFile(dir / "f", "data");
  EXPECT_FALSE(FlushFile(dir / "f"));
  EXPECT_FALSE(FlushDir(dir.path()));
  Fd fd(::open((dir / "f").c_str(), O_RDWR));
  EXPECT_FALSE(Flush(fd.get(), "f"));

  Error e = FlushFile(dir / "absent");
  EXPECT_TRUE(Is(e, ErrNotExist)) << e.Message();
  EXPECT_NE(e.Message().find(dir / "absent"), std::string::npos);
  // FlushDir opens with O_DIRECTORY, so a regular file is refused at the open, before any fsync.
  EXPECT_EQ(ErrnoOf(FlushDir(dir / "f")), ENOTDIR);
  EXPECT_EQ(ErrnoOf(Flush(-1, "nothing")), EBADF);
}

TEST(FileIdentity, LinksShareItAndOtherFilesDoNot) {
  testsupport::TempDir dir;
  WriteFile(dir / "a", "1");
  // Same content as a, but a file of its own: identity comes from device and inode, not from the
  // data.
  WriteFile(dir / "b", "1");
  ASSERT_EQ(::link((dir / "a").c_str(), (dir / "a2").c_str()), 0);

  EXPECT_TRUE(SameFile(dir / "a", dir / "a2").value());
  EXPECT_FALSE(SameFile(dir / "a", dir / "b").value());
  Fd fd(::open((dir / "a").c_str(), O_RDONLY));
  // The overloads for a descriptor and for a path must agree on the same file.
  EXPECT_EQ(FileIdentity(fd.get()).value(), FileIdentity(dir / "a").value());

  Result<bool> missing = SameFile(dir / "a", dir / "absent");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist)) << missing.error().Message();
}

}  // namespace
}  // namespace vellbrim::platform
