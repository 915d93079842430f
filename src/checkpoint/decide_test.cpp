/*
 * Checks how a listed checkpoint is judged against registry rows, and how delta files and rows of
 * deleted VMs are picked out. The table compares both the decision and its exact reason, so
 * rewording a reason breaks these cases. Variants of one matching pair change a single field at a
 * time, which ties a different verdict to that field.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "checkpoint/registry.h"
#include "core/gotext.h"

namespace vellbrim::checkpoint {
namespace {

using ::testing::ElementsAre;

TEST(DecideTest, Rules) {
  // The reason shows this time in UTC with the fraction dropped: 06:07:08.9 at +02:00 becomes
  // 04:07:08Z.
  Clock::time_point created = *ParseRFC3339("2024-05-01T06:07:08.9+02:00");
  Owner row{.VMID = "VM-1", .InstanceID = "Microsoft:6B1C", .Created = created, .PID = 42};
  // A failed attempt lifts the hold on this process's own rows, but not the one for a run in
  // progress: that case uses pid 1 against the row's 42, so the flag alone decides.
  Owner failed_once = row;
  failed_once.Attempts = 1;
  Owner no_vm = row;
  no_vm.VMID = "";
  // An unset time prints as 1970 and lies before ProcessStarted, so a row with the running pid 42
  // still counts as another process's.
  Owner no_time = row;
  no_time.Created = {};
  // Both ids differ from the row's only in letter case, which must still count as a match.
  Checkpoint cp{.VMID = "vm-1", .InstanceID = "microsoft:6b1c", .Kind = KindRecovery};
  auto with_vm = [&](std::string vm) {
    Checkpoint c = cp;
    c.VMID = std::move(vm);
    return c;
  };
  auto of_kind = [&](int k) {
    Checkpoint c = cp;
    c.Kind = static_cast<Kind>(k);
    return c;
  };
  const std::string owned = "recorded by this agent (pid 42, 2024-05-01T04:07:08Z)";
  struct Case {
    std::string name;
    Checkpoint cp;
    std::vector<Owner> rows;
    Context ctx;
    Decision decision;
    std::string reason;
  } cases[] = {
      {"standard, though listed",
       of_kind(KindStandard),
       {row},
       {},
       KeepNotRecovery,
       "standard checkpoint, and only recovery checkpoints are ours"},
      {"odd kind",
       of_kind(7),
       {row},
       {},
       KeepNotRecovery,
       "unknown checkpoint, and only recovery checkpoints are ours"},
      {"not recorded", cp, {}, {}, KeepNotRecorded, "no entry in this agent's checkpoint registry"},
      {"other VM", with_vm("vm-2"), {row}, {}, KeepOtherVM, "recorded for VM VM-1, not vm-2"},
      {"empty VM id in checkpoint", with_vm(""), {row}, {}, RemoveOwned, owned},
      {"empty VM id in row", with_vm("vm-2"), {no_vm}, {}, RemoveOwned, owned},
      {"run in progress",
       cp,
       {failed_once},
       {.CurrentPID = 1, .RunInProgress = true},
       KeepRunInProgress,
       "another backup run of this agent is in progress"},
      {"this process",
       cp,
       {row},
       {.CurrentPID = 42},
       KeepRunInProgress,
       "recorded by this process, whose deferred merge has not run yet"},
      {"this process after a failed removal",
       cp,
       {failed_once},
       {.CurrentPID = 42},
       RemoveOwned,
       owned},
      {"another process", cp, {row}, {.CurrentPID = 43}, RemoveOwned, owned},
      // Process ids are reused: a row older than this process is not its own.
      {"same pid, recorded before this process started",
       cp,
       {row},
       {.CurrentPID = 42, .ProcessStarted = created + std::chrono::seconds(1)},
       RemoveOwned,
       owned},
      {"same pid, recorded after this process started",
       cp,
       {row},
       {.CurrentPID = 42, .ProcessStarted = created - std::chrono::seconds(1)},
       KeepRunInProgress,
       "recorded by this process, whose deferred merge has not run yet"},
      {"same pid, row without a creation time",
       cp,
       {no_time},
       {.CurrentPID = 42, .ProcessStarted = created},
       RemoveOwned,
       "recorded by this agent (pid 42, 1970-01-01T00:00:00Z)"},
  };
  for (const Case& c : cases) {
    Verdict v = Decide(c.cp, c.rows, c.ctx);
    EXPECT_EQ(v.decision, c.decision) << c.name;
    EXPECT_EQ(v.reason, c.reason) << c.name;
  }
}

TEST(DecideTest, DeltasAndDeletedVMs) {
  // The .vhdx is no delta. The second and third paths are the same once trimmed and lowercased, so
  // the first spelling is kept, spaces included.
  EXPECT_THAT(
      Deltas({"D:\\VM\\a.vhdx", " D:\\VM\\a_1.AVHDX ", "d:\\vm\\a_1.avhdx", "D:\\VM\\b.avhd"}),
      ElementsAre(" D:\\VM\\a_1.AVHDX ", "D:\\VM\\b.avhd"));

  // VM-A matches vm-a whatever the case. Blank ids name no VM that could be missing, so rows 2 and
  // 3 are not reported.
  std::vector<Owner> rows = {{.VMID = "VM-A", .InstanceID = "1"},
                             {.VMID = "  ", .InstanceID = "2"},
                             {.VMID = "", .InstanceID = "3"},
                             {.VMID = "vm-gone", .InstanceID = "4"},
                             {.VMID = " vm-b", .InstanceID = "5"}};
  std::vector<std::string> ids;
  for (const Owner& o : DeletedVMEntries(rows, {"vm-a", "VM-B"})) ids.push_back(o.InstanceID);
  // Ids are not trimmed: " vm-b" is not "vm-b".
  EXPECT_THAT(ids, ElementsAre("4", "5"));
}

}  // namespace
}  // namespace vellbrim::checkpoint
