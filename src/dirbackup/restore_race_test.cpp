// Another writer in the output folder while a restore runs: folders
// swapped for links, and names for links to a file outside. Nothing of the
// restore lands or changes outside the output folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dirbackup/packset.h"
#include "dirbackup/restore.h"
#include "dirbackup/restore_fixture_test.h"
#include "dirbackup/restore_temps.h"
#include "dirbackup/restore_tree.h"
#include "platform/posix_security.h"

namespace vellbrim::dirbackup {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadText;

// A pack source that runs a hook before each read: the other writer's move
// at a chosen point of the restore.
class HookedSource final : public ExtentSource {
 public:
  HookedSource(ExtentSource& in, std::function<void(int64_t)> hook)
      : in_(in), hook_(std::move(hook)) {}
  IOResult ReadAt(std::span<uint8_t> p, int64_t off) override {
    hook_(off);
    return in_.ReadAt(p, off);
  }
  int64_t PackSize() override { return in_.PackSize(); }

 private:
  ExtentSource& in_;
  std::function<void(int64_t)> hook_;
};

// What a file outside the output looks like: content, time and mode.
std::string Look(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return fmt::format("{} {} {:o}", ReadText(path), st.st_mtim.tv_sec, st.st_mode & 07777);
}

class RestoreRaceTest : public TreeFixture {
 protected:
  void SetUp() override {
    fs::create_directories(outside_);
    std::ofstream(victim_) << "mine";
    ASSERT_EQ(::chmod(victim_.c_str(), 0600), 0);
    const timespec t[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, victim_.c_str(), t, 0), 0);
    before_ = Look(victim_);
  }

  // Nothing but the untouched victim outside.
  void ExpectOutsideUntouched() {
    EXPECT_EQ(EntriesBelow(outside_), std::set<std::string>{"victim"});
    EXPECT_EQ(Look(victim_), before_);
  }

  // Moves the folder at rel below the output aside, inside the output, and
  // puts a link to the outside folder in its place.
  void SwapForLink(const std::string& rel, const std::string& aside) {
    fs::rename(out(rel), out(aside));
    fs::create_directory_symlink(outside_, out(rel));
  }

  std::string out(const std::string& rel) const { return vols_.Host("E", "out/" + rel); }

  // Rows with a descriptor that would change the victim's mode and time.
  void SecuredRow(const std::string& key, int64_t off, const std::string& content) {
    Row(key, off, content, "h1");
  }

  const std::string outside_ = vols_.Host("D", "outside");
  const std::string victim_ = outside_ + "/victim";
  std::string before_;
};

// The held small files of a folder are made when their batch is committed:
// a folder swapped for a link after it was entered keeps them in the real
// folder, now moved.
TEST_F(RestoreRaceTest, AFolderSwappedAfterItWasEnteredKeepsItsFiles) {
  HandMade("x1y22z333");
  Descriptor("h1", platform::PosixSDDL({0, 0, 0604}));
  SecuredRow("1/a/b/victim", 0, "x1");
  SecuredRow("1/a/b/y", 2, "y22");
  SecuredRow("1/c/z", 5, "z333");
  std::unique_ptr<PackSet> set = std::move(OpenPackSet(kPack).value());
  HookedSource src(*set, [&](int64_t off) {
    if (off == 5) SwapForLink("a/b", "moved");
  });
  TreeOutcome t = RestoreTreeFrom(src, cat_, "E:\\out", {});
  ASSERT_FALSE(t.err) << t.err.Message();
  EXPECT_EQ(t.stats.Files, 3);
  ExpectOutsideUntouched();
  EXPECT_EQ(ReadText(out("moved/victim")), "x1");
  EXPECT_EQ(ReadText(out("moved/y")), "y22");
  EXPECT_EQ(ReadText(out("c/z")), "z333");
  EXPECT_TRUE(fs::is_symlink(out("a/b")));
  EXPECT_FALSE(set->Close());
}

// A per-file restore makes the missing folders of its output through the
// folder above each: the folder swapped while the content is written keeps
// the file, and its owner and mode go onto the file restored.
TEST_F(RestoreRaceTest, APerFileRestoreWhoseParentIsSwappedWritesNothingOutside) {
  HandMade("mine");
  Descriptor("h1", platform::PosixSDDL({0, 0, 0604}));
  SecuredRow("1/victim", 0, "mine");
  std::unique_ptr<PackSet> set = std::move(OpenPackSet(kPack).value());
  bool swapped = false;
  HookedSource src(*set, [&](int64_t) {
    if (!std::exchange(swapped, true)) SwapForLink("new/sub", "moved");
  });
  Result<restoreSecurity> sec = beginRestoreSecurity(cat_, false, nullptr);
  ASSERT_TRUE(sec);
  const File row = cat_.Lookup("1/victim").value();
  ReadCount rc = RestoreFrom(src, cat_, "1/victim", "E:\\out\\new\\sub\\victim",
                             [&](restoredFile& o) { return sec->apply(o.fd(), o.target(), row); });
  ASSERT_FALSE(rc.err) << rc.err.Message();
  ExpectOutsideUntouched();
  EXPECT_EQ(ReadText(out("moved/victim")), "mine");
  EXPECT_FALSE(set->Close());
}

// A folder below the output that is a link when the restore comes to it
// is that file's error.
TEST_F(RestoreRaceTest, ALinkBelowTheOutputFolderIsRefused) {
  HandMade("abc");
  Row("1/a/b/x", 0, "abc");
  fs::create_directories(out("a"));
  fs::create_directory_symlink(outside_, out("a/b"));
  TreeOptions opt;
  opt.AllowMissingACL = true;
  TreeOutcome t = Restore("E:\\out", opt);
  EXPECT_EQ(t.err.Message(),
            "1/a/b/x: E:\\out\\a\\b is a link, not a folder: refusing to restore through it");
  ExpectOutsideUntouched();
}

// Another process swaps every leaf folder for a link as soon as it appears
// and puts links to the victim where files are to go, while a tree of a
// few thousand files is restored.
TEST_F(RestoreRaceTest, ARacingWriterNeverRedirectsATreeRestore) {
  constexpr int kFolders = 30;
  constexpr int kPerFolder = 100;
  std::string pack;
  std::vector<std::pair<std::string, std::string>> rows;
  for (int d = 0; d < kFolders; ++d) {
    for (int i = 0; i < kPerFolder; ++i) {
      rows.emplace_back(fmt::format("1/f{:02d}/g1/k{:03d}", d, i), fmt::format("{}-{}", d, i));
    }
    rows.emplace_back(fmt::format("1/f{:02d}/top", d), fmt::format("top {}", d));
  }
  for (const auto& [key, content] : rows) pack += content;
  HandMade(pack);
  Descriptor("h1", platform::PosixSDDL({0, 0, 0604}));
  int64_t off = 0;
  for (const auto& [key, content] : rows) {
    SecuredRow(key, off, content);
    off += static_cast<int64_t>(content.size());
  }

  std::atomic<bool> stop = false;
  std::jthread other([&] {
    std::set<int> swapped, linked;
    while (!stop) {
      for (int d = 0; d < kFolders; ++d) {
        const std::string leaf = out(fmt::format("f{:02d}/g1", d));
        std::error_code ec;
        if (!swapped.contains(d) && fs::is_directory(fs::symlink_status(leaf, ec))) {
          // In one step: the folder moves aside as the link takes its name.
          const std::string aside = out(fmt::format("moved-{:02d}", d));
          fs::create_directory_symlink(outside_, aside, ec);
          if (!ec && ::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, leaf.c_str(),
                                 RENAME_EXCHANGE) == 0) {
            swapped.insert(d);
          }
        }
        const std::string top = out(fmt::format("f{:02d}/top", d));
        if (!linked.contains(d) && fs::is_directory(out(fmt::format("f{:02d}", d)), ec)) {
          // Before the file comes, or after it is in place.
          fs::remove(top, ec);
          fs::create_symlink(victim_, top, ec);
          if (!ec) linked.insert(d);
        }
      }
    }
  });
  TreeOutcome t = Restore("E:\\out");
  stop = true;
  other.join();

  ExpectOutsideUntouched();
  if (t.err) {
    EXPECT_NE(t.err.Message().find("is a link, not a folder: refusing to restore through it"),
              std::string::npos)
        << t.err.Message();
  } else {
    EXPECT_EQ(t.stats.Files, static_cast<int64_t>(rows.size()));
  }
  // Every file restored is inside the output folder, none half-made.
  int64_t regular = 0;
  for (const auto& e : fs::recursive_directory_iterator(vols_.Host("E", "out"))) {
    EXPECT_FALSE(e.path().filename().string().starts_with(kRestoreTempPrefix)) << e.path();
    if (e.is_regular_file() && !e.is_symlink()) ++regular;
  }
  EXPECT_LE(t.stats.Files, static_cast<int64_t>(rows.size()));
  EXPECT_GE(regular + kFolders, t.stats.Files);
}

}  // namespace
}  // namespace vellbrim::dirbackup
