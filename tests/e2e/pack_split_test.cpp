// pack-split run as a user runs it: a small real pack extended to 2.5 GiB
// and split at 1 GiB on a mapped drive (by job) and on a share (by folder,
// with and without the server's copy), interrupted and killed and run
// again; after each split the segments hold the pack's bytes, the
// catalogue records them, and every file restores.
#include <signal.h>
#include <sys/statvfs.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dirbackup/build.h"
#include "dirbackup/catalog.h"
#include "testing/support/data.h"
#include "testing/support/temp_dir.h"
#include "tests/e2e/e2e.h"

namespace vellbrim::e2e {
namespace {

constexpr int64_t kGiB = int64_t{1} << 30;
constexpr int64_t kPackBytes = 5 * kGiB / 2;
// Unescaped this is \\fileserver\backups\dirjobs\team-docs. SetUp maps the share itself to
// home_/S, so the host path is S/dirjobs/team-docs without a backups level.
constexpr char kShareJob[] = "\\\\fileserver\\backups\\dirjobs\\team-docs";
const std::vector<std::string> kFiles = {"a.bin", "b.txt", "c.bin"};

// proto_ keeps one unsplit pack and its catalogue for the suite. A split alters both in place, so
// each test that splits works on the copies Place makes in its own home_.
class PackSplitTest : public ::testing::Test {
 protected:
  // The pack the engine built from three files, then extended to 2.5 GiB
  // without taking room, and its hash.
  static void SetUpTestSuite() {
    proto_ = new testsupport::TempDir();
    const std::string src = *proto_ / "src";
    std::filesystem::create_directories(src);
    std::ofstream(src + "/a.bin", std::ios::binary) << testsupport::RandomBytes(300000, 1);
    std::ofstream(src + "/b.txt", std::ios::binary) << testsupport::Pattern(200000, 2);
    std::ofstream(src + "/c.bin", std::ios::binary) << testsupport::RandomBytes(70000, 3);
    Result<dirbackup::Catalog> cat = dirbackup::OpenCatalog(*proto_ / "tree.db");
    ASSERT_TRUE(cat);
    dirbackup::BuildOptions opts;
    opts.PackFormat = 2;
    dirbackup::BuildOutcome b = dirbackup::BuildRootsWith(
        Context::Background(), *cat, *proto_ / "tree.pack", {dirbackup::Root{1, src, ""}}, opts);
    ASSERT_FALSE(b.err) << b.err.Message();
    // The catalogue is closed before Place copies its file by path.
    ASSERT_FALSE(cat->Close());
    std::filesystem::resize_file(*proto_ / "tree.pack", kPackBytes);
    // Hashes the whole pack before any test divides it. The text keeps the "-" and newline
    // sha256sum prints for standard input, and ExpectSplit compares against output of the same
    // form.
    hash_ = Sh("sha256sum < '" + *proto_ / "tree.pack" + "'");
  }
  static void TearDownTestSuite() {
    delete proto_;
    proto_ = nullptr;
  }

  void SetUp() override {
    struct statvfs fs {};
    // The test is skipped when the call succeeds and reports less than 12 GiB. If statvfs fails,
    // the test goes ahead.
    if (::statvfs(home_.path().c_str(), &fs) == 0 &&
        static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize < uint64_t{12} << 30) {
      GTEST_SKIP() << "a split needs 12 GiB free (one segment and the margin)";
    }
    for (const char* d : {"E/backups/dirjobs/team-docs", "S/dirjobs/team-docs", "cat"}) {
      std::filesystem::create_directories(home_ / d);
    }
    // The share name is escaped twice, for C++ and for JSON: eight backslashes here are four in
    // the file and two in the parsed value.
    std::ofstream(home_ / "volumes.json")
        << "[{\"volume\": \"E:\", \"path\": \"" << home_ / "E"
        << "\", \"filesystem\": \"NTFS\", \"serial\": 5},"
        << " {\"volume\": \"\\\\\\\\fileserver\\\\backups\", \"path\": \"" << home_ / "S"
        << "\", \"filesystem\": \"NTFS\", \"serial\": 6}]";
    // Team Docs is the job that can be split, Offsite has no local destination, and VMs lists a
    // machine instead of paths, so dc1 can be tried as an id that is no file job.
    std::ofstream(home_ / "config.json")
        << R"({"targets": {"local": {"root": "E:\\backups"}},
               "schedule": {"jobs": [
                 {"name": "Team Docs", "paths": ["C:\\docs"], "destinations": ["local"],
                  "seal_gib": 1},
                 {"name": "Offsite", "paths": ["C:\\x"], "destinations": [""]},
                 {"name": "VMs", "vms": ["dc1"], "destinations": ["local"]}]}})";
  }

  // The job folder on E: or on the share, with a fresh copy of the pack and
  // of its catalogue.
  std::string Place(const std::string& where) {
    // "E" gives E/backups/dirjobs/team-docs and "S" gives S/dirjobs/team-docs, because the drive
    // is mapped above the backups folder and the share at it.
    const std::string job = home_ / (where + "/" + (where == "E" ? "backups/" : "") +
                                     "dirjobs/team-docs");
    for (const auto& e : std::filesystem::directory_iterator(job)) {
      std::filesystem::remove(e.path());
    }
    // The zeros are copied as holes, so placing the pack takes little time or room.
    Sh("cp --sparse=always '" + *proto_ / "tree.pack" + "' '" + job + "/tree.pack'");
    std::filesystem::copy_file(*proto_ / "tree.db", catalogue(),
                               std::filesystem::copy_options::overwrite_existing);
    // SQLite could apply a leftover write-ahead log to the fresh catalogue, so the side files go
    // too. Removing a file that is not there is no error.
    std::filesystem::remove(catalogue() + "-wal");
    std::filesystem::remove(catalogue() + "-shm");
    return job;
  }
  std::string catalogue() const { return home_ / "cat/tree.db"; }

  RunResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), "pack-split");
    return Vellbrim(home_.path(), std::move(args), "",
                    {{"VELLBRIM_VOLUMES", home_ / "volumes.json"}});
  }
  // Names the folder instead of a job, so the segment size is given here. The run by job leaves it
  // out and relies on seal_gib in the config.
  std::vector<std::string> ShareArgs() const {
    return {"-config", home_ / "config.json", "-dir", kShareJob, "-catalog", catalogue(),
            "-seal-gib", "1"};
  }

  // Three segments of 0.5, 1 and 1 GiB and an empty tail that hold the
  // pack's bytes, their rows, the record cleared, and every file restored.
  void ExpectSplit(const std::string& job) {
    // Segments in number order and then the tail give back the original byte order. The tail is
    // listed although it is empty, so bytes wrongly left in it would change the hash.
    EXPECT_EQ(Sh("cd '" + job + "' && cat tree-000001.pack tree-000002.pack tree-000003.pack "
                 "tree.pack | sha256sum"),
              hash_);
    EXPECT_EQ(Sh("stat -c %s '" + job + "'/tree-00000?.pack '" + job + "/tree.pack'"),
              fmt::format("{}\n{}\n{}\n0\n", kGiB / 2, kGiB, kGiB));
    // Three rows for four files: the empty tail is not recorded as a segment.
    EXPECT_EQ(Sh("sqlite3 '" + catalogue() + "' 'SELECT idx, length FROM pack_segments'"),
              fmt::format("1|{}\n2|{}\n3|{}\n", kGiB / 2, kGiB, kGiB));
    // quote() prints an empty text as '', which tells it from NULL and from a missing row. Two
    // lines mean that both keys are still there with their values cleared.
    EXPECT_EQ(Sh("sqlite3 '" + catalogue() +
                 "' \"SELECT quote(value) FROM meta WHERE key LIKE 'pack_split%'\""),
              "''\n''\n");
    for (const std::string& f : kFiles) {
      const std::string out = home_ / ("out-" + f);
      RunResult r = Vellbrim(home_.path(),
                             {"dir-restore", "-pack", job + "/tree.pack", "-catalog", catalogue(),
                              "-path", "1/" + f, "-out", out});
      EXPECT_EQ(r.code, 0) << r.err;
      // The echo runs only if cmp found no difference, so a missing or shorter file cannot pass as
      // equal.
      EXPECT_EQ(Sh("cmp '" + out + "' '" + *proto_ / ("src/" + f) + "' && echo same"), "same\n");
    }
  }

  static inline testsupport::TempDir* proto_ = nullptr;
  static inline std::string hash_;
  testsupport::TempDir home_;
};

TEST_F(PackSplitTest, UsageAndRefusals) {
  const std::string cfg = home_ / "config.json";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // No pack is placed for these cases, so each must be refused before a pack is needed. The blank
  // id is expected to be trimmed to "", and dc1 to be unknown because it belongs to a job without
  // paths.
  const std::vector<Case> cases = {
      {{}, 2, "usage: vellbrim pack-split -job <id> [-seal-gib N] [-no-server-copy]\n"},
      {{"-seal-gib", "x"}, 2, "invalid value \"x\" for flag -seal-gib: "},
      {{"-job", "x", "-config", home_ / "none.json"}, 1, "cannot read the config: "},
      {{"-job", "  ", "-config", cfg}, 1, "this host has no file job with the id \"\"\n"},
      {{"-job", "dc1", "-config", cfg}, 1, "this host has no file job with the id \"dc1\"\n"},
      {{"-job", "offsite", "-config", cfg}, 1,
       "job \"offsite\" keeps its pack on PBS only, so there is no local pack to split\n"},
      {{"-job", "team-docs", "-config", cfg, "-catalog", home_ / "nope.db"}, 1,
       "cannot read the job's catalogue " + home_ / "nope.db" + ": "},
  };
  for (const Case& c : cases) {
    RunResult r = Run(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    // Prefixes are compared because some messages go on with the reason the system gave.
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
  }
  // A folder under a configured destination is reached through it.
  RunResult d = Run({"-config", cfg, "-dir", "E:\\backups\\dirjobs\\team-docs", "-catalog",
                     home_ / "nope.db"});
  // The run still fails on the missing catalogue, but the line naming the destination has been
  // printed by then, which shows how the folder was reached.
  EXPECT_EQ(d.code, 1);
  EXPECT_EQ(d.out, "using destination local as E:\\backups, in its own logon session\n");
  RunResult help = Run({"-h"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.err.find("-dir string\n    \tthe job directory on its destination, for example "
                          "\\\\fileserver\\backups\\dirjobs\\team-docs"),
            std::string::npos)
      << help.err;
}

TEST_F(PackSplitTest, ByJobOnAMappedDriveTheClientCopies) {
  const std::string job = Place("E");
  RunResult r = Run({"-config", home_ / "config.json", "-job", "team-docs", "-catalog",
                     catalogue(), "-progress", "0"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("splitting E:\\backups\\dirjobs\\team-docs\\tree.pack\n"))
      << r.out;
  // After the first 1 GiB is moved, 2.5 - 1.0 = 1.5 GiB is left.
  EXPECT_NE(r.out.find("  moved 1.0 GiB, 1.5 GiB left, 1 segments\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nsplit 2.5 GiB into 3 segment(s) in "), std::string::npos) << r.out;
  // Two segments of 1 GiB are moved and the remaining 0.5 GiB is not, hence 2.0 of 2.5 GiB. On a
  // mapped drive none of them is copied by the server.
  EXPECT_TRUE(r.out.ends_with(": moved 2.0 GiB of 2.5 GiB, 0 copied by the server\n")) << r.out;
  ExpectSplit(job);
  // The display name in another case finds the job, and the folder is the
  // text as typed.
  r = Run({"-config", home_ / "config.json", "-job", "TEAM DOCS", "-catalog", catalogue()});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("split failed: the pack E:\\backups\\dirjobs\\TEAM-DOCS\\tree.pack is "
                       "not there: "),
            std::string::npos)
      << r.err;
  r = Run({"-config", home_ / "config.json", "-job", "team-docs", "-catalog", catalogue()});
  EXPECT_EQ(r.code, 0) << r.err;
  // Drops the opening line and compares the rest exactly. Without a newline npos + 1 wraps to 0
  // and the whole output is compared.
  EXPECT_EQ(r.out.substr(r.out.find('\n') + 1),
            "the pack is already divided into 3 segment(s); nothing to do\n");
}

TEST_F(PackSplitTest, ByFolderOnAShareTheServerCopies) {
  const std::string job = Place("S");
  RunResult r = Run(ShareArgs());
  ASSERT_EQ(r.code, 0) << r.err;
  // The same 2.0 GiB as on the drive, now with both moved segments copied by the server.
  EXPECT_TRUE(r.out.ends_with(": moved 2.0 GiB of 2.5 GiB, 2 copied by the server\n")) << r.out;
  ExpectSplit(job);
}

// An interrupt, then a kill at a random moment, then a run to the end, all
// copying through the client.
TEST_F(PackSplitTest, InterruptedOrKilledSplitsFinishWhenRunAgain) {
  std::vector<std::string> args = ShareArgs();
  args.push_back("-no-server-copy");
  const std::string job = Place("S");
  // Background takes the command name as part of the arguments, while Run adds it, so it is taken
  // off again before the last run.
  args.insert(args.begin(), "pack-split");
  const EnvList env = {{"VELLBRIM_VOLUMES", home_ / "volumes.json"}};
  {
    Background b(home_.path(), args, env);
    ASSERT_TRUE(b.WaitForSignalWatch());
    // The highest-numbered segment is the one to wait for, as the split works from the end of the
    // pack. The wait is at most 3000 x 5 ms = 15 s.
    for (int i = 0; i < 3000 && !std::filesystem::exists(job + "/tree-000003.pack"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    b.Signal(SIGINT);
    RunResult r = b.Wait();
    EXPECT_EQ(r.code, 1);
    const size_t at = r.err.rfind("split failed: ");
    // Must stop the test here, since substr would throw if the message were not found.
    ASSERT_NE(at, std::string::npos) << r.err;
    const std::string last = r.err.substr(at);
    // Two endings are accepted, depending on when the interrupt lands: the hint to run again, or
    // the cancelled copy of the first segment being made, tree-000003.pack.
    EXPECT_TRUE(last.ends_with("(run it again to continue)\n") ||
                last.starts_with("split failed: copy tree-000003.pack: context canceled\n"))
        << r.err;
  }
  {
    std::mt19937 rng(std::random_device{}());
    Background b(home_.path(), args, env);
    ASSERT_TRUE(b.WaitForSignalWatch());
    // Between 0 and 1499 ms, so the kill can land before, during or after the work that the
    // interrupted run left over.
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 1500));
    b.Signal(SIGKILL);
    b.Wait();
  }
  args.erase(args.begin());
  RunResult r = Run(args);
  ASSERT_EQ(r.code, 0) << r.err;
  // If the killed run had already finished, this one finds nothing to do. Otherwise it completes
  // the split, with no segment copied by the server.
  EXPECT_TRUE(r.out.ends_with(" 0 copied by the server\n") ||
              r.out.ends_with("nothing to do\n"))
      << r.out;
  // However the earlier runs ended, the result must equal that of an undisturbed split, down to
  // the cleared records in meta.
  ExpectSplit(job);
}

}  // namespace
}  // namespace vellbrim::e2e
