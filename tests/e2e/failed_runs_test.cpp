// Image backups and restores that fail or are interrupted half-way: nothing
// half-done is left behind, the user is told, and the next run works.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "tests/e2e/pbs_fixture.h"

namespace vellbrim::e2e {
namespace {

// Breaks image backups and restores half-way and checks the exit code, the last error line and
// what is left on disk. Each scenario starts a second fake server, faulty or slow, on the
// datastore folder below dir_ and points the client at it with UseServer. The tests look into that
// folder directly, and the waiting helpers poll it, because uploads and clean-up happen in other
// processes. Clean-up is the server's work, so NoSnapshotLeft has to run while that server is
// still alive.
class FailedRunsTest : public PbsFixture {
 protected:
  // Snapshot folders of the host group id, finished or not.
  std::vector<std::string> SnapshotFolders(const std::string& id) {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code, a group folder that does not exist yields an empty list instead of an
    // exception.
    for (const auto& e : fs::directory_iterator(dir_ / ("datastore/host/" + id), ec)) {
      if (e.is_directory()) out.push_back(e.path().filename().string());
    }
    return out;
  }
  // Waits until the server has dropped every unfinished snapshot of the
  // group, which it does once the client's connection is gone.
  bool NoSnapshotLeft(const std::string& id) {
    // Polls for about a minute at most (6000 times 10 ms), then looks once more for the answer.
    for (int i = 0; i < 6000 && !SnapshotFolders(id).empty(); i++) ::usleep(10000);
    return SnapshotFolders(id).empty();
  }
  // Waits until a file that pred accepts shows up below folder.
  template <class Pred>
  bool WaitForFile(const std::string& folder, Pred pred) {
    for (int i = 0; i < 6000; i++) {
      std::error_code ec;
      // The folder may not exist yet; the error code then makes this pass empty and the next one
      // tries again.
      for (const auto& e : fs::recursive_directory_iterator(folder, ec)) {
        if (e.is_regular_file() && pred(e.path())) return true;
      }
      ::usleep(10000);
    }
    return false;
  }
  std::vector<std::string> Backup(const std::string& id, const std::string& image) {
    return {"image-backup", "-id", id, "-archive", "disk.img.fidx", "-file", image};
  }
};

TEST_F(FailedRunsTest, ImageBackupFailingMidUploadPublishesNothingAndARerunWorks) {
  Configure("", true);
  std::string image = MakeImage("disk.img", 10 * kMiB + 1);
  const std::vector<std::vector<std::string>> faults = {
      {"-drop-after-chunks", "1"},
      {"-refuse", "fixed_chunk:1:400:chunk digest mismatch"},
      {"-refuse", "fixed_close:1:400:wrong checksum"},
  };
  for (size_t i = 0; i < faults.size(); i++) {
    // A group for each fault, d0 to d2, keeps the snapshot counts apart.
    const std::string id = "d" + std::to_string(i);
    {
      FakeServer faulty(dir_ / "datastore", faults[i]);
      UseServer(faulty);
      RunResult r = Cmd(Backup(id, image));
      EXPECT_EQ(r.code, 1) << faults[i][1] << ": " << r.err;
      EXPECT_TRUE(RE2::PartialMatch(
          r.err, "(^|\n)error: .+ \\(the snapshot host/" + id + "/[0-9]+ was not finished\\)\n$"))
          << faults[i][1] << ": " << r.err;
      // Inside the block, since the destructor of faulty stops the server that drops the snapshot.
      EXPECT_TRUE(NoSnapshotLeft(id)) << faults[i][1];
    }

    Configure("", true);
    RunResult rerun = Cmd(Backup(id, image));
    EXPECT_EQ(rerun.code, 0) << faults[i][1] << ": " << rerun.err;
    EXPECT_EQ(SnapshotFolders(id).size(), 1u) << faults[i][1];
  }
}

TEST_F(FailedRunsTest, InterruptedImageBackupSaysSoAndLeavesNoSnapshot) {
  Configure("", true);
  std::string image = MakeImage("disk.img", 64 * kMiB);
  RunResult r;
  {
    // The delay keeps the backup running long enough for the signal to hit it mid-upload.
    FakeServer slow(dir_ / "datastore", {"-delay", "200ms"});
    UseServer(slow);
    Background run(dir_.path(), Backup("d", image));
    ASSERT_TRUE(WaitForFile(dir_ / "datastore/.chunks", [](const fs::path&) { return true; }));
    run.Signal(SIGINT);
    r = run.Wait();
    EXPECT_TRUE(NoSnapshotLeft("d"));
  }
  EXPECT_EQ(r.code, 1);
  // A pattern, not plain text: it is matched against both standard error and the log.
  const std::string said =
      "context canceled \\(interrupted: the snapshot host/d/[0-9]+ was not finished\\)";
  EXPECT_TRUE(RE2::PartialMatch(r.err, "(^|\n)error: " + said + "\n$")) << r.err;
  std::vector<std::string> logs;
  for (const auto& e : fs::directory_iterator(dir_ / "vellbrim/logs")) logs.push_back(e.path());
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(RE2::PartialMatch(Slurp(logs[0]), " level=ERROR msg=\"image-backup failed\" err=\"" + said + "\"\n$"))
      << Slurp(logs[0]);
}

TEST_F(FailedRunsTest, InterruptedImageRestoreLeavesNoOutput) {
  Configure("", true);
  std::string image = MakeImage("disk.img", 64 * kMiB);
  // Backed up before the slow server starts; just the restore is slowed down.
  ASSERT_EQ(Cmd(Backup("d", image)).code, 0);
  fs::create_directories(dir_ / "out");
  RunResult r;
  {
    FakeServer slow(dir_ / "datastore", {"-delay", "200ms"});
    UseServer(slow);
    Background run(dir_.path(), {"image-restore", "-id", "d", "-archive", "disk.img.fidx", "-file",
                                 dir_ / "out/restored.img"});
    ASSERT_TRUE(WaitForFile(dir_ / "out", [](const fs::path&) { return true; }));
    run.Signal(SIGINT);
    r = run.Wait();
  }
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.ends_with("error: interrupted: context canceled; nothing was written to " +
                              (dir_ / "out/restored.img") + "\n"))
      << r.err;
  // An empty folder also rules out a partial file under another name.
  EXPECT_TRUE(fs::is_empty(dir_ / "out"));
  EXPECT_EQ(SnapshotFolders("d").size(), 1u);
}

}  // namespace
}  // namespace vellbrim::e2e
