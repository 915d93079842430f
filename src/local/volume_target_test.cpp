/*
 * Drives volume descriptions and the volume target against a mapped set of drives in a temporary
 * folder. Operations are given Windows paths or store names, and their effects are often checked
 * on the host file behind them. Failures are told apart by two signs, whether they match a
 * sentinel such as ErrTargetAbsent and which Windows code they carry. The sparse tests swap the
 * platform's control calls for counting ones, which must be put back before another set is
 * installed.
 */
#include "local/volume_target.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/block_image.h"
#include "core/gotext.h"
#include "local/volume.h"
#include "local/volume_fixture_test.h"
#include "platform/fileops.h"
#include "platform/winerror.h"
#include "platform/winfs.h"
#include "testing/support/temp_dir.h"

namespace vellbrim::local {
namespace {

// The fixture's map gives this GUID in upper case while kEGuid is lower case, so comparing with
// kERoot also checks that the root comes back in lower case.
const std::string kERoot = std::string("\\\\?\\Volume{") + kEGuid + "}\\";

// The span views the caller's text without copying, so the text must outlive it.
std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The size is asked anew on each call, so a truncation shows in the next read. If Size fails, the
// buffer is empty and the expectation above it has already recorded the failure.
std::string ReadAll(File& f) {
  Result<int64_t> n = f.Size();
  EXPECT_TRUE(n);
  std::string out(static_cast<size_t>(n.value_or(0)), '\0');
  IoResult r = f.ReadAt({reinterpret_cast<uint8_t*>(out.data()), out.size()}, 0);
  EXPECT_FALSE(r.err) << r.err.Message();
  return out;
}

// Zero means that the error carries no Windows code, so comparing with an expected code also fails
// when the code was lost on the way.
uint32_t CodeOf(const Error& e) {
  std::optional<platform::WinError> w = platform::WinErrorOf(e);
  return w ? w->Code : 0;
}

TEST(Volume, DescribeAndList) {
  VolumeFixture fx;
  // The blanks and the small letter must not matter: the path is trimmed, and the mount point
  // comes back as "E:\".
  Result<VolumeInfo> e = DescribeVolume(" e:\\store ");
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ(e->Root, kERoot);
  EXPECT_EQ(e->MountPoint, "E:\\");
  EXPECT_EQ(e->Label, "Backup");
  EXPECT_EQ(e->FileSystem, "NTFS");
  EXPECT_EQ(e->DriveType, "fixed");
  EXPECT_GT(e->TotalBytes, 0u);
  EXPECT_TRUE(e->Supported);

  // A GUID path holds no drive letter, so the mount point is empty although the volume is the
  // same.
  Result<VolumeInfo> by_guid = DescribeVolume(kERoot + "store");
  ASSERT_TRUE(by_guid) << by_guid.error().Message();
  EXPECT_EQ(by_guid->MountPoint, "");
  EXPECT_EQ(by_guid->Root, kERoot);

  std::vector<VolumeInfo> all = Volumes();
  ASSERT_EQ(all.size(), 3u);  // E:, F: and X:; not the network drive N:
  EXPECT_EQ(all[0].MountPoint, "E:\\");
  EXPECT_EQ(all[1].DriveType, "removable");
  EXPECT_TRUE(all[1].Supported);  // ReFS
  EXPECT_EQ(all[2].FileSystem, "exFAT");
  EXPECT_FALSE(all[2].Supported);
}

TEST(Volume, PathForms) {
  VolumeFixture fx;
  struct Case {
    std::string path;
    std::string root;  // or the error text
  };
  // The last three fail at different steps: "E:" is described and then refused by
  // OpenVolumeTarget, "store" has neither form, and the last lacks its closing brace.
  const Case cases[] = {
      {"E:\\store", kERoot + "store"},
      {"\\\\?\\E:\\store", kERoot + "store"},
      {"E:\\store\\deep/er\\", kERoot + "store\\deep\\er"},
      {"E:\\", kERoot.substr(0, kERoot.size() - 1)},
      {kERoot + "store", kERoot + "store"},
      {"E:", "local: \"E:\" is not a volume path"},
      {"store", "local: \"store\" is neither a drive path nor a volume path"},
      {"\\\\?\\Volume{abc\\x", "local: " + Quote("\\\\?\\Volume{abc\\x") + " is not a volume path"},
  };
  for (const Case& c : cases) {
    // One comparison serves both outcomes, since the case holds either the expected root or the
    // expected error text.
    Result<std::shared_ptr<VolumeTarget>> t = OpenVolumeTarget(c.path);
    EXPECT_EQ(t ? (*t)->Root() : t.error().Message(), c.root) << c.path;
  }
  Result<std::shared_ptr<VolumeTarget>> a = OpenVolumeTarget("E:\\store");
  Result<std::shared_ptr<VolumeTarget>> b = OpenVolumeTarget("\\\\?\\E:\\store");
  ASSERT_TRUE(a && b);
  // The same volume, described alike; free space is read at each open and
  // moves with whatever else writes to the host disk meanwhile.
  VolumeInfo info_a = (*a)->Info();
  VolumeInfo info_b = (*b)->Info();
  info_a.FreeBytes = info_b.FreeBytes = 0;
  EXPECT_EQ(info_a, info_b);
  // Names under the volume root itself.
  Result<std::shared_ptr<VolumeTarget>> root = OpenVolumeTarget("E:\\");
  ASSERT_TRUE(root);
  // The leading slash is dropped and the inner one turned round, with a single backslash between
  // root and name.
  EXPECT_EQ((*root)->join("/a/b").value_or(""), kERoot + "a\\b");
}

TEST(Volume, MissingDriveIsAbsentAndExfatIsRefused) {
  VolumeFixture fx;
  for (const char* path : {"Q:\\vellbrim-absent-probe", "q:\\store"}) {
    Inspected in = InspectVolume(path);
    EXPECT_TRUE(Is(in.err, ErrTargetAbsent)) << in.err.Message();
    // Windows uses 15 for an invalid drive, and it has to count as absent just as a missing file
    // does.
    EXPECT_EQ(CodeOf(in.err), 15u);
    Result<std::shared_ptr<VolumeTarget>> t = OpenVolumeTarget(path);
    ASSERT_FALSE(t);
    EXPECT_TRUE(Is(t.error(), ErrTargetAbsent));
  }
  Inspected x = InspectVolume("X:\\store");
  // The fixture gives X: no GUID, so the expected one is derived from the drive name.
  const std::string guid_path = "\\\\?\\Volume{" + platform::DerivedVolumeGuid("X:") + "}\\";
  EXPECT_EQ(x.err.Message(), "local: " + guid_path +
                                 " is exFAT; the store needs NTFS or ReFS (exFAT has no sparse files, no journal, "
                                 "and no honest flush)");
  // The refusal comes together with the facts, so a caller can still show what the volume is.
  EXPECT_EQ(x.info.FileSystem, "exFAT");
  EXPECT_EQ(x.info.Root, guid_path);
  Result<std::shared_ptr<VolumeTarget>> t = OpenVolumeTarget("X:\\store");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message(), x.err.Message());
}

class TargetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixture makes the drive folders but no store folder, so opening a target must not need
    // one. If this fails, the test bodies do not run and t_ is not used while null.
    Result<std::shared_ptr<VolumeTarget>> opened = OpenVolumeTarget("E:\\store");
    ASSERT_TRUE(opened) << opened.error().Message();
    t_ = *opened;
  }
  std::string Host(const std::string& rel) { return fx_.Host("e/store/" + rel); }

  VolumeFixture fx_;
  std::shared_ptr<VolumeTarget> t_;
};

TEST_F(TargetTest, CreateKeepsBytesAndRenameReplaces) {
  {
    // The name mixes both separators and starts with one, and none of its folders exists yet.
    Result<std::unique_ptr<File>> f = t_->Create("/vms\\vm1/disk0/current.img");
    ASSERT_TRUE(f) << f.error().Message();
    IoResult w = (*f)->WriteAt(Bytes("hello world"), 0);
    ASSERT_FALSE(w.err);
    EXPECT_EQ(w.n, 11u);
    ASSERT_FALSE((*f)->Sync());
    ASSERT_FALSE((*f)->Close());
  }
  struct stat st {};
  ASSERT_EQ(::stat(Host("vms/vm1/disk0/current.img").c_str(), &st), 0);
  // Files are made without access for others, and folders likewise, with the execute bits they
  // need to be entered.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(::stat(Host("vms/vm1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);

  // Create opens an existing file as it is, so the earlier bytes must still be there.
  Result<std::unique_ptr<File>> again = t_->Create("vms/vm1/disk0/current.img");
  ASSERT_TRUE(again);
  EXPECT_EQ(ReadAll(**again), "hello world");
  ASSERT_FALSE((*again)->Truncate(5));
  EXPECT_EQ(ReadAll(**again), "hello");
  std::string tail(4, '\0');
  // Five bytes remain, so reading four from offset 3 yields two. The count and the end-of-data
  // error come back together.
  IoResult r = (*again)->ReadAt({reinterpret_cast<uint8_t*>(tail.data()), tail.size()}, 3);
  EXPECT_EQ(r.n, 2u);
  EXPECT_TRUE(Is(r.err, ErrEndOfData));

  Result<std::unique_ptr<File>> tmp = t_->Create("vms/vm1/vm.json.tmp");
  ASSERT_TRUE(tmp);
  ASSERT_FALSE((*tmp)->WriteAt(Bytes("new"), 0).err);
  Result<std::unique_ptr<File>> old = t_->Create("vms/vm1/vm.json");
  ASSERT_TRUE(old);
  // The old text is longer than the new, so anything short of a full replacement would leave a
  // tail behind "new".
  ASSERT_FALSE((*old)->WriteAt(Bytes("old contents"), 0).err);
  // Both handles are still open at this point, so the replacement has to work with the files in
  // use.
  ASSERT_FALSE(t_->Rename("vms/vm1/vm.json.tmp", "vms/vm1/vm.json"));
  EXPECT_FALSE(t_->Exists("vms/vm1/vm.json.tmp"));
  EXPECT_EQ(testsupport::ReadText(Host("vms/vm1/vm.json")), "new");

  Result<std::vector<std::string>> names = t_->List("vms/vm1");
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"disk0", "vm.json"}));
  EXPECT_FALSE(t_->MkdirAll("vms/vm1/disk0"));
  ASSERT_FALSE(t_->Remove("vms/vm1/vm.json"));
  EXPECT_FALSE(t_->Exists("vms/vm1/vm.json"));
}

TEST_F(TargetTest, ListIsSortedByBytes) {
  for (const char* n : {"b", "B", "a", "_x", "Z1"}) ASSERT_TRUE(t_->Create(n));
  // In byte order capitals come before the underscore and the underscore before small letters:
  // 0x42, 0x5A, 0x5F, 0x61, 0x62. The empty name lists the store root.
  EXPECT_EQ(t_->List("").value(), (std::vector<std::string>{"B", "Z1", "_x", "a", "b"}));
}

TEST_F(TargetTest, MissingIsAbsentOtherFailuresAreNot) {
  Result<std::vector<std::string>> list = t_->List("vms/none");
  ASSERT_FALSE(list);
  EXPECT_TRUE(Is(list.error(), ErrTargetAbsent));
  EXPECT_FALSE(t_->Exists("vms/none"));
  Result<std::unique_ptr<File>> open = t_->Open("vms/none/txn.json");
  ASSERT_FALSE(open);
  EXPECT_TRUE(Is(open.error(), ErrTargetAbsent));
  // Code 3 is path not found, given here because the folder above the file is missing too.
  EXPECT_EQ(CodeOf(open.error()), 3u);
  // Errors name the Windows path, never the host path.
  EXPECT_NE(open.error().Message().find(kERoot + "store\\vms\\none\\txn.json"), std::string::npos)
      << open.error().Message();
  EXPECT_EQ(open.error().Message().find(fx_.dir()), std::string::npos);
  EXPECT_TRUE(Is(t_->Remove("gone"), ErrTargetAbsent));

  ASSERT_TRUE(t_->Create("file"));
  // MakeFolders meets the plain file while climbing and reports that it already exists. Calling
  // this absent would hide what stands in the way.
  Error over_file = t_->MkdirAll("file/sub");
  ASSERT_TRUE(over_file);
  EXPECT_FALSE(Is(over_file, ErrTargetAbsent)) << over_file.Message();
  ASSERT_FALSE(t_->MkdirAll("full/dir"));
  ASSERT_TRUE(t_->Create("full/dir/f"));
  Error not_empty = t_->Remove("full/dir");
  // Windows uses 145 for a folder that is not empty, so Remove does not delete a tree.
  EXPECT_EQ(CodeOf(not_empty), 145u);
  EXPECT_FALSE(Is(not_empty, ErrTargetAbsent));

  // A denied access is not absent: a store behind it must not be taken for
  // a new one.
  if (::geteuid() != 0) {
    // Taking all access from the upper folder blocks the way to the one listed. The superuser
    // ignores such modes, hence the condition around this part.
    ASSERT_EQ(::chmod(Host("full").c_str(), 0), 0);
    // The result is kept and the mode restored before the assertions, because a failed ASSERT
    // returns at once and would leave the folder closed.
    Result<std::vector<std::string>> denied = t_->List("full/dir");
    ::chmod(Host("full").c_str(), 0750);
    ASSERT_FALSE(denied);
    EXPECT_EQ(CodeOf(denied.error()), 5u);
    EXPECT_FALSE(Is(denied.error(), ErrTargetAbsent));
  }
}

TEST_F(TargetTest, BadNamesAreRefusedBeforeTheFileSystem) {
  // The explicit length of 8 keeps the text after the NUL, which a plain literal would lose.
  for (std::string name : {std::string("../escape"), std::string("a/../../escape"), std::string("a\\..\\b"),
                           std::string("nul\0byte", 8)}) {
    Result<std::unique_ptr<File>> f = t_->Create(name);
    ASSERT_FALSE(f);
    EXPECT_EQ(CodeOf(f.error()), 123u);
    EXPECT_FALSE(Is(f.error(), ErrTargetAbsent));
    // Exists has no way to return an error, so a refused name reads as not there.
    EXPECT_FALSE(t_->Exists(name));
    EXPECT_EQ(CodeOf(t_->MkdirAll(name)), 123u);
  }
  struct stat st {};
  EXPECT_NE(::stat(fx_.Host("e/escape").c_str(), &st), 0);
  // No folder "a" may appear either: the whole name is checked before its first component is made.
  EXPECT_NE(::stat(Host("a").c_str(), &st), 0);
}

// Counts the sparse and zeroing calls, optionally failing them.
class CountingCalls {
 public:
  // A code of 0 means the real call runs; another value is returned as the failure. The hooks
  // capture this object, so it has to stay in place until its destructor puts the saved calls
  // back.
  CountingCalls(uint32_t fail_sparse = 0, uint32_t fail_zero = 0)
      : sparse_(platform::set_sparse_call), zero_(platform::zero_data_call) {
    platform::set_sparse_call = [this, fail_sparse, real = sparse_](int fd) {
      ++sparse_calls;
      return fail_sparse != 0 ? Error::Of(platform::WinError{fail_sparse}) : real(fd);
    };
    platform::zero_data_call = [this, fail_zero, real = zero_](int fd, int64_t off, int64_t beyond) {
      ++zero_calls;
      // The range is recorded before the outcome is chosen, so it is known for a failing call too.
      last_zero = {off, beyond};
      return fail_zero != 0 ? Error::Of(platform::WinError{fail_zero}) : real(fd, off, beyond);
    };
  }
  ~CountingCalls() {
    platform::set_sparse_call = sparse_;
    platform::zero_data_call = zero_;
  }
  int sparse_calls = 0;
  int zero_calls = 0;
  std::pair<int64_t, int64_t> last_zero;

 private:
  std::function<Error(int)> sparse_;
  std::function<Error(int, int64_t, int64_t)> zero_;
};

TEST_F(TargetTest, ZeroRangeFreesBlocksAndKeepsTheSize) {
  Result<bool> sparse = platform::SupportsSparse(fx_.dir());
  // Without hole punching the block count could not fall, so the test would say nothing about the
  // code.
  if (!sparse || !*sparse) GTEST_SKIP() << "no hole punching in the test folder";
  constexpr int64_t kMiB = 1 << 20;
  Result<std::unique_ptr<File>> f = t_->Create("current.img");
  ASSERT_TRUE(f);
  std::string data(8 * kMiB, 'x');
  ASSERT_FALSE((*f)->WriteAt(Bytes(data), 0).err);
  // Host file systems may delay allocation, so the data is flushed before its blocks are counted.
  ASSERT_FALSE((*f)->Sync());
  struct stat before {};
  ASSERT_EQ(::stat(Host("current.img").c_str(), &before), 0);

  // Counting starts after the write, so the numbers below belong to the next four calls.
  CountingCalls calls;
  ASSERT_FALSE((*f)->ZeroRange(2 * kMiB, 4 * kMiB));
  ASSERT_FALSE((*f)->ZeroRange(0, 0));
  ASSERT_FALSE((*f)->ZeroRange(0, -1));
  ASSERT_FALSE((*f)->SetSparse());
  // The first ZeroRange marks the file, the empty and negative ranges return early, and SetSparse
  // finds the mark already set, so one call of each kind remains.
  EXPECT_EQ(calls.sparse_calls, 1);
  EXPECT_EQ(calls.zero_calls, 1);
  EXPECT_EQ(calls.last_zero, std::make_pair(2 * kMiB, 6 * kMiB));

  ASSERT_FALSE((*f)->Sync());
  struct stat after {};
  ASSERT_EQ(::stat(Host("current.img").c_str(), &after), 0);
  EXPECT_EQ(after.st_size, 8 * kMiB);
  // The size is unchanged while the blocks drop, which shows that the space was given back and not
  // filled with written zeros.
  EXPECT_LT(after.st_blocks, before.st_blocks);
  std::string back = ReadAll(**f);
  EXPECT_EQ(back.substr(0, 2 * kMiB), std::string(2 * kMiB, 'x'));
  EXPECT_EQ(back.substr(2 * kMiB, 4 * kMiB), std::string(4 * kMiB, '\0'));
  EXPECT_EQ(back.substr(6 * kMiB), std::string(2 * kMiB, 'x'));
}

TEST_F(TargetTest, SparseFailuresAreUnsupported) {
  {
    // Code 50 is the Windows code for an unsupported request. The braces end this set of hooks
    // before the next one saves the current calls.
    CountingCalls calls(/*fail_sparse=*/50);
    Result<std::unique_ptr<File>> f = t_->Create("a.img");
    ASSERT_TRUE(f);
    Error e = (*f)->ZeroRange(0, 4096);
    EXPECT_TRUE(Is(e, ErrUnsupported));
    EXPECT_EQ(e.Message(), "local: operation not supported by this target: FSCTL_SET_SPARSE: mark sparse " +
                               kERoot + "store\\a.img: The request is not supported.");
    // A file that could not be marked sparse must not be zeroed.
    EXPECT_EQ(calls.zero_calls, 0);
    // Not marked: the next call tries again.
    EXPECT_TRUE((*f)->SetSparse());
    EXPECT_EQ(calls.sparse_calls, 2);
  }
  // Here marking goes through and zeroing fails with 1117, a device error, so the second branch of
  // ZeroRange is reached.
  CountingCalls calls(0, /*fail_zero=*/1117);
  Result<std::unique_ptr<File>> f = t_->Create("b.img");
  ASSERT_TRUE(f);
  Error e = (*f)->ZeroRange(0, 4096);
  EXPECT_TRUE(Is(e, ErrUnsupported));
  EXPECT_TRUE(e.Message().starts_with("local: operation not supported by this target: FSCTL_SET_ZERO_DATA: "))
      << e.Message();
  // The sentinel is laid over the cause without replacing it, so the Windows code can still be
  // read.
  EXPECT_EQ(CodeOf(e), 1117u);
}

}  // namespace
}  // namespace vellbrim::local
