/*
 * Checks the Dest operations against temporary test volumes. Exercise makes one pass over the
 * operations, first with no Dest and then with one whose In counts and forwards, so both routes
 * must give the same results. The other tests cover an In that refuses, the choice of free-space
 * hook, rename errors and the lookup of a volume. Files are also created and read directly by host
 * path, so the results do not rest on the operations under test alone. freeSpace is shared by the
 * whole program, so a test that swaps it puts the old value back.
 */
#include "dirbackup/dest.h"

#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/block_image.h"
#include "core/syserror.h"
#include "dirbackup/fixture_test.h"
#include "testing/support/temp_dir.h"

namespace vellbrim::dirbackup {
namespace {

// Only a view: the text must outlive the span, as the string literals passed here do.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Every operation of a Dest on one folder, in one pass; each must succeed.
void Exercise(const Dest* d, const TestVolumes& vols) {
  // An Error is true when it holds a failure, so ASSERT_FALSE means success. The steps build on
  // each other and cannot be reordered freely. A failed ASSERT leaves only this helper, and the
  // calling test goes on.
  ASSERT_FALSE(mkdirAll(d, "C:\\j\\a\\b", kDirPerm));
  ASSERT_FALSE(mkdirAll(d, "C:\\j\\a\\b\\", kDirPerm));  // existing: no error
  // mkdir must refuse a folder that exists, although mkdirAll has just accepted one.
  Error again = mkdir(d, "C:\\j\\a", kDirPerm);
  EXPECT_TRUE(again);
  ASSERT_FALSE(mkdir(d, "C:\\j\\c", kDirPerm));

  Result<std::unique_ptr<PackFile>> f =
      openFile(d, "C:\\j\\tree.pack", kOpenReadWrite | kOpenCreate | kOpenExclusive, kPackFilePerm);
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ((*f)->Name(), "C:\\j\\tree.pack");
  EXPECT_EQ((*f)->Write(Bytes("hello world")).n, 11u);
  // Overwrites the byte at offset 6, turning "hello world" into "hello World" with its length
  // unchanged.
  EXPECT_FALSE((*f)->WriteAt(Bytes("W"), 6).err);
  EXPECT_FALSE(packSync(**f));
  uint8_t buf[8];
  // Asks for 8 bytes from offset 4 of 11, so 7 arrive together with the end-of-data error.
  IOResult r = (*f)->ReadAt(buf, 4);
  EXPECT_EQ(r.n, 7u);
  EXPECT_TRUE(Is(r.err, ErrEndOfData));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.n), "o World");
  EXPECT_EQ((*f)->Seek(0, SEEK_END).value(), 11);
  EXPECT_EQ((*f)->Stat().value().Size, 11);
  // Holds while the umask takes nothing from 0640, as with 022 or 027.
  EXPECT_EQ((*f)->Stat().value().Perm, kPackFilePerm);
  EXPECT_FALSE((*f)->Close());
  // The file now exists, so an exclusive create has to fail.
  EXPECT_FALSE(openFile(d, "C:\\j\\tree.pack", kOpenReadWrite | kOpenCreate | kOpenExclusive,
                        kPackFilePerm));

  ASSERT_FALSE(truncatePath(d, "C:\\j\\tree.pack", 5));
  Result<FileInfo> st = stat(d, "C:\\j\\tree.pack");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Size, 5);
  EXPECT_TRUE(st->IsRegular());
  EXPECT_EQ(st->Name, "tree.pack");

  // Made by host path because Dest has no operation for links. The relative target is resolved
  // from the link's own folder.
  ASSERT_EQ(::symlink("tree.pack", vols.Host("C", "j/link").c_str()), 0);
  EXPECT_EQ(StatPath(d, "C:\\j\\link").value().Type, FileType::kRegular);
  EXPECT_EQ(lstatPath(d, "C:\\j\\link").value().Type, FileType::kLink);

  Result<std::vector<FileInfo>> list = readDir(d, "C:\\j");
  ASSERT_TRUE(list);
  std::string names;
  for (const FileInfo& e : *list) names += e.Name + (e.IsDir() ? "/ " : " ");
  // The listing is sorted and goes one level deep, so b inside a does not appear.
  EXPECT_EQ(names, "a/ c/ link tree.pack ");

  // Moves the link itself over its target. The link then points at its own name, which is why only
  // lstatPath can describe it.
  ASSERT_FALSE(rename(d, "C:\\j\\link", "C:\\j\\tree.pack"));  // replaces
  EXPECT_EQ(lstatPath(d, "C:\\j\\tree.pack").value().Type, FileType::kLink);
  ASSERT_FALSE(remove(d, "C:\\j\\tree.pack"));
  ASSERT_FALSE(removeDir(d, "C:\\j\\c"));
  // The folder a still contains b, so this moves a folder that is not empty.
  ASSERT_FALSE(renameNoReplace(d, "C:\\j\\a", "C:\\j\\moved"));
  EXPECT_TRUE(Is(stat(d, "C:\\j\\a").error(), ErrNotExist));
  // Neither not nor yet exists, so the space has to be measured at a folder above them.
  Result<FreeBytes> space = freeBytes(d, "C:\\j\\not\\yet");
  ASSERT_TRUE(space) << space.error().Message();
  EXPECT_EQ(space->where, "C:\\");
  EXPECT_GT(space->free, 0u);
}

TEST(Dest, LocalOperations) {
  {
    TestVolumes vols({"C:"});
    Exercise(nullptr, vols);
  }
  {
    // An In that counts its calls and allows nesting.
    TestVolumes vols({"C:"});
    int depth = 0, calls = 0, deepest = 0;
    Dest d;
    d.In = [&](const DestOp& fn) {
      ++calls;
      // Raised on entry and lowered after fn, so deepest is the largest number of In calls active
      // at once. A value of 1 after Exercise shows that no operation calls another one through In.
      deepest = std::max(deepest, ++depth);
      Error e = fn();
      --depth;
      return e;
    };
    Exercise(&d, vols);
    EXPECT_EQ(depth, 0);
    EXPECT_EQ(deepest, 1);
    // Four folder creations, three opens with the one in truncatePath, five stat or lstat calls,
    // one listing, two renames, two removals and one free-space query make 18. Calls on the opened
    // file add nothing.
    EXPECT_EQ(calls, 18);  // one per operation
    EXPECT_FALSE(within(&d, [&] { return within(&d, [] { return Error(); }); }));
    EXPECT_EQ(deepest, 2);
  }
}

TEST(Dest, FailingInRunsNothing) {
  const Error refused = Error::New("logon failed");
  int ran = 0;
  auto count = [&ran] { ++ran; };
  Dest d;
  // Returns without calling fn. The operations below count their calls, so any that runs in spite
  // of this shows up in ran.
  d.In = [&](const DestOp&) { return refused; };
  d.OpenFile = [&](const std::string&, int, uint32_t) -> Result<std::unique_ptr<PackFile>> {
    count();
    return Fail(Error::New("unreached"));
  };
  d.Stat = d.Lstat = [&](const std::string&) -> Result<FileInfo> {
    count();
    return FileInfo{};
  };
  d.MkdirAll = d.Mkdir = [&](const std::string&, uint32_t) {
    count();
    return Error();
  };
  d.RemoveDir = d.Remove = [&](const std::string&) {
    count();
    return Error();
  };
  d.Rename = d.RenameNoReplace = [&](const std::string&, const std::string&) {
    count();
    return Error();
  };
  d.ReadDir = [&](const std::string&) -> Result<std::vector<FileInfo>> {
    count();
    return std::vector<FileInfo>{};
  };
  d.FreeSpace = [&](const std::string&) -> Result<FreeBytes> {
    count();
    return FreeBytes{};
  };
  // The hook is replaced as well, because freeBytes falls back to it when d has no FreeSpace.
  FreeSpaceFunc saved = freeSpace;
  freeSpace = [&](const std::string&) -> Result<FreeBytes> {
    count();
    return FreeBytes{};
  };

  std::vector<Error> errs = {
      within(&d, [&] {
        count();
        return Error();
      }),
      stat(&d, "x").error(), StatPath(&d, "x").error(), lstatPath(&d, "x").error(),
      readDir(&d, "x").error(), mkdirAll(&d, "x", 0), mkdir(&d, "x", 0),
      renameNoReplace(&d, "x", "y"), removeDir(&d, "x"), rename(&d, "x", "y"), remove(&d, "x"),
      truncatePath(&d, "x", 0), freeBytes(&d, "x").error()};
  Result<std::unique_ptr<PackFile>> f = openFile(&d, "x", kOpenReadOnly, 0);
  ASSERT_FALSE(f);
  errs.push_back(f.error());
  // Looks for the very error that In returned, so a failure from anywhere else does not pass.
  for (const Error& e : errs) EXPECT_TRUE(Is(e, refused)) << e.Message();
  // With its own operation gone, d depends on the hook, which must stay behind In too.
  d.FreeSpace = nullptr;
  EXPECT_TRUE(Is(freeBytes(&d, "x").error(), refused));
  freeSpace = saved;
  EXPECT_EQ(ran, 0);
}

TEST(Dest, FreeBytesHooks) {
  FreeSpaceFunc saved = freeSpace;
  // hook_depth starts at -1, so a hook that never ran cannot be mistaken for one that ran outside
  // In, at depth 0.
  int depth = 0, hook_calls = 0, hook_depth = -1;
  freeSpace = [&](const std::string& p) -> Result<FreeBytes> {
    ++hook_calls;
    hook_depth = depth;
    return FreeBytes{.free = 7, .where = p};
  };
  Dest in_only;
  in_only.In = [&](const DestOp& fn) {
    ++depth;
    Error e = fn();
    --depth;
    return e;
  };
  EXPECT_EQ(freeBytes(&in_only, "\\\\nas\\s\\x").value().free, 7u);
  EXPECT_EQ(hook_depth, 1);  // inside the share's session

  Dest own;
  own.FreeSpace = [](const std::string&) -> Result<FreeBytes> {
    return FreeBytes{.free = 9, .where = "share"};
  };
  EXPECT_EQ(freeBytes(&own, "x").value().where, "share");
  // Still 1: the Dest's own FreeSpace answered and the hook was not asked.
  EXPECT_EQ(hook_calls, 1);
  EXPECT_EQ(freeBytes(nullptr, "y").value().where, "y");
  EXPECT_EQ(hook_calls, 2);
  freeSpace = saved;
}

TEST(Dest, RenameNoReplaceAndErrors) {
  TestVolumes vols({"C:"});
  // The ASSERTs in this lambda leave only the lambda, not the test.
  auto write = [&](const std::string& rel, const std::string& text) {
    int fd = ::open(vols.Host("C", rel).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
    ::close(fd);
  };
  write("a", "one");
  write("b", "two");
  ASSERT_EQ(::mkdir(vols.Host("C", "d").c_str(), 0755), 0);

  // A file and a folder as targets: both must be refused, and the file b must keep its content,
  // which a plain rename would replace.
  for (std::string target : {"C:\\b", "C:\\d"}) {
    Error err = renameNoReplace(nullptr, "C:\\a", target);
    // The message shows the paths in the Windows form that was passed in, not the host paths.
    EXPECT_EQ(err.Message(), "rename C:\\a " + target + ": file already exists");
    EXPECT_TRUE(Is(err, ErrFileExists));
    ASSERT_NE(As<LinkError>(err), nullptr);
    EXPECT_EQ(As<LinkError>(err)->New, target);
  }
  EXPECT_EQ(testsupport::ReadText(vols.Host("C", "a")), "one");
  EXPECT_EQ(testsupport::ReadText(vols.Host("C", "b")), "two");

  Error missing = renameNoReplace(nullptr, "C:\\x", "C:\\y");
  EXPECT_TRUE(Is(missing, ErrNotExist));
  EXPECT_EQ(missing.Message(), "rename C:\\x C:\\y: No such file or directory");

  // A NUL would cut the name short at the system call: refused first.
  const std::string nul = std::string("C:\\a") + '\0' + "x";
  EXPECT_TRUE(renameNoReplace(nullptr, nul, "C:\\c"));
  EXPECT_TRUE(rename(nullptr, nul, "C:\\c"));
  EXPECT_TRUE(remove(nullptr, nul));
  EXPECT_TRUE(stat(nullptr, nul).error());
  // A name cut at the NUL would be C:\a, which the calls above would have moved or removed. The
  // file a is intact and C:\c was not created, so none of them reached it.
  EXPECT_EQ(testsupport::ReadText(vols.Host("C", "a")), "one");
  EXPECT_FALSE(stat(nullptr, "C:\\c"));

  ASSERT_FALSE(rename(nullptr, "C:\\a", "C:\\b"));
  EXPECT_EQ(testsupport::ReadText(vols.Host("C", "b")), "one");

  // Truncating must not create the file, and the stat after it confirms that.
  Error trunc = truncatePath(nullptr, "C:\\none", 0);
  EXPECT_TRUE(Is(trunc, ErrNotExist));
  EXPECT_TRUE(Is(stat(nullptr, "C:\\none").error(), ErrNotExist));
}

TEST(Dest, PackVolume) {
  TestVolumes vols({"C:"});
  Result<FreeBytes> deep = PackVolume("C:\\no\\such\\folder\\tree.pack");
  ASSERT_TRUE(deep) << deep.error().Message();
  EXPECT_EQ(deep->where, "C:\\");
  // Neither folder exists, so the climb ends at the root of the volume.
  EXPECT_EQ(existingAncestor("C:\\no\\such").value(), "C:\\");

  // A host path is read where it stands, at its deepest existing folder.
  testsupport::TempDir host;
  Result<FreeBytes> local = PackVolume(host / "jobs/tree.pack");
  ASSERT_TRUE(local) << local.error().Message();
  // jobs does not exist, so the answer is the temporary folder itself. For a host path, where is
  // that folder and not the mount point.
  EXPECT_EQ(local->where, host.path());
  EXPECT_GT(local->free, 0u);
  // A relative one in the working folder, where its file operations are.
  Result<FreeBytes> relative = PackVolume("rel/tree.pack");
  ASSERT_TRUE(relative) << relative.error().Message();
  // Expects that the working folder has no entry named rel; otherwise the nearest folder could be
  // a deeper one.
  EXPECT_EQ(relative->where, std::filesystem::current_path().string());

  // Only C: is set up, so Z: has no existing folder at any level and the search itself fails,
  // before any space is read.
  struct Case {
    std::string path, message;
  } cases[] = {
      {"Z:\\a\\b", "cannot find a directory above Z:\\a\\b to read the free space from"},
  };
  for (const Case& c : cases) {
    Result<FreeBytes> r = PackVolume(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().Message(), c.message);
  }
}

}  // namespace
}  // namespace vellbrim::dirbackup
