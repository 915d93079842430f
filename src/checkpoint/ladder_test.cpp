/*
 * Drives the removal ladder with scripted steps, presence answers and pauses, then checks which
 * steps ran, how often presence was queried, and what the report and its error text say. One
 * Scripted object supplies all three callbacks to Remove, and its counters are read once Remove
 * has returned. The expected messages are compared in full, so a change of wording in the error
 * has to be made here too.
 */
#include "checkpoint/ladder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vellbrim::checkpoint {
namespace {

using ::testing::ElementsAre;

// Steps, presence answers and pauses that note what ran.
struct Scripted {
  std::vector<std::string> ran{};
  std::vector<Result<bool>> answers;  // one per query, in order
  int queries = 0;
  int pauses = 0;

  // The size of errs sets the number of steps, and an empty Error stands for a step that reports
  // success. There are two names, so errs may hold at most two entries.
  std::vector<Step> Steps(std::vector<Error> errs) {
    const char* names[] = {"WMI DestroySnapshot", "Remove-VMSnapshot"};
    std::vector<Step> steps;
    for (size_t i = 0; i < errs.size(); ++i) {
      // Name and error are copied into the closure, but ran is reached through this, so the
      // Scripted object must stay alive and in place while the steps are used.
      steps.push_back({names[i], [this, name = names[i], err = errs[i]](const vellbrim::Context&) {
                         ran.push_back(name);
                         return err;
                       }});
    }
    return steps;
  }
  PresenceCheck Present() {
    // at() throws once the script is used up, so one query too many cannot read past the end.
    return [this](const vellbrim::Context&) -> Result<bool> { return answers.at(queries++); };
  }
  Pause Pauses() {
    return [this](const vellbrim::Context&) { ++pauses; };
  }
};

const Checkpoint kCp{.VMID = "vm-1", .InstanceID = "Microsoft:6B1C0F2A", .Kind = KindRecovery};

// Even when no step runs, the final query is made, and Left follows its answer alone.
TEST(RemoveTest, EndedContextRunsNoStep) {
  auto [ctx, cancel] = WithCancel(vellbrim::Context::Background());
  cancel({});
  for (bool listed : {true, false}) {
    Scripted s{.answers = {listed}};
    Report r = Remove(ctx, s.Steps({{}, {}}), s.Present(), s.Pauses());
    EXPECT_THAT(s.ran, ::testing::IsEmpty());
    EXPECT_EQ(s.queries, 1);
    EXPECT_EQ(r.Note, "stopped before WMI DestroySnapshot: context canceled");
    EXPECT_EQ(r.Left, listed);
    EXPECT_TRUE(r.Verified);
  }
}

// The presence answer outweighs the step's own error, so the second step is never run, and that
// one query also serves as the final one.
TEST(RemoveTest, FailingStepWithCheckpointGoneStopsAtOnce) {
  Scripted s{.answers = {false}};
  Report r = Remove(vellbrim::Context::Background(), s.Steps({Error::New("job failed"), {}}),
                    s.Present(), s.Pauses());
  EXPECT_THAT(s.ran, ElementsAre("WMI DestroySnapshot"));
  EXPECT_EQ(s.pauses, 0);
  EXPECT_EQ(s.queries, 1);
  EXPECT_FALSE(r.Left);
  EXPECT_EQ(r.Note, "WMI DestroySnapshot reported an error but the checkpoint is gone");
  EXPECT_FALSE(r.Error("web", kCp));
}

TEST(RemoveTest, StepsThatClaimSuccessWhileListed) {
  // Two answers follow the two steps and the third goes to the final query; the single pause falls
  // between the steps.
  Scripted s{.answers = {true, true, true}};
  Report r = Remove(vellbrim::Context::Background(), s.Steps({{}, {}}), s.Present(), s.Pauses());
  EXPECT_THAT(s.ran, ElementsAre("WMI DestroySnapshot", "Remove-VMSnapshot"));
  EXPECT_EQ(s.pauses, 1);
  EXPECT_EQ(s.queries, 3);
  EXPECT_TRUE(r.Left);
  EXPECT_TRUE(r.Verified);
  Error err = r.Error("web", kCp);
  EXPECT_EQ(err.Message(),
            "vm \"web\": recovery checkpoint Microsoft:6B1C0F2A could not be removed (tried WMI "
            "DestroySnapshot: reported success, but the checkpoint is still listed; "
            "Remove-VMSnapshot: reported success, but the checkpoint is still listed): the "
            "checkpoint is still listed on the VM - remove it by hand with Remove-VMSnapshot and "
            "verify the disk chain");
  const LeftError* left = As<LeftError>(err);
  ASSERT_NE(left, nullptr);
  EXPECT_EQ(left->InstanceID, "Microsoft:6B1C0F2A");
}

TEST(RemoveTest, FailedQueriesNeverProveTheCheckpointGone) {
  // The first query fails, which settles nothing, so the final one decides.
  Scripted s{.answers = {Fail(Error::New("wmi down")), false}};
  Report r = Remove(vellbrim::Context::Background(), s.Steps({Error::New("busy")}), s.Present(),
                    s.Pauses());
  EXPECT_FALSE(r.Left);  // the final query answered
  EXPECT_TRUE(r.Verified);

  // Here the checkpoint was seen listed, then the last query failed: Verified describes only that
  // last query.
  Scripted t{.answers = {true, Fail(Error::New("wmi down"))}};
  r = Remove(vellbrim::Context::Background(), t.Steps({Error::New("busy")}), t.Present(),
             t.Pauses());
  EXPECT_TRUE(r.Left);
  EXPECT_FALSE(r.Verified);
  Checkpoint with_delta = kCp;
  // Only the .avhdx path is a differencing disk, so the message names it and not a.vhdx.
  with_delta.DiskPaths = {"D:\\VM\\a.vhdx", "D:\\VM\\a_6B1C.avhdx"};
  EXPECT_EQ(r.Error("web", with_delta).Message(),
            "vm \"web\": recovery checkpoint Microsoft:6B1C0F2A could not be removed (tried WMI "
            "DestroySnapshot: busy): the VM is running on the delta D:\\VM\\a_6B1C.avhdx and "
            "nothing will merge it (list snapshots: wmi down) - remove it by hand with "
            "Remove-VMSnapshot and verify the disk chain");
  EXPECT_EQ(r.Error("web", {}).Message(),
            "vm \"web\": recovery checkpoint (unknown id) could not be removed (tried WMI "
            "DestroySnapshot: busy): the VM's snapshots could not be listed to confirm it is gone "
            "(list snapshots: wmi down) - remove it by hand with Remove-VMSnapshot and verify the "
            "disk chain");
  // Without an instance id the WMI path identifies the checkpoint, and without attempts the
  // "(tried ...)" part is left out.
  LeftError by_path{.VM = "a\"b", .WMIPath = "Msvm_X", .Verified = true};
  EXPECT_EQ(
      by_path.Text(),
      "vm \"a\\\"b\": recovery checkpoint Msvm_X could not be removed: the checkpoint is still "
      "listed on the VM - remove it by hand with Remove-VMSnapshot and verify the disk chain");
}

}  // namespace
}  // namespace vellbrim::checkpoint
