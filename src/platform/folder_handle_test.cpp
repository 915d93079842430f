/*
 * Checks against a real temporary tree that a folder handle enters, makes, lists, renames and
 * removes entries without following symbolic links. The first test takes one open handle through
 * steps that rely on what earlier steps left on disk, so their order matters. The second opens
 * paths whose last parts may be missing.
 */
#include "platform/folder_handle.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/syserror.h"
#include "platform/fileops.h"
#include "testing/support/temp_dir.h"

namespace vellbrim::platform {
namespace {

namespace fs = std::filesystem;

TEST(FolderHandleTest, ChildrenAreEnteredOrMadeButNeverThroughALink) {
  testsupport::TempDir dir;
  fs::create_directories(dir / "out/real");
  fs::create_directories(dir / "elsewhere");
  std::ofstream(dir / "out/file") << "x";
  fs::create_directory_symlink(dir / "elsewhere", dir / "out/link");
  Result<FolderHandle> out = FolderHandle::Open(dir / "out");
  ASSERT_TRUE(out) << out.error().Message();

  struct Case {
    // The name new comes twice on purpose: the first pass makes the folder, the second finds it
    // there and must report made as false.
    std::string name;
    bool create;
    bool ok, made;
    Error is;  // the sentinel a failure matches
  } cases[] = {
      {"real", false, true, false, {}},
      {"new", true, true, true, {}},
      {"new", true, true, false, {}},
      {"absent", false, false, false, ErrNotExist},
      {"link", true, false, false, ErrIsLink},
      {"file", true, false, false, ErrNotFolder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as true, so a case that expects false passes only if Child writes the flag, on
    // failure too.
    bool made = true;
    Result<FolderHandle> child = out->Child(c.name, c.create, 0750, &made);
    ASSERT_EQ(bool(child), c.ok);
    EXPECT_EQ(made, c.made);
    if (!c.ok) {
      EXPECT_TRUE(Is(child.error(), c.is)) << child.error().Message();
    }
  }
  EXPECT_EQ(out->Child("link", false, 0750).error().Message(), (dir / "out/link") + " is a link");
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));

  // Files are made exclusively, never through a link, and renamed inside.
  Result<int> fd = out->CreateFile("a", 0600);
  ASSERT_TRUE(fd) << fd.error().Message();
  ::close(*fd);
  EXPECT_TRUE(Is(out->CreateFile("a", 0600).error(), ErrTargetExists));
  // The link dangles: an exclusive create must fail on it, and one that followed it would leave
  // elsewhere/b behind.
  fs::create_symlink(dir / "elsewhere/b", dir / "out/b");
  EXPECT_FALSE(out->CreateFile("b", 0600));
  // Rename returns an Error, so false means success here, while for the Result of CreateFile above
  // it means failure.
  EXPECT_FALSE(out->Rename("a", "b"));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "out/b")));
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
  Result<std::vector<FolderEntry>> listed = out->List("b");
  ASSERT_TRUE(listed);
  // The folder also holds real, new, file and link by now, so a single entry shows that the
  // argument narrows the listing.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_TRUE((*listed)[0].regular);
  EXPECT_FALSE(out->Remove("b"));
  EXPECT_TRUE(Is(out->Entry("b").error(), ErrNotExist));
}

TEST(FolderHandleTest, OpenMakingMakesOnlyTheMissingEnd) {
  testsupport::TempDir dir;
  bool made = false;
  Result<FolderHandle> h = FolderHandle::OpenMaking(dir / "a/b/c", 0750, &made);
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_TRUE(made);
  EXPECT_EQ(h->path(), dir / "a/b/c");
  EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
  h = FolderHandle::OpenMaking(dir / "a/b/c", 0750, &made);
  ASSERT_TRUE(h);
  EXPECT_FALSE(made);
  // A relative path keeps its spelling.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  h = FolderHandle::OpenMaking("x/y", 0750, &made);
  // Restored before the assertions, because a failing ASSERT leaves the test and the working
  // directory belongs to the whole process.
  fs::current_path(cwd);
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_TRUE(made);
  EXPECT_EQ(h->path(), "x/y");
  EXPECT_TRUE(fs::is_directory(dir / "x/y"));
  std::ofstream(dir / "a/f") << "x";
  EXPECT_FALSE(FolderHandle::OpenMaking(dir / "a/f/g", 0750, &made));
}

}  // namespace
}  // namespace vellbrim::platform
