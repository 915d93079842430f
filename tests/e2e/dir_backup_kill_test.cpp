// dir-backup killed with SIGKILL at random moments and run again: what was
// committed before a kill stays, the next run goes on from it, and every
// file restores.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/e2e/dirjob.h"

namespace vellbrim::e2e {
namespace {

constexpr char kResumed[] = "a previous build did not finish, and its committed prefix can be resumed";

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

  int restored_ = 0;
};

TEST_F(DirBackupKillTest, KilledAtRandomMomentsThenRunAgain) {
  std::mt19937 rng(31);
  std::map<std::string, int64_t> committed;
  bool finished_early = false;
  for (int kill = 0; kill < 5 && !finished_early; kill++) {
    Background b(home_.path(),
                 {"dir-backup", "-root", Root(), "-pack", Pack(), "-catalog", Catalog()},
                 {{"VELLBRIM_VOLUMES", vol_.MapFile()}});
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 250));
    b.Signal(SIGKILL);
    RunResult r = b.Wait();
    finished_early = r.code == 0;

    // Every row committed before this kill is still there, and each restores
    // now, before any further run.
    std::map<std::string, int64_t> rows = Listed();
    for (const auto& [key, size] : committed) {
      ASSERT_TRUE(rows.contains(key)) << key;
      EXPECT_EQ(rows[key], size) << key;
    }
    committed = rows;
    if (!rows.empty()) {
      ExpectRestores(rows.begin()->first);
      ExpectRestores(rows.rbegin()->first);
    }
  }

  RunResult r = Backup();
  ASSERT_EQ(r.code, 0) << r.err;
  if (!finished_early && !committed.empty()) {
    EXPECT_NE(r.err.find(kResumed), std::string::npos) << r.err;
  }
  EXPECT_NE(r.out.find(fmt::format("  packed {0}/{0} files\n", files_.size())), std::string::npos)
      << r.out;
  EXPECT_EQ(Listed().size(), files_.size());
  // A sample of the many small files, and every file of the first tree.
  int n = 0;
  for (const auto& [key, content] : files_) {
    if (!key.starts_with("many/") || n++ % 97 == 0) ExpectRestores(key);
  }
}

}  // namespace
}  // namespace vellbrim::e2e
