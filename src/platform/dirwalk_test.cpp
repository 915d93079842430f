/*
 * Checks the directory walk, the entry information and the link functions against a real tree in a
 * temporary folder. Two plain tests cover the pure rules for reparse kinds and names. The others
 * share the DirWalkTree fixture, which builds the tree and maps it as volume D:, so the same entry
 * can be reached as D:\a or by its host path. They compare the exact order of visits, so adding an
 * entry to the fixture changes what they expect.
 */
#include "platform/dirwalk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/syserror.h"
#include "platform/fileid.h"
#include "platform/volumes.h"
#include "testing/support/temp_dir.h"

namespace vellbrim::platform {
namespace {

TEST(DirWalk, ReparseKind) {
  // 0x400 and 0x20 together, 0x420, the attributes of a reparse point that is not a folder.
  constexpr uint32_t kReparse = kFileAttributeReparsePoint | kFileAttributeArchive;
  struct Case {
    EntryKind type;
    uint32_t attributes;
    uint32_t tag;
    EntryKind want;
  } cases[] = {
      {EntryKind::kRegular, kFileAttributeArchive, 0, EntryKind::kRegular},
      {EntryKind::kDir, kFileAttributeDirectory, 0, EntryKind::kDir},
      // Without the attribute a tag means nothing.
      {EntryKind::kRegular, kFileAttributeArchive, kReparseTagSymlink, EntryKind::kRegular},
      {EntryKind::kRegular, kReparse, kReparseTagDedup, EntryKind::kRegular},
      {EntryKind::kRegular, kReparse, kReparseTagSymlink, EntryKind::kLink},
      {EntryKind::kDir, kReparse | kFileAttributeDirectory, kReparseTagMountPoint,
       EntryKind::kLink},
      {EntryKind::kRegular, kReparse, kReparseTagAfUnix, EntryKind::kSocket},
      {EntryKind::kRegular, kReparse, 0x9000001A, EntryKind::kIrregular},
      {EntryKind::kDir, kReparse | kFileAttributeDirectory, 0x9000001A, EntryKind::kIrregular},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReparseKind(c.type, c.attributes, c.tag), c.want)
        << std::hex << c.attributes << " " << c.tag;
  }
}

TEST(DirWalk, UnaddressableName) {
  for (std::string_view name :
       std::initializer_list<std::string_view>{"a\\b", "a:b", "a*", "a?", "a\"b", "<a", "a>", "a|b",
                                               std::string_view("a\x01", 2), "a\tb"}) {
    EXPECT_TRUE(UnaddressableName(name)) << name;
  }
  // These must stay allowed: bytes above 127 from UTF-8 names, and 0x7f, which lies outside the
  // range below 32 that the rule refuses.
  for (std::string_view name : {"a.txt", "ünï cödé", "a b", "a;b", "#x", "a\x7f"}) {
    EXPECT_FALSE(UnaddressableName(name)) << name;
  }
}

// Builds a small tree with nested folders, an empty folder, a link to a folder and a name that
// cannot be reached from Windows, then maps the temporary folder as D: for the length of each
// test.
class DirWalkTree : public ::testing::Test {
 protected:
  void SetUp() override {
    Write("b.txt");
    Write("a/x.txt");
    Write("a.txt");
    Write("a/c/y.txt");
    // Legal on the host but not in a Windows name, so a walk must leave it out.
    Write("bad:name");
    ASSERT_EQ(::mkdir(Host("a/empty").c_str(), 0755), 0);
    // The target is an absolute host path, so resolving the link has to map it back to D: to give
    // a Windows path.
    ASSERT_EQ(::symlink(Host("a").c_str(), Host("link-dir").c_str()), 0);
    // The serial is wider than 32 bits on purpose: the file information is expected to report its
    // low half, 0x23456789.
    VolumeMap m;
    ASSERT_FALSE(m.Put(Volume{
        .volume = "D:", .path = tmp_.path(), .filesystem = "NTFS", .serial = 0x1'2345'6789}));
    map_ = std::make_unique<ScopedVolumeMap>(std::move(m));
  }
  std::string Host(const std::string& rel) const { return tmp_.path() + "/" + rel; }
  void Write(const std::string& rel) const {
    // Creates missing parents, so SetUp can write a/x.txt without making the folder a first.
    std::filesystem::create_directories(std::filesystem::path(Host(rel)).parent_path());
    // Four bytes, the size the status test expects.
    std::ofstream(Host(rel)) << "data";
  }

  testsupport::TempDir tmp_;
  // Declared after tmp_, so it is destroyed first and the map is gone before its folder is
  // removed.
  std::unique_ptr<ScopedVolumeMap> map_;
};

// The folder a and all below it come before a.txt, because names are sorted within one folder and
// each folder is walked as soon as it is visited. A sort of the full paths could give another
// order.
TEST_F(DirWalkTree, RootFirstThenLexicalDepthFirstLinksNotFollowed) {
  std::vector<std::string> seen;
  ASSERT_FALSE(WalkDir("D:\\", [&](const WalkEntry& e) -> Error {
    EXPECT_FALSE(e.err) << e.err.Message();
    // Every other kind shows as "f ", so this test does not tell a regular file from an irregular
    // one.
    const char* kind = e.kind == EntryKind::kDir ? "d " : e.kind == EntryKind::kLink ? "l " : "f ";
    seen.push_back(kind + e.path);
    return {};
  }));
  // The name with ':' is left out: no Windows path reaches it.
  EXPECT_EQ(seen, (std::vector<std::string>{"d D:\\", "d D:\\a", "d D:\\a\\c", "f D:\\a\\c\\y.txt",
                                            "d D:\\a\\empty", "f D:\\a\\x.txt", "f D:\\a.txt",
                                            "f D:\\b.txt", "l D:\\link-dir"}));
}

// Skipping D:\a drops its contents but not its sibling a.txt. The stop at b.txt ends the walk, so
// link-dir, next in order, is missing from the list.
TEST_F(DirWalkTree, SkipDirAndStop) {
  std::vector<std::string> seen;
  const Error stop = Error::New("stop");
  Error err = WalkDir("D:\\", [&](const WalkEntry& e) -> Error {
    seen.push_back(e.path);
    if (e.path == "D:\\a") return SkipDir;
    if (e.path == "D:\\b.txt") return stop;
    return {};
  });
  EXPECT_TRUE(Is(err, stop));
  EXPECT_EQ(seen, (std::vector<std::string>{"D:\\", "D:\\a", "D:\\a.txt", "D:\\b.txt"}));
}

TEST_F(DirWalkTree, ErrorsReachTheWalkFunction) {
  std::vector<WalkEntry> seen;
  // Returning the entry's own error makes the first failure end the walk and come back from
  // WalkDir.
  auto record = [&](const WalkEntry& e) -> Error {
    seen.push_back(e);
    return e.err;
  };
  Error err = WalkDir("D:\\missing", record);
  EXPECT_TRUE(Is(err, ErrNotExist)) << err.Message();
  // A root that cannot be read is reported once and nothing is walked below it.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "D:\\missing");
  // A host path is walked as it stands.
  seen.clear();
  ASSERT_FALSE(WalkDir(Host("a/c"), record));
  ASSERT_EQ(seen.size(), 2u);
  // Below a host root the child is joined with a forward slash, not a backslash.
  EXPECT_EQ(seen[1].path, Host("a/c") + "/y.txt");
}

TEST_F(DirWalkTree, StatAndFileInformation) {
  // Clears the owner's write bit, which adds 0x1 to the 0x20 of a file and gives the 0x21 checked
  // further down.
  ASSERT_EQ(::chmod(Host("a.txt").c_str(), 0444), 0);
  Result<EntryStat> ro = StatEntry("D:\\a.txt");
  ASSERT_TRUE(ro) << ro.error().Message();
  EXPECT_EQ(ro->size, 4);
  EXPECT_EQ(ro->kind, EntryKind::kRegular);
  EXPECT_EQ(ro->attributes, kFileAttributeArchive | kFileAttributeReadonly);
  EXPECT_EQ(ro->Mode(), 0444u);
  Result<EntryStat> rw = StatEntry("D:\\b.txt");
  ASSERT_TRUE(rw);
  EXPECT_EQ(rw->Mode(), 0666u);
  Result<EntryStat> link = StatEntry("D:\\link-dir");
  ASSERT_TRUE(link);
  // The link leads to a folder, yet it is reported as a link because the status call does not
  // follow it.
  EXPECT_EQ(link->kind, EntryKind::kLink);
  EXPECT_TRUE(Is(StatEntry("D:\\nope").error(), ErrNotExist));

  struct stat st {};
  ASSERT_EQ(::stat(Host("a.txt").c_str(), &st), 0);
  Result<FileIdInformation> info = FileInformation("D:\\a.txt");
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->volume_serial, 0x23456789u);
  // The file index must be the host's inode number.
  EXPECT_EQ(info->file_index, st.st_ino);
  EXPECT_EQ(info->attributes, 0x21u);
  // A host path reaches its volume through the map.
  Result<FileIdInformation> dir = FileInformation(Host("a"));
  ASSERT_TRUE(dir) << dir.error().Message();
  EXPECT_EQ(dir->volume_serial, 0x23456789u);
  EXPECT_EQ(dir->attributes, 0x10u);
  EXPECT_TRUE(Is(FileInformation("D:\\nope").error(), ErrNotExist));
}

// A link's target as the user would give it; one leading nowhere, or off
// every volume, is an error. Its destination names what a dangling link
// leads to.
TEST_F(DirWalkTree, LinkTarget) {
  // Relative to the folder holding the link, here the root of D:, so it leads to D:\a\c.
  ASSERT_EQ(::symlink("a/c", Host("relative-link").c_str()), 0);
  ASSERT_EQ(::symlink(Host("gone").c_str(), Host("dangling").c_str()), 0);
  ASSERT_EQ(::symlink("/", Host("off-map").c_str()), 0);
  EXPECT_EQ(LinkTarget("D:\\link-dir").value_or("?"), "D:\\a");
  EXPECT_EQ(LinkTarget("D:\\relative-link").value_or("?"), "D:\\a\\c");
  EXPECT_TRUE(Is(LinkTarget("D:\\dangling").error(), ErrNotExist));
  // "/" exists, so resolving it succeeds; the error comes from finding no volume that holds it.
  EXPECT_FALSE(LinkTarget("D:\\off-map"));
  // One step on, whether or not anything is there.
  EXPECT_EQ(LinkDestination("D:\\dangling").value_or("?"), "D:\\gone");
  EXPECT_EQ(LinkDestination("D:\\relative-link").value_or("?"), "D:\\a\\c");
  EXPECT_FALSE(LinkDestination("D:\\off-map"));
  // A folder is not a link, so there is no destination to read.
  EXPECT_FALSE(LinkDestination("D:\\a"));
}

}  // namespace
}  // namespace vellbrim::platform
