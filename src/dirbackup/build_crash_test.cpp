// Builds killed at each durable step of the driver, its batches and its
// seals (the first, a middle and the last time the child reaches each),
// then run again in this process: the rerun resumes from exactly the
// committed length when the prefix can be trusted, nothing committed is
// lost, and the pack and the catalogue end up whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "core/encoding.h"
#include "core/hash.h"
#include "dirbackup/appender.h"
#include "dirbackup/blockreader.h"
#include "dirbackup/blockwriter.h"
#include "dirbackup/build.h"
#include "dirbackup/fixture_test.h"
#include "dirbackup/packformat.h"
#include "dirbackup/packset.h"
#include "dirbackup/restore.h"
#include "dirbackup/walk.h"
#include "testing/support/child.h"
#include "testing/support/data.h"

namespace vellbrim::dirbackup {
namespace {

using testsupport::RandomBytes;

constexpr int64_t kSeal = int64_t{4} << 20;
constexpr int64_t kBatchBytes = int64_t{1} << 20;
constexpr int kBatchFiles = 400;
constexpr int kSmallFiles = 2990;
constexpr int kBigFiles = 5;
constexpr int kTreeFiles = kSmallFiles + kBigFiles + 1;
const char kSource[] = "E:\\src";

// One scenario: children run one after the other in a fresh job folder,
// each killed at its point (or run through for "none"); the last one is
// the kill under test.
struct Step {
  std::string point;
  int k = 1;
};
struct Scenario {
  std::string name;
  std::vector<Step> steps;
};

// The drive E: holds the source tree and the job folders, for this process
// and, through the volumes file, for the children.
class BuildCrashTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    vols_ = new TestVolumes({"E:"});
    const std::string src = vols_->Host("E", "src");
    for (int i = 0; i < kSmallFiles; ++i) {
      const std::string dir = src + "/d" + std::to_string(i % 30);
      std::filesystem::create_directories(dir);
      const size_t n = 200 + (i * 7919) % 1800;
      const std::string content = i % 2 == 0 ? RandomBytes(n, i) : testsupport::Pattern(n, i % 7);
      std::ofstream(dir + "/f" + std::to_string(i), std::ios::binary) << content;
    }
    // Larger than a format-2 batch.
    for (int i = 0; i < kBigFiles; ++i) {
      std::ofstream(src + "/big" + std::to_string(i), std::ios::binary)
          << RandomBytes(3 * kBatchBytes / 2, 1000 + i);
    }
    const int fd = ::open((src + "/sparse").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    const std::string head = RandomBytes(4096, 7), tail = RandomBytes(4096, 8);
    EXPECT_EQ(::pwrite(fd, head.data(), head.size(), 0), 4096);
    EXPECT_EQ(::pwrite(fd, tail.data(), tail.size(), (int64_t{64} << 20) - 4096), 4096);
    ::close(fd);
    std::ofstream(vols_->Host("E", "volumes.json"))
        << "[{\"volume\": \"E:\", \"path\": \"" << vols_->Host("E", "")
        << "\", \"filesystem\": \"NTFS\", \"serial\": 1}]";
  }
  static void TearDownTestSuite() {
    delete vols_;
    vols_ = nullptr;
  }

  // Runs the child on job; its exit status, with its standard output in
  // out when given.
  static testsupport::ExitStatus RunChild(const std::string& job, int format, const Step& s,
                                          const std::string& out = "") {
    Result<std::unique_ptr<testsupport::Child>> c = testsupport::Child::Start(
        {.program = VB_DIRBACKUP_CRASH_EXE,
         .args = {"E:\\" + job, "build", std::to_string(kSeal), std::to_string(kBatchBytes),
                  s.point, std::to_string(s.k), std::to_string(format), kSource,
                  std::to_string(kBatchFiles)},
         .env = {{"VELLBRIM_VOLUMES", vols_->Host("E", "volumes.json")}},
         .stdout_file = out.empty() ? vols_->Host("E", job + ".out") : out,
         .stderr_file = vols_->Host("E", job + ".err")});
    if (!c) return {};
    return (*c)->Wait(std::chrono::seconds(120)).value_or(testsupport::ExitStatus{});
  }

  // The scenarios of one format: every point of a fresh build at its
  // first, middle and last occurrence; a resumed build killed at its own
  // steps; and a rebuild over a finished build killed before its first
  // commit.
  static std::vector<Scenario> Scenarios(int format) {
    const std::string job = "count" + std::to_string(format);
    std::filesystem::create_directories(vols_->Host("E", job));
    const std::string out = vols_->Host("E", job + ".txt");
    testsupport::ExitStatus st = RunChild(job, format, {"count", 1}, out);
    EXPECT_EQ(st.code, 0);
    std::vector<Scenario> all;
    std::istringstream in(testsupport::ReadText(out));
    std::string point;
    int n = 0;
    while (in >> point >> n) {
      for (int k : std::set<int>{1, (n + 1) / 2, n}) {
        all.push_back({point + " #" + std::to_string(k), {{point, k}}});
      }
    }
    EXPECT_GT(all.size(), 20u);
    const Step interrupted{"batch-synced", 3};
    for (const char* p : {"build-pack-truncated", "batch-committed"}) {
      all.push_back({std::string("resumed, ") + p, {interrupted, {p, 1}}});
    }
    for (const char* p : {"build-marked", "build-generation-recorded", "build-pack-reset"}) {
      all.push_back({std::string("rebuilt, ") + p, {{"none", 1}, {p, 1}}});
    }
    return all;
  }

  static TestVolumes* vols_;
};

TestVolumes* BuildCrashTest::vols_ = nullptr;

std::string Sql(const std::string& db, const std::string& sql) { return Cli(db, sql); }

std::set<std::string> Lines(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.insert(line);
  return out;
}

// The rows and block lists as text lines, to compare before and after.
std::set<std::string> RowLines(const std::string& db) {
  std::set<std::string> out = Lines(Sql(
      db, "SELECT path, archive_offset, archive_length, sha256, size FROM files ORDER BY path"));
  out.merge(Lines(Sql(db,
                      "SELECT fb.path, fb.seq, b.offset, b.stored_len, hex(b.sha256) FROM "
                      "file_blocks fb JOIN blocks b ON b.id = fb.block_id ORDER BY 1, 2")));
  return out;
}

// sha256sum of the first n bytes of the segments then the tail, as the
// shell reads them.
std::string ShellHash(const std::string& dir, int64_t n) {
  const std::string head = n < 0 ? "cat" : "head -c " + std::to_string(n);
  const std::string out =
      Shell("cd '" + dir + "' && cat $(ls tree-0*.pack 2>/dev/null) tree.pack " + "2>/dev/null | " +
            head + " | sha256sum");
  return out.substr(0, 64);
}

// The source files' contents by key, read once.
const std::map<std::string, std::string>& Sources(const std::string& source_host) {
  static const std::map<std::string, std::string> contents = [&] {
    std::map<std::string, std::string> m;
    Result<std::vector<Entry>> entries = Walk(source_host);
    EXPECT_TRUE(entries);
    for (const Entry& e : entries.value_or(std::vector<Entry>{})) {
      m["1/" + e.Path] = testsupport::ReadText(source_host + "/" + e.Path);
    }
    return m;
  }();
  return contents;
}

// Every file of the tree has a row whose content, read back through the
// pack set, equals the source byte for byte.
void ExpectWholeTree(Catalog& cat, PackSet& set, const std::string& source_host, int format) {
  const std::map<std::string, std::string>& sources = Sources(source_host);
  Result<std::unique_ptr<v2Reader>> reader = newV2Reader(cat);
  ASSERT_TRUE(reader);
  int files = 0;
  ASSERT_FALSE(cat.Walk([&](const File& f) -> Error {
    ++files;
    auto it = sources.find(f.Path);
    if (it == sources.end()) return Errorf("{} has no source", f.Path);
    const std::string& want = it->second;
    std::string got;
    if (format == PackFormatV1) {
      got.resize(static_cast<size_t>(f.Length));
      IOResult r = set.ReadAt({reinterpret_cast<uint8_t*>(got.data()), got.size()}, f.Offset);
      EXPECT_EQ(r.n, got.size()) << f.Path;
    } else {
      ReadCount r = (*reader)->ReadFile(
          set,
          [&](std::span<const uint8_t> b) {
            got.append(reinterpret_cast<const char*>(b.data()), b.size());
            return Error();
          },
          f);
      EXPECT_FALSE(r.err) << f.Path << ": " << r.err.Message();
    }
    EXPECT_TRUE(got == want) << f.Path;
    return {};
  }));
  EXPECT_EQ(files, kTreeFiles);
}

// Runs one scenario's children, then the rerun, and checks what it left.
void RunScenario(
    TestVolumes& vols, int format, const Scenario& sc, size_t i,
    const std::function<testsupport::ExitStatus(const std::string&, const Step&)>& child) {
  SCOPED_TRACE("format " + std::to_string(format) + ", " + sc.name);
  const std::string job = "f" + std::to_string(format) + "-" + std::to_string(i);
  const std::string dir = vols.Host("E", job);
  const std::string db = dir + "/tree.db";
  std::filesystem::create_directories(dir);
  for (size_t s = 0; s < sc.steps.size(); ++s) {
    testsupport::ExitStatus st = child(job, sc.steps[s]);
    if (sc.steps[s].point == "none") {
      ASSERT_EQ(st.code, 0);
    } else {
      ASSERT_EQ(st.signal, SIGKILL) << sc.steps[s].point << ": exit " << st.code;
    }
  }

  // What the kill left, read as an outsider would.
  const int64_t committed =
      std::stoll("0" + Sql(db, "SELECT COALESCE(MAX(committed), 0) FROM build_prefix"));
  const bool marked = Sql(db, "SELECT COUNT(*) FROM meta WHERE key = 'build_incomplete'") == "1\n";
  const bool other_generation =
      Sql(db,
          "SELECT COUNT(*) FROM build_prefix WHERE generation <> (SELECT value FROM meta "
          "WHERE key = 'pack_generation')") != "0\n";
  const std::string prefix_hash = ShellHash(dir, committed);
  const std::set<std::string> rows_before = RowLines(db);

  Result<Catalog> cat = OpenCatalog("E:\\" + job + "\\tree.db");
  ASSERT_TRUE(cat) << cat.error().Message();
  BuildOptions opts;
  opts.PackFormat = format;
  BuildOutcome b = BuildRootsWith(Context::Background(), *cat, "E:\\" + job + "\\tree.pack",
                                  {Root{1, kSource, ""}}, opts);
  ASSERT_FALSE(b.err) << b.err.Message();
  // A rebuild killed after minting its generation leaves prefixes of the
  // old one, over a pack that may already be empty.
  const bool resumable = marked && committed > 0 && !other_generation;
  EXPECT_EQ(b.result.Resume.ResumedFrom, resumable ? committed : 0);
  if (marked && other_generation) {
    const std::string& why = b.result.Resume.Refusal;
    EXPECT_TRUE(why.starts_with("the prefix was written for pack generation") ||
                why.starts_with("the pack could not be opened"))
        << why;
  } else {
    EXPECT_EQ(b.result.Resume.Refusal, "");
  }
  if (resumable) {
    EXPECT_EQ(ShellHash(dir, committed), prefix_hash);
    const std::set<std::string> rows_after = RowLines(db);
    for (const std::string& row : rows_before) {
      EXPECT_TRUE(rows_after.contains(row)) << "lost: " << row;
    }
  }
  EXPECT_EQ(Sql(db, "SELECT COUNT(*) FROM meta WHERE key = 'build_incomplete'"), "0\n");
  EXPECT_EQ(Sql(db, "PRAGMA integrity_check"), "ok\n");

  Result<std::unique_ptr<PackSet>> set = OpenPackSet("E:\\" + job + "\\tree.pack");
  ASSERT_TRUE(set) << set.error().Message();
  EXPECT_FALSE((*set)->CheckAgainst(*cat));
  Sha256Hasher whole;
  std::vector<uint8_t> buf(size_t{1} << 20);
  for (int64_t off = 0; off < (*set)->Size();) {
    IOResult r = (*set)->ReadAt(buf, off);
    ASSERT_GT(r.n, 0u);
    whole.Update(std::span<const uint8_t>(buf.data(), r.n));
    off += static_cast<int64_t>(r.n);
  }
  EXPECT_EQ(HexEncode(whole.Finish()), ShellHash(dir, -1));
  ExpectWholeTree(*cat, **set, vols.Host("E", "src"), format);
  // Now and then the restore command's own path, with its flush and
  // rename, on the largest file.
  if (i % 8 == 0) {
    const std::string out = dir + "/sparse.out";
    ReadCount r = RestoreFrom(**set, *cat, "1/sparse", out);
    EXPECT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(Shell("cmp '" + out + "' '" + vols.Host("E", "src/sparse") + "' && echo same"),
              "same\n");
  }
  EXPECT_FALSE((*set)->Close());
  EXPECT_FALSE(cat->Close());
  std::filesystem::remove_all(dir);
}

// Every scenario of both formats, side by side, each in a job folder of
// its own.
TEST_F(BuildCrashTest, KilledAtEachDurableStepThenBuiltAgain) {
  struct Job {
    int format;
    Scenario sc;
  };
  std::vector<Job> jobs;
  for (int format : {PackFormatV1, PackFormatV2}) {
    for (Scenario& sc : Scenarios(format)) jobs.push_back({format, std::move(sc)});
  }
  Swap<int64_t> seal(PackSealBytes, kSeal);
  Swap<int64_t> batch(v2CommitBatchBytes, kBatchBytes);
  Swap<int> files(writerBatchFiles, kBatchFiles);
  std::atomic<size_t> next{0};
  std::vector<std::jthread> pool;
  for (int t = 0; t < 8; ++t) {
    pool.emplace_back([&] {
      for (size_t i = next++; i < jobs.size(); i = next++) {
        const int format = jobs[i].format;
        RunScenario(*vols_, format, jobs[i].sc, i, [format](const std::string& job, const Step& s) {
          return RunChild(job, format, s);
        });
      }
    });
  }
}

}  // namespace
}  // namespace vellbrim::dirbackup
