// dir-backup killed with SIGKILL at random moments and run again: what was
// committed before a kill stays, the next run goes on from it, and every
// file restores.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dirbackup/blockreader.h"
#include "dirbackup/catalog.h"
#include "dirbackup/packformat.h"
#include "dirbackup/packset.h"
#include "dirbackup/resume.h"
#include "tests/e2e/dirjob.h"

namespace vellbrim::e2e {
namespace {

constexpr char kResumed[] = "a previous build did not finish, and its committed prefix can be resumed";
constexpr char kRefused[] =
    "a previous build left a committed prefix that cannot be trusted, so every directory is built "
    "in full";

class DirBackupKillTest : public DirJobTest {
 protected:
  // More files than one format-1 batch holds, so that a long enough run
  // commits a prefix before it is killed.
  void SetUp() override {
    DirJobTest::SetUp();
    for (int d = 0; d < 30; d++) {
      const std::string dir = fmt::format("many/d{:02}", d);
      ::mkdir(vol_.HostPath("tree/many").c_str(), 0755);
      ASSERT_EQ(::mkdir(vol_.HostPath("tree/" + dir).c_str(), 0755), 0);
      for (int f = 0; f < 80; f++) {
        const std::string key = fmt::format("{}/f{:03}.bin", dir, f);
        const std::string content = testsupport::RandomBytes(16000 + 37 * f + d, 100 * d + f);
        std::ofstream(vol_.HostPath("tree/" + key), std::ios::binary) << content;
        files_[key] = content;
      }
    }
  }

  // The listed rows: key (without its root index) to size.
  std::map<std::string, int64_t> Listed() {
    std::map<std::string, int64_t> rows;
    // A run killed before it made the job folder left nothing.
    if (!std::filesystem::exists(Host(""))) return rows;
    RunResult r = Run({"dir-restore", "-pack", Pack(), "-catalog", Catalog(), "-list"});
    // Nor did one killed before the catalogue had its tables.
    if (r.err.ends_with("is not a readable catalogue: it holds no files table\n")) return rows;
    EXPECT_EQ(r.code, 0) << r.err;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
      const int64_t size = std::stoll(line.substr(0, 12));
      rows[line.substr(16)] = size;  // 12 columns, two blanks, "1/"
    }
    return rows;
  }

  void ExpectRestores(const std::string& key) {
    const std::string out = outs_ / std::to_string(restored_++);
    RunResult r = Run({"dir-restore", "-pack", Pack(), "-catalog", Catalog(), "-path", key,
                       "-out", out});
    ASSERT_EQ(r.code, 0) << key << ": " << r.err;
    EXPECT_EQ(Slurp(out), files_[key]) << key;
  }

  // Every listed row read back through the engine, as dir-restore reads it,
  // and compared with its source: whatever a kill left committed restores.
  void ExpectEveryRowRestores() {
    const size_t listed = Listed().size();
    // A run killed before it packed anything left no pack to read.
    if (listed == 0) return;
    Result<dirbackup::Catalog> cat = dirbackup::OpenCatalog(Host("tree.db"));
    ASSERT_TRUE(cat) << cat.error().Message();
    Result<int> format = dirbackup::PackFormat(*cat);
    ASSERT_TRUE(format);
    // A full build killed after it emptied the pack and before it cleared
    // the rows leaves rows over nothing; the catalogue then says the build
    // did not finish, and the next run builds again.
    Result<int64_t> end = dirbackup::packMaxRowEnd(*cat);
    ASSERT_TRUE(end);
    Result<int64_t> bytes = dirbackup::PackBytesOn(nullptr, Host("tree.pack"));
    ASSERT_TRUE(bytes);
    if (*bytes < *end) {
      Result<std::optional<std::string>> marker = cat->BuildIncomplete();
      ASSERT_TRUE(marker);
      EXPECT_TRUE(marker->has_value()) << *bytes << " bytes of pack, rows reach " << *end;
      ASSERT_FALSE(cat->Close());
      return;
    }
    Result<std::unique_ptr<dirbackup::PackSet>> set = dirbackup::OpenPackSet(Host("tree.pack"));
    ASSERT_TRUE(set) << set.error().Message();
    ASSERT_FALSE((*set)->CheckAgainst(*cat));
    Result<std::unique_ptr<dirbackup::v2Reader>> reader = dirbackup::newV2Reader(*cat);
    ASSERT_TRUE(reader);
    int rows = 0;
    Error err = cat->Walk([&](const dirbackup::File& f) -> Error {
      ++rows;
      const std::string key = f.Path.substr(f.Path.find('/') + 1);
      std::string got;
      if (*format >= dirbackup::PackFormatV2) {
        dirbackup::ReadCount rc = (*reader)->ReadFile(**set, [&](std::span<const uint8_t> p) -> Error {
          got.append(reinterpret_cast<const char*>(p.data()), p.size());
          return {};
        }, f);
        if (rc.err) return rc.err;
      } else {
        got.resize(static_cast<size_t>(f.Length));
        dirbackup::IOResult r = (*set)->ReadAt(
            std::span(reinterpret_cast<uint8_t*>(got.data()), got.size()), f.Offset);
        if (r.err || r.n != got.size()) return Errorf("{}: short read", key);
        got.resize(static_cast<size_t>(f.Size));
      }
      EXPECT_EQ(got, files_[key]) << key;
      return {};
    });
    EXPECT_FALSE(err) << err.Message();
    (*reader)->Close();
    (void)(*set)->Close();
    ASSERT_FALSE(cat->Close());
    EXPECT_EQ(rows, static_cast<int>(listed));
  }

  // Whether the catalogue holds a build that did not finish: the next run
  // resumes its committed prefix or refuses it, where after a finished build
  // it builds afresh and clears the old rows.
  bool Unfinished() {
    if (!std::filesystem::exists(Host("tree.db"))) return false;
    Result<dirbackup::Catalog> cat = dirbackup::OpenCatalog(Host("tree.db"));
    EXPECT_TRUE(cat) << cat.error().Message();
    if (!cat) return false;
    Result<std::optional<std::string>> marker = cat->BuildIncomplete();
    EXPECT_TRUE(marker);
    EXPECT_FALSE(cat->Close());
    return marker && marker->has_value();
  }

  int restored_ = 0;
};

TEST_F(DirBackupKillTest, KilledAtRandomMomentsThenRunAgain) {
  std::mt19937 rng(31);
  std::map<std::string, int64_t> committed;
  bool finished_early = false;
  for (int kill = 0; kill < 5 && !finished_early; kill++) {
    const bool unfinished = Unfinished();
    Background b(home_.path(),
                 {"dir-backup", "-root", Root(), "-pack", Pack(), "-catalog", Catalog()},
                 {{"VELLBRIM_VOLUMES", vol_.MapFile()}});
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 250));
    b.Signal(SIGKILL);
    RunResult r = b.Wait();
    finished_early = r.code == 0;

    // Every row an unfinished build committed before this kill is still
    // there, unless the run refused that prefix and started over; and every
    // row restores now, before any further run.
    std::map<std::string, int64_t> rows = Listed();
    if (unfinished && r.err.find(kRefused) == std::string::npos) {
      for (const auto& [key, size] : committed) {
        ASSERT_TRUE(rows.contains(key)) << key << "\n" << r.err;
        EXPECT_EQ(rows[key], size) << key;
      }
    }
    committed = rows;
    ExpectEveryRowRestores();
  }

  const bool unfinished = Unfinished();
  RunResult r = Backup();
  ASSERT_EQ(r.code, 0) << r.err;
  // A committed prefix is either resumed or refused with its reason.
  if (unfinished && !committed.empty()) {
    EXPECT_TRUE(r.err.find(kResumed) != std::string::npos ||
                r.err.find(kRefused) != std::string::npos)
        << r.err;
  }
  EXPECT_NE(r.out.find(fmt::format("  packed {0}/{0} files\n", files_.size())), std::string::npos)
      << r.out;
  EXPECT_EQ(Listed().size(), files_.size());
  ExpectEveryRowRestores();
  // Through the command too: every file of the first tree and a sample of
  // the many small ones.
  int n = 0;
  for (const auto& [key, content] : files_) {
    if (!key.starts_with("many/") || n++ % 97 == 0) ExpectRestores(key);
  }
}

}  // namespace
}  // namespace vellbrim::e2e
