/*
 * Checks the source walk against real files in a temporary directory that a volume map presents as
 * drive D:, so paths go in and come out in Windows form. Tests that need an awkward moment, such
 * as a folder that cannot be listed or a file that vanishes, wrap the platform walk in a function
 * that alters what the callback sees. The sorting and counting tests need no files and work on
 * bare entries.
 */
#include "dirbackup/walk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "core/syserror.h"
#include "platform/volumes.h"
#include "testing/support/temp_dir.h"

namespace vellbrim::dirbackup {
namespace {

std::vector<std::string> PathsOf(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const Entry& e : entries) out.push_back(e.Path);
  return out;
}

std::vector<Entry> EntriesAt(std::initializer_list<const char*> paths) {
  std::vector<Entry> out;
  for (const char* p : paths) {
    Entry e;
    e.Path = p;
    out.push_back(e);
  }
  return out;
}

TEST(Walk, SortAndCountDirs) {
  std::vector<Entry> entries = EntriesAt({"a/b.txt", "e.txt", "a.txt", "A.txt"});
  sortEntries(entries);
  // In byte order capitals come before small letters, and '.' (0x2e) before '/' (0x2f), which puts
  // "a.txt" ahead of "a/b.txt".
  EXPECT_EQ(PathsOf(entries), (std::vector<std::string>{"A.txt", "a.txt", "a/b.txt", "e.txt"}));

  EXPECT_EQ(countDirs(EntriesAt({"a/b/c.txt", "a/d.txt", "e.txt"})), 2);
  // The four are x/y/z, x/y, x and w; the second and third files add nothing new.
  EXPECT_EQ(countDirs(EntriesAt({"x/y/z/f", "x/y/g", "x/h", "w/f"})), 4);
  EXPECT_EQ(countDirs(EntriesAt({"e.txt"})), 0);
  EXPECT_EQ(countDirs({}), 0);
}

// A tree on volume D: (serial 0xAB0000002A), read as D:\data.
class WalkTree : public ::testing::Test {
 protected:
  // Leaves seven regular files of 5 bytes each, plus two links, a pipe and an empty folder that
  // must not show up in a listing. Tests rely on these totals, so a file added here changes their
  // expected counts.
  void SetUp() override {
    for (const char* f : {"a.txt", "a/b.txt", "Tmp/skip.txt", "Tmp/deep/skip.txt", "keep/tmp.txt",
                          "keep/Cache/x", "ro.txt"}) {
      Write(f, "12345");
    }
    ASSERT_EQ(::chmod(Host("ro.txt").c_str(), 0444), 0);
    ASSERT_EQ(::symlink(Host("a.txt").c_str(), Host("link.txt").c_str()), 0);
    ASSERT_EQ(::symlink(Host("a").c_str(), Host("link-dir").c_str()), 0);
    ASSERT_EQ(::mkfifo(Host("fifo").c_str(), 0644), 0);
    ASSERT_EQ(::mkdir(Host("empty").c_str(), 0755), 0);
    platform::VolumeMap m;
    // Put returns an Error, which is false on success. The map covers the whole temporary
    // directory, so its data folder is D:\data and any sibling folder is reachable on D: too.
    ASSERT_FALSE(m.Put(platform::Volume{
        .volume = "D:", .path = tmp_.path(), .filesystem = "NTFS", .serial = 0xAB0000002A}));
    map_ = std::make_unique<platform::ScopedVolumeMap>(std::move(m));
  }
  std::string Host(const std::string& rel) const { return tmp_.path() + "/data/" + rel; }
  void Write(const std::string& rel, const std::string& data) const {
    std::filesystem::create_directories(std::filesystem::path(Host(rel)).parent_path());
    std::ofstream(Host(rel)) << data;
  }
  static Filter FilterOf(const std::vector<std::string>& rules) {
    // The rules are absolute paths, compiled against the one root D:\data, and the filter returned
    // is the one for that root.
    Result<Exclusions> x = CompileExclusions(rules, {"D:\\data"});
    EXPECT_TRUE(x) << x.error().Message();
    return x->Filter("D:\\data");
  }

  testsupport::TempDir tmp_;
  // Declared after tmp_, so it is destroyed first and the map does not outlive the directory it
  // points to.
  std::unique_ptr<platform::ScopedVolumeMap> map_;
};

TEST_F(WalkTree, RegularFilesSortedWithTheirFields) {
  Result<std::vector<Entry>> entries = Walk("D:\\data");
  ASSERT_TRUE(entries) << entries.error().Message();
  // Links, the pipe and folders are left out.
  EXPECT_EQ(PathsOf(*entries),
            (std::vector<std::string>{"Tmp/deep/skip.txt", "Tmp/skip.txt", "a.txt", "a/b.txt",
                                      "keep/Cache/x", "keep/tmp.txt", "ro.txt"}));
  // Index 3 is a/b.txt, after the two files under Tmp and a.txt.
  const Entry& b = (*entries)[3];
  EXPECT_EQ(b.Size, 5);
  EXPECT_EQ(b.Mode, 0666u);
  EXPECT_EQ(b.FullPath, "D:\\data\\a\\b.txt");
  EXPECT_EQ(b.Attrs, "0x20");
  struct stat st {};
  ASSERT_EQ(::stat(Host("a/b.txt").c_str(), &st), 0);
  // The serial 0xAB0000002A is longer than 32 bits, and its low half gives 0000002a. The inode
  // follows as 16 digits, which makes 24 in all.
  EXPECT_EQ(b.FileID, fmt::format("0000002a{:016x}", st.st_ino));
  EXPECT_EQ(b.ModTime, Clock::time_point(std::chrono::duration_cast<Clock::duration>(
                           std::chrono::seconds(st.st_mtim.tv_sec) +
                           std::chrono::nanoseconds(st.st_mtim.tv_nsec))));
  const Entry& ro = entries->back();
  EXPECT_EQ(ro.Mode, 0444u);
  // Differs from the value for a/b.txt by the 0x1 bit; this is the file that SetUp made read-only
  // with mode 0444.
  EXPECT_EQ(ro.Attrs, "0x21");
  for (const Entry& e : *entries) {
    EXPECT_EQ(e.FileID.size(), 24u);
    EXPECT_EQ(e.FileID.find_first_not_of("0123456789abcdef"), std::string::npos) << e.FileID;
  }
}

TEST_F(WalkTree, ExcludedFoldersAreNotEntered) {
  std::vector<std::string> visited;
  // Notes each path before handing it on, so visited also holds entries that the callback then
  // rejects.
  dirWalkFunc recording = [&](const std::string& root, const platform::WalkFunc& fn) {
    return platform::WalkDir(root, [&](const platform::WalkEntry& e) {
      visited.push_back(e.path);
      return fn(e);
    });
  };
  Result<std::vector<Entry>> entries =
      walkFrom("D:\\data", FilterOf({"D:\\DATA\\tmp", "d:/data/keep/cache"}), recording);
  ASSERT_TRUE(entries) << entries.error().Message();
  EXPECT_EQ(PathsOf(*entries),
            (std::vector<std::string>{"a.txt", "a/b.txt", "keep/tmp.txt", "ro.txt"}));
  // The folder itself has to be visited, since that is when the callback can answer SkipDir. No
  // path below it may appear, and the files there all have "skip" in their names.
  EXPECT_NE(std::find(visited.begin(), visited.end(), "D:\\data\\Tmp"), visited.end());
  for (const std::string& v : visited) EXPECT_EQ(v.find("skip"), std::string::npos) << v;

  // A file that appeared where a rule names a folder is left out; the root
  // itself never is.
  Filter later = FilterOf({"D:\\data\\later.txt"});
  Write("later.txt", "123");
  Result<SourceStats> stats = SourceStatsFiltered("D:\\data", later);
  ASSERT_TRUE(stats) << stats.error().Message();
  // The seven files of SetUp at 5 bytes each make 35; had later.txt been counted, the result would
  // be 8 and 38.
  EXPECT_EQ(stats->files, 7);
  EXPECT_EQ(stats->bytes, 35);
  Result<std::vector<Entry>> sub =
      walkFrom("D:\\data\\Tmp", FilterOf({"D:\\data\\Tmp"}), platform::WalkDir);
  ASSERT_TRUE(sub) << sub.error().Message();
  EXPECT_EQ(sub->size(), 2u);
}

TEST_F(WalkTree, WalkRootReadsItsReadPath) {
  std::filesystem::create_directories(tmp_.path() + "/snap/data");
  std::ofstream(tmp_.path() + "/snap/data/only.txt") << "x";
  // A ReadPath of one space counts as blank, so the files come from Path and all seven are found.
  Root live{.Index = 1, .Path = "D:/data", .ReadPath = " "};
  Result<std::vector<Entry>> a = WalkRoot(live, Filter());
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size(), 7u);
  Root snap{.Index = 1, .Path = "D:/data", .ReadPath = "D:/snap/data"};
  Result<std::vector<Entry>> b = WalkRoot(snap, Filter());
  ASSERT_TRUE(b) << b.error().Message();
  ASSERT_EQ(b->size(), 1u);
  EXPECT_EQ((*b)[0].Path, "only.txt");
  // FullPath names the place the file was read from, while Path stays relative and says nothing of
  // the snapshot folder.
  EXPECT_EQ((*b)[0].FullPath, "D:\\snap\\data\\only.txt");
}

TEST_F(WalkTree, EmptyAndFailingWalks) {
  // A folder without files is a success with an empty list, unlike the missing folder below.
  Result<std::vector<Entry>> empty = Walk("D:\\data\\empty");
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->empty());

  Result<std::vector<Entry>> missing = Walk("D:\\nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("walk D:\\nope: "))
      << missing.error().Message();
  // The added "walk ..." prefix must not hide the cause, which callers test for with Is.
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));

  // A folder that cannot be listed fails the whole walk, with its cause.
  const Error denied = ErrnoError(EACCES, "open", "D:\\data\\a");
  dirWalkFunc unlistable = [&](const std::string& root, const platform::WalkFunc& fn) {
    return platform::WalkDir(root, [&](const platform::WalkEntry& e) {
      if (e.path == "D:\\data\\a") {
        if (Error err = fn(e)) return err;
        // Reports the folder a second time, now with an error, after the first call has accepted
        // it. The callback must therefore look at err before it treats the entry as a folder.
        return fn(platform::WalkEntry{.path = e.path, .kind = e.kind, .err = denied});
      }
      return fn(e);
    });
  };
  Result<std::vector<Entry>> failed = walkFrom("D:\\data", Filter(), unlistable);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "walk D:\\data\\a: " + denied.Message());
  EXPECT_TRUE(Is(failed.error(), denied));

  // An entry that vanishes between the listing and its information.
  dirWalkFunc vanishing = [&](const std::string& root, const platform::WalkFunc& fn) {
    return platform::WalkDir(root, [&](const platform::WalkEntry& e) {
      // Removes the file after the walk has listed it and before the callback asks for its
      // information, so the failure comes from the stat step and its message starts with "stat".
      if (e.path == "D:\\data\\ro.txt") ::unlink(Host("ro.txt").c_str());
      return fn(e);
    });
  };
  Result<std::vector<Entry>> gone = walkFrom("D:\\data", Filter(), vanishing);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Message().starts_with("stat D:\\data\\ro.txt: "))
      << gone.error().Message();
}

TEST_F(WalkTree, NamesWindowsWouldTrimStillReachTheirFiles) {
  // Ordinary Windows path handling drops trailing dots and spaces, so these names would lead to
  // other files or to none.
  for (const char* f : {"odd/a.", "odd/b ", "odd/...", "odd/ c"}) Write(f, "1");
  Result<std::vector<Entry>> entries = Walk("D:\\data\\odd");
  ASSERT_TRUE(entries) << entries.error().Message();
  EXPECT_EQ(PathsOf(*entries), (std::vector<std::string>{" c", "...", "a.", "b "}));
  // fillPlatform hides its failures, so a name it could not reach would show only as an empty
  // FileID.
  for (const Entry& e : *entries) EXPECT_EQ(e.FileID.size(), 24u) << e.Path;
}

TEST_F(WalkTree, FillPlatformLeavesFieldsEmptyOnFailure) {
  Entry e;
  fillPlatform(e, "D:\\data\\nope");
  EXPECT_EQ(e.FileID, "");
  EXPECT_EQ(e.Attrs, "");
  // The same entry is filled after the failed attempt, this time from a folder: the function does
  // not ask what kind of entry it is given.
  fillPlatform(e, "D:\\data\\a");
  EXPECT_EQ(e.Attrs, "0x10");
  EXPECT_EQ(e.FileID.size(), 24u);
}

}  // namespace
}  // namespace vellbrim::dirbackup
