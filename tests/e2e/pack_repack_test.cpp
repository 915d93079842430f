// pack-repack run as a user runs it: a file job on a mapped drive whose
// 2.5 GiB pack was split at 1 GiB, with two restore points an operator
// took with sqlite3. The plan, the run and its published set checked with
// sha256sum, sqlite3 and cmp, every refusal with its exit code, an
// interrupt and a kill.
#include <signal.h>
#include <sys/statvfs.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dirbackup/build.h"
#include "dirbackup/catalog.h"
#include "dirbackup/split.h"
#include "testing/support/data.h"
#include "testing/support/temp_dir.h"
#include "tests/e2e/e2e.h"

namespace vellbrim::e2e {
namespace {

namespace fs = std::filesystem;
constexpr int64_t kGiB = int64_t{1} << 30;
// The product is taken in 64 bits and then halved: 5 GiB / 2 = 2,684,354,560 bytes, which is two
// whole 1 GiB segments and half of one.
constexpr int64_t kPackBytes = 5 * kGiB / 2;
constexpr char kJob[] = "E:\\backups\\dirjobs\\team-docs";
// The Windows name of the folder out() returns. SetUp maps E: to home_/E, so a change to one of
// the two paths must be made in the other.
constexpr char kOut[] = "E:\\backups\\dirjobs\\team-docs-2";
const std::vector<std::string> kFiles = {"a.bin", "b.txt", "c.bin"};
const std::vector<std::string> kPoints = {"tree-20260105T031500Z.db", "tree-20260106T031500Z.db"};

// text with what lies between the first from and the to after it
// replaced by mask.
std::string Masked(const std::string& text, const std::string& from, const std::string& to,
                   const std::string& mask) {
  const size_t a = text.find(from);
  // The search for the end starts after the first match. If either mark is missing the text comes
  // back unmasked, so a golden comparison fails and shows the real output.
  const size_t b = a == std::string::npos ? a : text.find(to, a + from.size());
  if (b == std::string::npos) return text;
  return text.substr(0, a + from.size()) + mask + text.substr(b);
}

// Rows only, as SQL text, so two catalogues can be compared as strings. pack_segments is left out
// because a repack changes the boundaries and its rows have to differ.
std::string Dump(const std::string& db) {
  return Sh("sqlite3 -readonly '" + db +
            "' '.dump files roots meta blocks file_blocks build_prefix' | grep '^INSERT'");
}

// Whether the folder's volume has the 13 GiB a repack of 2.5 GiB needs
// (the set and its 10 GiB headroom).
bool RoomFor(const std::string& dir) {
  struct statvfs st {};
  // A failed statvfs counts as room, so a volume that cannot be probed does not skip the tests.
  // The block count is widened before the multiplication, and 13 GiB is built in 64 bits because
  // it does not fit an int.
  return ::statvfs(dir.c_str(), &st) != 0 ||
         static_cast<uint64_t>(st.f_bavail) * st.f_frsize >= uint64_t{13} << 30;
}

// The costly split pack is built once per suite in proto_ and the tests only copy from it.
// Whatever a test changes lives in its own home_.
class PackRepackTest : public ::testing::Test {
 protected:
  // The engine's pack of three files extended to 2.5 GiB, split at 1 GiB
  // into 0.5, 1 and 1 GiB segments and an empty tail.
  static void SetUpTestSuite() {
    proto_ = new testsupport::TempDir();
    // Leaving here keeps hash_ empty, which SetUp reads as a sign that there is no pack and skips
    // the test.
    if (!RoomFor(proto_->path())) return;
    const std::string src = *proto_ / "src";
    fs::create_directories(src);
    fs::create_directories(*proto_ / "job");
    // The unnamed stream is destroyed at the end of the statement, so the file is flushed and
    // closed before the build reads it.
    std::ofstream(src + "/a.bin", std::ios::binary) << testsupport::RandomBytes(300000, 1);
    std::ofstream(src + "/b.txt", std::ios::binary) << testsupport::Pattern(200000, 2);
    std::ofstream(src + "/c.bin", std::ios::binary) << testsupport::RandomBytes(70000, 3);
    const std::string cat_path = *proto_ / "tree.db";
    Result<dirbackup::Catalog> cat = dirbackup::OpenCatalog(cat_path);
    ASSERT_TRUE(cat);
    dirbackup::BuildOptions opts;
    opts.PackFormat = 2;
    const std::string pack = *proto_ / "job/tree.pack";
    // The root's id is 1, which is why the restores below ask for paths such as 1/a.bin.
    dirbackup::BuildOutcome b =
        dirbackup::BuildRootsWith(Context::Background(), *cat, pack, {dirbackup::Root{1, src, ""}}, opts);
    ASSERT_FALSE(b.err) << b.err.Message();
    ASSERT_FALSE(cat->Close());
    // Growing the file appends zeros after the real pack data, and on a file system with holes
    // they take next to no disk space.
    fs::resize_file(pack, kPackBytes);
    // The hash has to be taken before the split, which leaves tree.pack as an empty tail. It is
    // the raw sha256sum output, 64 hex digits followed by a "-" for standard input and a newline.
    hash_ = Sh("sha256sum < '" + pack + "'");
    dirbackup::SplitOptions split;
    split.SealBytes = kGiB;
    dirbackup::SplitOutcome s = dirbackup::SplitPack(pack, cat_path, split);
    ASSERT_FALSE(s.err) << s.err.Message();
  }
  static void TearDownTestSuite() {
    delete proto_;
    proto_ = nullptr;
  }

  void SetUp() override {
    // The two folders may be on different volumes, so this test's own volume is measured too, even
    // when the suite's pack was built.
    if (hash_.empty() || !RoomFor(home_.path())) {
      GTEST_SKIP() << "a repack of 2.5 GiB needs 13 GiB free (the set and its 10 GiB headroom)";
    }
    fs::create_directories(home_ / "tmp");
    // C: is the host's root, while E: and F: are sibling folders with different serials, so an
    // output on F: stands for another volume than the job's.
    std::ofstream(home_ / "volumes.json")
        << "[{\"volume\": \"C:\", \"path\": \"/\", \"filesystem\": \"NTFS\", \"serial\": 4},"
        << " {\"volume\": \"E:\", \"path\": \"" << home_ / "E"
        << "\", \"filesystem\": \"NTFS\", \"serial\": 5},"
        << " {\"volume\": \"F:\", \"path\": \"" << home_ / "F"
        << "\", \"filesystem\": \"NTFS\", \"serial\": 6}]";
    // In a raw string the doubled backslashes are JSON escapes, so the root is E:\backups. Team
    // Docs carries seal_gib 1, the segment size in effect when a test passes no -seal-gib, and
    // Offsite's empty destination gives the job without a local pack.
    std::ofstream(config())
        << R"({"targets": {"local": {"root": "E:\\backups"}},
               "schedule": {"jobs": [
                 {"name": "Team Docs", "paths": ["C:\\docs"], "destinations": ["local"],
                  "seal_gib": 1},
                 {"name": "Other Job", "paths": ["C:\\other"], "destinations": ["local"]},
                 {"name": "Offsite", "paths": ["C:\\x"], "destinations": [""]}]}})";
    fs::create_directories(home_ / "F");
  }

  std::string config() const { return home_ / "config.json"; }
  std::string job() const { return home_ / "E/backups/dirjobs/team-docs"; }
  std::string out() const { return home_ / "E/backups/dirjobs/team-docs-2"; }
  // The working catalogue lies outside the destination. No option names it: the command has to
  // derive this path from the job, as the refusal test confirms.
  std::string catalogue() const { return home_ / "dirjobs/team-docs/tree.db"; }

  // The job folder with the split pack, its working catalogue and two
  // restore points taken with sqlite3.
  void Place() {
    fs::create_directories(job() + "/catalog");
    fs::create_directories(home_ / "dirjobs/team-docs");
    Sh("cp --sparse=always '" + *proto_ / "job" + "'/* '" + job() + "/'");
    fs::copy_file(*proto_ / "tree.db", catalogue(), fs::copy_options::overwrite_existing);
    for (const std::string& p : kPoints) {
      // VACUUM INTO writes a complete database into one new file and fails if the target already
      // has content, so Place suits a fresh home_.
      Sh("sqlite3 '" + catalogue() + "' \"VACUUM INTO '" + job() + "/catalog/" + p + "'\"");
    }
    // Taken last, once the pack, catalogue and restore points are in place, as the baseline for
    // later comparisons.
    sources_ = SourceHashes();
  }
  std::string SourceHashes() const {
    // Sorting fixes the order, and the names are part of the text, so an added, removed or renamed
    // file shows up as well as a changed one. xargs splits on blanks, which holds while the paths
    // inside the job folder have none.
    return Sh("cd '" + job() + "' && find . -type f | sort | xargs sha256sum && sha256sum '" +
              catalogue() + "'");
  }

  RunResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), "pack-repack");
    return Vellbrim(home_.path(), std::move(args), "", Env());
  }
  EnvList Env() const { return {{"VELLBRIM_VOLUMES", home_ / "volumes.json"}, {"TMPDIR", home_ / "tmp"}}; }
  std::vector<std::string> Args(std::vector<std::string> more = {}) const {
    std::vector<std::string> a = {"-config", config(), "-job", "team-docs", "-out", kOut};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }

  // What sits beside the job's folder: only the job, unless a run
  // published or left something.
  std::string Beside() const {
    std::string names;
    for (const auto& e : fs::directory_iterator(home_ / "E/backups/dirjobs")) {
      // Each name is followed by a space, so the job alone reads "team-docs " and any other entry,
      // whatever its name, makes the text differ.
      names += e.path().filename().string() + " ";
    }
    return names;
  }

  // The published set: the pack's bytes in two 1 GiB segments and a
  // 0.5 GiB tail; each catalogue intact, self-contained, rewritten for the
  // new boundaries and otherwise its source; every file restores.
  void ExpectPublished() {
    // The zero-padded numbers make the shell's sorted order the segment order, and tree.pack is
    // named last because it is the tail. Reading from a pipe gives the same "-" suffix as hash_.
    EXPECT_EQ(Sh("cd '" + out() + "' && cat tree-0*.pack tree.pack | sha256sum"), hash_);
    EXPECT_EQ(Sh("stat -c %s '" + out() + "'/tree-00000?.pack '" + out() + "/tree.pack'"),
              fmt::format("{}\n{}\n{}\n", kGiB, kGiB, kGiB / 2));
    std::vector<std::pair<std::string, std::string>> cats = {{out() + "/working/tree.db", catalogue()}};
    for (const std::string& p : kPoints) cats.push_back({out() + "/catalog/" + p, job() + "/catalog/" + p});
    for (const auto& [copy, from] : cats) {
      SCOPED_TRACE(copy);
      // One output line per result: integrity "ok", journal mode "delete", two segment rows not
      // yet scrubbed, and an empty segment_scrub. The 0.5 GiB tail has no row, so three files
      // match two rows.
      EXPECT_EQ(Sh("sqlite3 -readonly '" + copy +
                   "' 'PRAGMA integrity_check; PRAGMA journal_mode; SELECT idx, length, scrubbed_at "
                   "FROM pack_segments; SELECT COUNT(*) FROM segment_scrub'"),
                fmt::format("ok\ndelete\n1|{}|0\n2|{}|0\n0\n", kGiB, kGiB));
      EXPECT_EQ(Dump(copy), Dump(from));
      // With no match ls complains on stderr, which is dropped, so empty output means there is no
      // -wal, -shm or -journal file beside the copy.
      EXPECT_EQ(Sh("ls '" + copy + "'-* 2>/dev/null"), "");
      for (const std::string& f : kFiles) {
        const std::string restored = home_ / ("out-" + f);
        // The same name is used for every catalogue, so an old file must go first or cmp could
        // pass on the previous round's restore.
        fs::remove(restored);
        RunResult r = Vellbrim(home_.path(), {"dir-restore", "-pack", out() + "/tree.pack", "-catalog",
                                              copy, "-path", "1/" + f, "-out", restored});
        EXPECT_EQ(r.code, 0) << r.err;
        // cmp is silent both on equal files and, on stdout, when a file is missing. The echo gives
        // success a text of its own.
        EXPECT_EQ(Sh("cmp '" + restored + "' '" + *proto_ / ("src/" + f) + "' && echo same"), "same\n");
      }
    }
    EXPECT_EQ(SourceHashes(), sources_);
  }

  static inline testsupport::TempDir* proto_ = nullptr;
  static inline std::string hash_;
  testsupport::TempDir home_;
  std::string sources_;
};

TEST_F(PackRepackTest, UsageAndRefusals) {
  Place();
  const std::string usage = Slurp(std::string(VB_E2E_TESTDATA) + "/pack_repack_usage.txt");
  const std::string cfg = config();
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // Each row holds the arguments, the exit code and the start of stderr. The -1 GiB row names a
  // config that does not exist yet expects the size error, which pins that the size is checked
  // before the config is read. The last two rows have an empty text, so they check the exit code
  // alone.
  const std::vector<Case> cases = {
      {{}, 2, usage + "\npack-repack needs -out: it writes a new set and never replaces the one it reads.\n"},
      {{"-out", kOut}, 2,
       usage + "\npack-repack needs -job: it repacks a configured job and derives every path from it.\n"},
      {{"-out", kOut, "-job", "x", "-seal-gib", "-1", "-config", home_ / "none.json"}, 2,
       "a segment size of -1 GiB is too small: the smallest is 1 GiB\n"},
      {{"-out", kOut, "-job", "x", "-config", home_ / "none.json"}, 1, "cannot read the config: "},
      {{"-out", kOut, "-job", "Team Docs", "-config", cfg}, 2,
       "this host has no file job with the id \"Team Docs\"; job \"Team Docs\" has the id "
       "\"team-docs\" \u2014 use -job team-docs\n"
       "  -job names the job's backup id (its folder under dirjobs), not a path and not the job's "
       "display name.\n"},
      {{"-out", kOut, "-job", "offsite", "-config", cfg}, 1,
       "job \"offsite\" keeps its pack on PBS only, so there is no local pack to repack\n"},
      {{"-out", kOut, "-job", "other-job", "-config", cfg}, 1,
       "destination local holds no E:\\backups\\dirjobs\\other-job folder for job \"other-job\": "
       "there is no pack to repack\n"},
      {{"-out", "team-docs-2", "-job", "team-docs", "-config", cfg}, 2,
       "the output directory team-docs-2 is not an absolute path: name the whole path on the "
       "destination\n"},
      {{"-out", "E:\\backups\\dirjobs\\other-job", "-job", "team-docs", "-config", cfg}, 2,
       "the output folder other-job is job \"Other Job\"'s own folder name: publishing a set under "
       "it would collide with that job\n"},
      {{"-out", "E:\\backups\\dirjobs\\other-job.", "-job", "team-docs", "-config", cfg}, 2, ""},
      {{"-out", "F:\\backups\\dirjobs\\team-docs-2", "-job", "team-docs", "-config", cfg}, 2, ""},
  };
  for (const Case& c : cases) {
    // back() on an empty vector is undefined, and the first row has no arguments.
    SCOPED_TRACE(c.args.empty() ? "" : c.args.back());
    RunResult r = Run(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // Moved aside and put back, so that this refusal comes from the catalogue alone while the pack
  // stays in place.
  fs::rename(catalogue(), catalogue() + ".away");
  RunResult r = Run(Args());
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("cannot read the job's working catalogue " + catalogue() + ": ")) << r.err;
  fs::rename(catalogue() + ".away", catalogue());
  EXPECT_EQ(Beside(), "team-docs ");
  RunResult help = Run({"-h"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.err.find("show what a repack would do \u2014 sizes, segments, space \u2014 and create no output"),
            std::string::npos)
      << help.err;
}

TEST_F(PackRepackTest, PlanRunAndLaidOut) {
  Place();
  RunResult plan = Run(Args({"-plan"}));
  ASSERT_EQ(plan.code, 0) << plan.err;
  const std::string golden = Slurp(std::string(VB_E2E_TESTDATA) + "/pack_repack_plan.txt");
  // Free space differs from one machine and moment to the next, so it is masked before the
  // comparison with the golden text.
  EXPECT_EQ(Masked(plan.out, "  free          ", " on E:\\\n", "<free>"), golden);
  EXPECT_EQ(Beside(), "team-docs ");

  RunResult run = Run(Args({"-progress", "0"}));
  ASSERT_EQ(run.code, 0) << run.err;
  EXPECT_TRUE(run.out.starts_with("repacking E:\\backups\\dirjobs\\team-docs\\tree.pack into a new set at "
                                  "E:\\backups\\dirjobs\\team-docs-2\n"))
      << run.out;
  for (const char* line : {"  copying  1.0 GiB of 2.5 GiB (tree-000001.pack)\n",
                           "  copying  2.5 GiB of 2.5 GiB (tree.pack)\n",
                           "  verified 2.5 GiB of 2.5 GiB (tree.pack)\n",
                           "  catalogues 2 of 2 (tree-20260106T031500Z.db)\n"}) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line << run.out;
  }
  // The cut starts at the newline before "published", so the golden result begins with an empty
  // line.
  const std::string result = run.out.substr(run.out.find("\npublished "));
  EXPECT_EQ(Masked(result, "  sha256       ", " (read back", "<sha256>"),
            Slurp(std::string(VB_E2E_TESTDATA) + "/pack_repack_result.txt"));
  // Masking hid the digest above, so it is checked here. The first 64 characters drop the "  -"
  // that sha256sum adds.
  EXPECT_NE(result.find(hash_.substr(0, 64)), std::string::npos);
  ExpectPublished();
  EXPECT_EQ(Beside(), "team-docs team-docs-2 ");

  // The new set made the job's own: a plan notes the layout, a run does
  // nothing.
  fs::remove_all(job());
  fs::rename(out(), job());
  fs::rename(job() + "/working/tree.db", catalogue());
  fs::remove_all(job() + "/working");
  plan = Run(Args({"-plan"}));
  EXPECT_EQ(plan.code, 0) << plan.err;
  EXPECT_NE(plan.out.find("\n  note          the pack already has this layout; a run would do nothing\n"),
            std::string::npos)
      << plan.out;
  run = Run(Args());
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_TRUE(run.out.ends_with("the pack already has the requested layout (2 segments at 1.0 GiB plus a "
                                "512 MiB tail); nothing to do\n"))
      << run.out;
  EXPECT_EQ(Beside(), "team-docs ");
}

TEST_F(PackRepackTest, InterruptedOrKilledRunsLeaveTheSource) {
  Place();
  std::vector<std::string> args = Args();
  args.insert(args.begin(), "pack-repack");
  {
    Background b(home_.path(), args, Env());
    ASSERT_TRUE(b.WaitForSignalWatch());
    // Waits up to 3000 x 5 ms = 15 s for the run to create something beside the job. The further
    // 200 ms let it get into its work, so the interrupt meets a run with output to remove.
    for (int i = 0; i < 3000 && Beside() == "team-docs "; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    b.Signal(SIGINT);
    RunResult r = b.Wait();
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("repack failed: "), std::string::npos) << r.err;
    // An interrupted run clears its own output, so its message must not ask the user to delete a
    // folder.
    EXPECT_EQ(r.err.find("rmdir /s /q"), std::string::npos) << r.err;
    EXPECT_EQ(Beside(), "team-docs ");
    EXPECT_EQ(SourceHashes(), sources_);
  }
  {
    std::mt19937 rng(std::random_device{}());
    Background b(home_.path(), args, Env());
    ASSERT_TRUE(b.WaitForSignalWatch());
    // Anywhere from 0 to 5999 ms, with a new seed for each run of the test, so the kill meets
    // different stages.
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 6000));
    b.Signal(SIGKILL);
    b.Wait();
  }
  // SIGKILL cannot be handled, so the run has no chance to tidy up. Leftovers are therefore not
  // checked here, just the source.
  EXPECT_EQ(SourceHashes(), sources_);
  // The kill may come after publishing, and then the output folder must already be complete.
  // Otherwise a new run has to succeed despite what the killed one left behind.
  if (!fs::exists(out())) {
    RunResult r = Run(Args());
    ASSERT_EQ(r.code, 0) << r.err;
  }
  ExpectPublished();
}

}  // namespace
}  // namespace vellbrim::e2e
