// The crash child killed in the middle of a change-list apply, in both
// formats: the cursor has not moved, and a rerun from it leaves every file
// restoring equal to the live folder.
#include <signal.h>

#include <gtest/gtest.h>

#include "dirbackup/apply_fixture_test.h"
#include "testing/support/child.h"

namespace vellbrim::dirbackup {
namespace {

class ApplyCrashTest : public ApplyTest {
 protected:
  // Runs the apply mode of the child with a kill at the k-th point.
  testsupport::ExitStatus RunChild(const std::string& point, int k) {
    Result<std::unique_ptr<testsupport::Child>> c = testsupport::Child::Start(
        {.program = VB_DIRBACKUP_CRASH_EXE,
         .args = {dir_.path(), "apply", "0", std::to_string(2 * kMiB), point, std::to_string(k),
                  "0"},
         .env = {{"VELLBRIM_VOLUMES", vol_.MapFile()}}});
    EXPECT_TRUE(c) << c.error().Message();
    if (!c) return {};
    std::optional<testsupport::ExitStatus> st = (*c)->Wait(std::chrono::seconds(60));
    return st.value_or(testsupport::ExitStatus{});
  }
};

TEST_P(ApplyCrashTest, KilledMidApply) {
  struct Case {
    std::string point;
    int k;
    bool cursor_moved;
  };
  const std::vector<Case> cases = {
      {GetParam() == 1 ? "apply-row-committed" : "batch-committed", 2, false},
      {"apply-cursor-written", 1, true},
  };
  for (size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.point);
    const std::string run = "r" + std::to_string(n);
    ASSERT_FALSE(vol_.Mkdir("Data\\" + run));
    ASSERT_FALSE(vol_.Create("Data\\" + run + "\\keep.txt", "keep"));
    Seed();
    const std::string seeded = Cursor();
    for (int i = 0; i < 6; ++i) {
      ASSERT_FALSE(vol_.Create("Data\\" + run + "\\f" + std::to_string(i),
                               testsupport::RandomBytes(kMiB + 4096 + i, 100 * n + i)));
    }
    ASSERT_FALSE(vol_.Remove("Data\\" + run + "\\keep.txt"));

    testsupport::ExitStatus st = RunChild(c.point, c.k);
    EXPECT_EQ(st.signal, SIGKILL) << st.code;
    EXPECT_EQ(Cli(dir_ / "tree.db", "PRAGMA integrity_check"), "ok\n");
    EXPECT_EQ(Cursor() != seeded, c.cursor_moved);

    ApplyResult r = Update();
    ASSERT_FALSE(r.err) << r.err.Message();
    if (c.cursor_moved) {
      EXPECT_EQ(r.stats.Considered, 0);
    }
    ExpectMirror();
    EXPECT_EQ(Cli(dir_ / "tree.db", "PRAGMA integrity_check"), "ok\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, ApplyCrashTest, ::testing::Values(1, 2),
                         [](const auto& info) { return "Format" + std::to_string(info.param); });

}  // namespace
}  // namespace vellbrim::dirbackup
