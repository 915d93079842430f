// dir-restore-local against a job folder made by dir-backup, with restore
// points written by the sqlite3 tool.
#include <fcntl.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "tests/e2e/dirjob.h"

namespace vellbrim::e2e {
namespace {

// Runs dir-restore-local on a job folder and checks its exit code, its output and the files it
// writes. The base fixture keeps the expected tree in files_; Prepare builds the job and copies
// its catalogue twice into catalog/, marking the later-named copy incomplete. The tests mostly go
// through Local, which supplies the command and the job folder, so they differ in their flags
// alone. The larger fixture adds thousands of files before it calls Prepare, which gives a restore
// enough work to be raced or killed midway.
constexpr char kFull[] = "tree-20260105T031500Z.db";
// The timestamp is later than that in kFull, so choosing simply by the newest name would pick this
// incomplete point.
constexpr char kPartial[] = "tree-20260106T000000Z.partial.db";

class DirRestoreLocalTest : public DirJobTest {
 protected:
  void SetUp() override {
    DirJobTest::SetUp();
    // Separate from SetUp so that DirRestoreLocalManyTest can add its files after the base setup
    // but before the build.
    Prepare();
  }
  // The job built in format 2 with a full and an incomplete restore point.
  void Prepare() {
    Build(2);
    std::filesystem::create_directories(Host("catalog"));
    // VACUUM INTO writes a standalone copy of the catalogue. It creates no folder and refuses a
    // target that already has content, so catalog/ is made first and the two names differ.
    Sql(Host("tree.db"), fmt::format("VACUUM INTO '{}'", Host(std::string("catalog/") + kFull)));
    Sql(Host("tree.db"),
        fmt::format("VACUUM INTO '{}'", Host(std::string("catalog/") + kPartial)));
    // Only the copy is marked, and its file rows stay equal to those of kFull, so Listing() is the
    // expected listing for both points.
    Sql(Host(std::string("catalog/") + kPartial),
        "INSERT INTO meta (key, value) VALUES ('incomplete', '1'), "
        "('incomplete_why', 'the build stopped')");
  }
  // The shell sees sql inside double quotes, so it may hold single quotes but no double quote,
  // dollar sign or backquote. A failed ASSERT leaves only this helper; the caller carries on.
  static void Sql(const std::string& db, const std::string& sql) {
    ASSERT_EQ(std::system(fmt::format("sqlite3 '{}' \"{}\"", db, sql).c_str()), 0) << sql;
  }
  // No test here writes none.json, so the successful cases also show that the command works
  // without a readable config.
  RunResult Local(std::vector<std::string> args) {
    args.insert(args.begin(), {"dir-restore-local", "-config", home_ / "none.json", "-dir",
                               "C:\\job"});
    return Run(std::move(args));
  }
  // The size is right-aligned in 12 columns and the root index 1 goes before the key: a.txt with 6
  // bytes gives eleven spaces, then "6  1/a.txt". Lines follow the iteration order of files_.
  std::string Listing() {
    std::string out;
    for (const auto& [key, content] : files_) out += fmt::format("{:12d}  1/{}\n", content.size(), key);
    return out;
  }
};

TEST_F(DirRestoreLocalTest, ListsTheNewestCompleteRestorePointAndNamesTheIncompleteOnes) {
  const std::string head = fmt::format("restore point {}: {} files, {:.1f} MiB\n", kFull,
                                       files_.size(), TotalBytes() / 1048576.0);
  RunResult r = Local({"-list"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, head + "  incomplete restore points beside it (not chosen; name one with "
                          "-catalog): " + kPartial + "\n" + Listing());
  // -list wins over -tree and -path.
  EXPECT_EQ(Local({"-list", "-tree", "-path", "a.txt", "-out", outs_ / "x"}).out, r.out);

  r = Local({"-list", "-catalog", kPartial});
  ASSERT_EQ(r.code, 0) << r.err;
  // Cuts off the headline with its newline, so the rest can be checked alone: an indented line
  // must come next, and the note on other incomplete points must be absent.
  const std::string first = r.out.substr(0, r.out.find('\n') + 1);
  EXPECT_EQ(first, fmt::format("restore point {}: {} files, {:.1f} MiB\n", kPartial,
                               files_.size(), TotalBytes() / 1048576.0));
  EXPECT_TRUE(r.out.substr(first.size()).starts_with("  ")) << r.out;
  EXPECT_EQ(r.out.find("beside it"), std::string::npos);
  EXPECT_TRUE(r.out.ends_with(Listing()));
}

TEST_F(DirRestoreLocalTest, RestoresTheTreeAndOneFile) {
  const std::string tree = outs_ / "tree";
  // -tree must win over -path, and the trailing slash must not show up in the folder names printed
  // below.
  RunResult r = Local({"-tree", "-path", "ignored", "-out", tree + "/"});
  ASSERT_EQ(r.code, 0) << r.err;
  // With a single root the files go straight into the output folder, so the root line names the
  // same folder as the headline.
  EXPECT_EQ(r.out, fmt::format("restored {} files, {:.1f} MiB into {}\n"
                               "  root 1 C:/tree -> {} ({} files)\n"
                               "  from C:\\job\\tree.pack\n"
                               "  restore point 2026-01-05T03:15:00Z\n",
                               files_.size(), TotalBytes() / 1048576.0, tree, tree,
                               files_.size()));
  for (const auto& [key, content] : files_) EXPECT_EQ(Slurp(tree + "/" + key), content) << key;

  const std::string one = outs_ / "one.txt";
  r = Local({"-path", "a.txt", "-out", one, "-catalog", kPartial});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("restored 1/a.txt (6 bytes) to " + one +
                                ", hash verified\n  from C:\\job\\tree.pack\n  "))
      << r.out;
  // The inner find lands on the "from" line and the outer one on the line break after it, so this
  // checks the third line of the output.
  EXPECT_TRUE(r.out.substr(r.out.find("\n  ", r.out.find("from"))).starts_with("\n  INCOMPLETE"))
      << r.out;
  EXPECT_EQ(r.out.find("\n  restore point "), std::string::npos);
  EXPECT_EQ(Slurp(one), "alpha\n");
}

TEST_F(DirRestoreLocalTest, AFileWithoutDescriptorNeedsTheAllowance) {
  // Empties the descriptor in kFull alone, the point used when -catalog is absent.
  Sql(Host(std::string("catalog/") + kFull), "UPDATE files SET sd = '' WHERE path = '1/a.txt'");
  RunResult r = Local({"-path", "a.txt", "-out", outs_ / "a"});
  // A refused or failed restore exits with 1; a wrong command line exits with 2, as UsageErrors
  // expects.
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.ends_with(
      "restore failed: refusing to restore \"1/a.txt\": the catalogue holds no Windows security "
      "descriptor for it, so its owner and permissions cannot be restored. Restore with "
      "-allow-missing-acl to write it with inherited permissions\n"))
      << r.err;
  r = Local({"-path", "a.txt", "-out", outs_ / "a", "-allow-missing-acl"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\n  restored with inherited permissions: the catalogue held no Windows "
                       "security descriptor for it\n"),
            std::string::npos)
      << r.out;
}

TEST_F(DirRestoreLocalTest, UsageErrors) {
  // Calls Run directly because Local would add -dir, and its absence is what brings up the full
  // usage text.
  RunResult r = Run({"dir-restore-local", "-list"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err,
            "usage: vellbrim dir-restore-local -dir <target>\\dirjobs\\<id> [-catalog <name>] "
            "(-list | -path <p> -out <file> | -tree -out <dir> [-root <index|path|all>]) "
            "[-allow-missing-acl]\n");
  r = Local({"-tree"});
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(r.err.ends_with("dir-restore-local needs -out, or -list\n")) << r.err;
  r = Local({"-out", outs_ / "x"});
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(r.err.ends_with("dir-restore-local needs -path and -out, -tree, or -list\n"))
      << r.err;
  r = Local({"-path", "nowhere.txt", "-out", outs_ / "x"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.ends_with(fmt::format("restore failed: \"nowhere.txt\" is not in {}, which "
                                          "describes the tree as it was at that point\n",
                                          kFull)))
      << r.err;
}

// The tree with 3,000 more files in 30 folders besides.
class DirRestoreLocalManyTest : public DirRestoreLocalTest {
 protected:
  void SetUp() override {
    // Skips the direct parent's SetUp, which would run Prepare before the extra files exist.
    DirJobTest::SetUp();
    for (int d = 0; d < kFolders; ++d) {
      ASSERT_FALSE(vol_.Mkdir(fmt::format("tree\\f{:02d}", d)));
      ASSERT_FALSE(vol_.Mkdir(fmt::format("tree\\f{:02d}\\g1", d)));
      // Folder 7 and file 42 give the key f07/g1/k042 with the content "7/42". No two of these
      // files share a content, so a misplaced one is noticed.
      for (int i = 0; i < 100; ++i) Put(fmt::format("f{:02d}/g1/k{:03d}", d, i), fmt::format("{}/{}", d, i));
    }
    Prepare();
  }
  // The restore's temporaries below out.
  static std::set<std::string> Temps(const std::string& out) {
    std::set<std::string> found;
    std::error_code ec;
    // Runs while a restore changes the folder, so errors go to ec and do not throw. A missing
    // folder gives an empty set, and an error midway ends the walk with what was found so far.
    for (auto it = std::filesystem::recursive_directory_iterator(out, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().filename().string().starts_with(".restore-")) found.insert(it->path());
    }
    return found;
  }
  static constexpr int kFolders = 30;
};

// Another process swaps each leaf folder for a link to a folder outside as
// soon as it appears: the tree restore writes nothing there, and either
// restores every file inside its output or names the link it refused.
TEST_F(DirRestoreLocalManyTest, AnotherWriterInTheOutputCannotRedirectTheTree) {
  const std::string tree = outs_ / "tree";
  const std::string outside = outs_ / "outside";
  std::filesystem::create_directories(outside);
  std::atomic<bool> stop = false;
  std::jthread other([&] {
    std::set<int> swapped;
    while (!stop && static_cast<int>(swapped.size()) < kFolders) {
      for (int d = 0; d < kFolders; ++d) {
        const std::string leaf = fmt::format("{}/f{:02d}/g1", tree, d);
        std::error_code ec;
        // symlink_status does not follow links, so only a real folder is swapped. A leaf that does
        // not exist yet is tried again in the next round.
        if (swapped.contains(d) || !std::filesystem::is_directory(std::filesystem::symlink_status(leaf, ec))) {
          continue;
        }
        const std::string aside = fmt::format("{}/moved-{:02d}", tree, d);
        std::filesystem::create_directory_symlink(outside, aside, ec);
        // RENAME_EXCHANGE swaps both names in one step, so the leaf name is never missing in
        // between. For f07 the link is now at f07/g1 and the real folder, with its files, at
        // moved-07.
        if (!ec && ::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, leaf.c_str(), RENAME_EXCHANGE) == 0) {
          swapped.insert(d);
        }
      }
    }
  });
  RunResult r = Local({"-tree", "-out", tree});
  stop = true;
  // Joined before the checks, so no folder moves while the output is read.
  other.join();
  EXPECT_TRUE(std::filesystem::is_empty(outside));
  // Timing decides between refusal and success, so both are accepted.
  if (r.code != 0) {
    EXPECT_NE(r.err.find("is a link, not a folder: refusing to restore through it"), std::string::npos)
        << r.err;
  } else {
    // Every file is in the output, in its folder or in the one moved aside.
    for (const auto& [key, content] : files_) {
      std::string at = tree + "/" + key;
      if (key.starts_with("f") && key.find("/g1/") != std::string::npos) {
        // For f07/g1/k042, substr(1, 2) is "07" and the tail three past the start of "/g1/" is
        // "/k042", giving moved-07/k042.
        const std::string moved = tree + "/moved-" + key.substr(1, 2) + key.substr(key.find("/g1/") + 3);
        if (std::filesystem::exists(moved)) at = moved;
      }
      EXPECT_EQ(Slurp(at), content) << key;
    }
  }
  EXPECT_EQ(Temps(tree), std::set<std::string>{});
}

// A tree restore killed while it writes leaves temporaries; the next one
// into the same folder removes them and says how many.
TEST_F(DirRestoreLocalManyTest, TheNextRestoreRemovesWhatAKilledOneLeft) {
  const std::string tree = outs_ / "tree";
  {
    Background b(home_.path(),
                 {"dir-restore-local", "-config", home_ / "none.json", "-dir", "C:\\job", "-tree",
                  "-out", tree},
                 {{"VELLBRIM_VOLUMES", vol_.MapFile()}});
    // Killed once a batch of small files waits for its flush, or when the
    // restore ended first.
    bool writing = false;
    // Polls for at least 12 seconds (60,000 pauses of 200 microseconds) unless 20 temporaries show
    // up sooner. Running out is no failure; left may then be 0.
    for (int i = 0; i < 60000 && !writing; ++i) {
      writing = Temps(tree).size() >= 20;
      if (!writing) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // SIGKILL cannot be caught, so the process has no chance to remove its temporaries. They are
    // counted after Wait, when their number can no longer change.
    b.Signal(SIGKILL);
    (void)b.Wait();
  }
  const size_t left = Temps(tree).size();
  RunResult r = Local({"-tree", "-out", tree});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Temps(tree), std::set<std::string>{});
  if (left > 0) {
    EXPECT_NE(r.err.find(fmt::format(
                  "msg=\"removed the temporary files of earlier restores that were stopped\" "
                  "files={} ",
                  left)),
              std::string::npos)
        << r.err;
  }
  for (const auto& [key, content] : files_) EXPECT_EQ(Slurp(tree + "/" + key), content) << key;
}

}  // namespace
}  // namespace vellbrim::e2e
