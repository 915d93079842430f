// Checkpoint creation and removal against the fake's host model, which
// writes ids the way Hyper-V does.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "checkpoint/ladder.h"
#include "checkpoint/registry.h"
#include "checkpoint/supervisor.h"
#include "core/json_read.h"
#include "hyperv/checkpoints.h"
#include "hyperv/removal.h"
#include "hyperv/runner.h"
#include "hyperv/scripts.h"
#include "testing/powershell_fake/fixture.h"
#include "testing/support/temp_dir.h"

namespace vellbrim::hyperv {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The host model holds this lower-case id, while the created checkpoint reports it in upper case.
// Later calls pass cp.VMID, so they also depend on ids being matched without regard to case.
constexpr char kVM[] = "4abeda0c-5f20-4b7b-b1d3-bbff9a2fd5d7";

// The smallest host that works: one VM with one disk and no snapshots. faults is keyed by the op
// of a script and changes what the model does when that script runs, for example reporting success
// but keeping the snapshot.
json Host(json faults = json::object()) {
  return {{"host", "HV01"},
          {"next", 1},
          {"vms", json::array({{{"id", kVM},
                                {"name", "web01"},
                                {"disks", json::array({"D:\\VMs\\web01.vhdx"})},
                                {"faults", faults}}})}};
}

class HostFlow : public ::testing::Test {
 protected:
  // removalPause is shared by the whole process, so TearDown sets it to 2 s again for tests that
  // run afterwards in the same binary.
  void SetUp() override { removalPause = milliseconds(1); }
  void TearDown() override { removalPause = seconds(2); }

  // EXPECT is used because ASSERT cannot return from a function that has a result. After a failed
  // creation the caller gets an empty checkpoint and goes on, with the failure already reported.
  Checkpoint Create() {
    Result<Checkpoint> cp =
        CreateRecoveryCheckpoint(Context::Background(), kVM, AppConsistent, "full");
    EXPECT_TRUE(cp) << cp.error().Message();
    return cp ? *cp : Checkpoint{};
  }
  // Reads the model directly, so the count does not depend on the listing code being tested.
  size_t Snapshots() { return fake.Host()["vms"][0]["snapshots"].size(); }

  powershellfake::Fixture fake;
  testsupport::TempDir dir;
  // Must stay below dir: members are initialized in the order they are declared, and this one uses
  // the directory's path.
  std::string reg = checkpoint::Path(dir.path());
};

// The registry has a checkpoint type of its own. The fields carry over by name, and Kind is added
// because the Hyper-V record has none.
checkpoint::Checkpoint Row(const Checkpoint& cp) {
  return {.VMID = cp.VMID,
          .InstanceID = cp.InstanceID,
          .WMIPath = cp.WMIPath,
          .Kind = checkpoint::KindRecovery,
          .DiskPaths = cp.DiskPaths};
}

// Walks through a whole life in the order a caller needs: the checkpoint is recorded before its
// removal is tried and forgotten only after the removal was verified, so a failure in between
// leaves a row to retry from.
TEST_F(HostFlow, CreateRecordRemoveForget) {
  fake.SetHost(Host());
  Checkpoint cp = Create();
  EXPECT_TRUE(cp.InstanceID.starts_with("Microsoft:")) << cp.InstanceID;
  EXPECT_EQ(cp.WMIPath,
            R"(\\HV01\root\virtualization\v2:Msvm_VirtualSystemSettingData.InstanceID=")" +
                cp.InstanceID + "\"");
  EXPECT_EQ(cp.VMID, "4ABEDA0C-5F20-4B7B-B1D3-BBFF9A2FD5D7");
  EXPECT_EQ(cp.DiskPaths, std::vector<std::string>{"D:\\VMs\\web01.vhdx"});
  ASSERT_FALSE(checkpoint::Record(reg, checkpoint::OwnerFor(kVM, "web01", Row(cp), 42, Now())));

  Result<std::vector<StaleCheckpoint>> stale =
      ListRecoveryCheckpoints(Context::Background(), cp.VMID);
  ASSERT_TRUE(stale) << stale.error().Message();
  ASSERT_EQ(stale->size(), 1u);
  EXPECT_EQ((*stale)[0].InstanceID, cp.InstanceID);

  Result<MergeResult> r =
      DeleteCheckpoint(Context::Background(), "web01", cp, "destroy", seconds(30));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Verified);
  EXPECT_TRUE(r->Merged);
  // After the merge the VM runs on the disk that the checkpoint named in DiskPaths.
  EXPECT_EQ(r->ActiveDisks, std::vector<std::string>{"D:\\VMs\\web01.vhdx"});
  EXPECT_EQ(Snapshots(), 0u);
  ASSERT_FALSE(checkpoint::Forget(reg, cp.InstanceID));
  auto owners = checkpoint::Load(reg);
  ASSERT_TRUE(owners);
  EXPECT_TRUE(owners->empty());

  // Calls 0 and 1 are the creation and the listing, so the removal starts at index 2. The registry
  // functions run no script and do not shift the indexes.
  auto calls = fake.Calls();
  ASSERT_GE(calls.size(), 4u);
  const auto& wmi = calls[2];
  EXPECT_EQ(wmi.op, "DeleteViaWMI");
  EXPECT_EQ(wmi.Var("p"), cp.WMIPath);
  EXPECT_EQ(wmi.Var("mode"), "destroy");
  EXPECT_EQ(wmi.Var("wait"), "30");
  EXPECT_EQ(calls[3].Var("vmId"), cp.VMID);
  // The cmdlets know the snapshot by its bare id, so the "Microsoft:" in front of the WMI instance
  // id must be gone.
  EXPECT_EQ(calls[3].Var("snapId"), *SnapshotID(cp.InstanceID));
  EXPECT_EQ(calls[3].Var("snapId").find(':'), std::string::npos);
}

TEST_F(HostFlow, SnapshotKeptByWMIAndCmdletFails) {
  // The WMI step claims success while the snapshot stays, and the fallback cmdlet throws. Success
  // reported by a script is therefore not enough; the snapshot has to be gone from the listing.
  fake.SetHost(Host(
      {{"DeleteViaWMI", {{"keep", true}}}, {"DeleteViaCmdlet", {{"throw", "access denied"}}}}));
  Checkpoint cp = Create();
  ASSERT_FALSE(checkpoint::Record(reg, checkpoint::OwnerFor(kVM, "web01", Row(cp), 42, Now())));
  Result<MergeResult> r =
      DeleteCheckpoint(Context::Background(), "web01", cp, "destroy", seconds(0));
  ASSERT_FALSE(r);
  const auto* left = As<checkpoint::LeftError>(r.error());
  ASSERT_NE(left, nullptr) << r.error().Message();
  ASSERT_EQ(left->Attempts.size(), 2u);
  EXPECT_TRUE(left->Attempts[0].starts_with("WMI DestroySnapshot: reported success"));
  EXPECT_NE(left->Attempts[1].find("access denied"), std::string::npos);
  // Verified in this error means that the check itself worked and found the checkpoint still
  // there, not that the removal succeeded.
  EXPECT_TRUE(left->Verified);
  EXPECT_EQ(Snapshots(), 1u);
  // A failed removal keeps the registry row and raises its attempt count from 0 to 1.
  ASSERT_FALSE(checkpoint::MarkFailed(reg, cp.InstanceID, r.error()));
  auto owners = checkpoint::Load(reg);
  ASSERT_TRUE(owners);
  ASSERT_EQ(owners->size(), 1u);
  EXPECT_EQ((*owners)[0].Attempts, 1);

  // Hyper-V's cmdlets never list a snapshot under its WMI instance id, so
  // asking with that text says "not listed" while the checkpoint is there.
  bool found = true;
  // found starts as true, so the false below has to come from the script's answer and not from a
  // decoder that did nothing.
  ASSERT_FALSE(runPS(Context::Background(), {{"vmId", cp.VMID}, {"snapId", cp.InstanceID}},
                     scripts::kSnapshotListed,
                     [&](const json& v) { return ReadMember(v, "Found", found); }));
  EXPECT_FALSE(found);
}

TEST_F(HostFlow, BothStepsKeepTheSnapshot) {
  fake.SetHost(Host({{"DeleteViaWMI", {{"keep", true}}}, {"DeleteViaCmdlet", {{"keep", true}}}}));
  Checkpoint cp = Create();
  // The exact message below is the one for a checkpoint without disk paths.
  cp.DiskPaths.clear();
  Result<MergeResult> r = DeleteCheckpoint(Context::Background(), "web01", cp, "", seconds(0));
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().Message(),
      "vm \"web01\": recovery checkpoint " + cp.InstanceID +
          " could not be removed (tried WMI DestroySnapshot: reported success, but the "
          "checkpoint is still listed; Remove-VMSnapshot: reported success, but the checkpoint "
          "is still listed): the checkpoint is still listed on the VM - remove it by hand with "
          "Remove-VMSnapshot and verify the disk chain");
  // The message says "still listed" three times, once for each of the two attempts and once as the
  // final verdict, and three presence checks are expected to match.
  int presence = 0;
  for (const auto& c : fake.Calls()) presence += c.op == "SnapshotListed" ? 1 : 0;
  EXPECT_EQ(presence, 3);
}

// Here the snapshot is converted instead of destroyed. The removal must return the same reference
// point that the listing finds afterwards, and its WMI path must be enough to destroy it.
TEST_F(HostFlow, KeepReferencePoint) {
  fake.SetHost(Host());
  Checkpoint cp = Create();
  Result<MergeResult> r =
      DeleteCheckpoint(Context::Background(), "web01", cp, "reference_point_keep", seconds(10));
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(r->ReferencePoint);
  ASSERT_EQ(r->ReferencePoint->RCTIDs.size(), 1u);
  EXPECT_TRUE(r->ReferencePoint->RCTIDs[0].starts_with("rctX:"));
  // rctCounter gives -1 for an id it cannot parse, so this shows that the host's form of the id is
  // understood.
  EXPECT_GE(rctCounter(*r->ReferencePoint), 0);
  EXPECT_NE(r->ReferencePoint->CreationTime, Clock::time_point{});

  Result<std::vector<ReferencePoint>> rps = ListReferencePoints(Context::Background(), cp.VMID);
  ASSERT_TRUE(rps) << rps.error().Message();
  ASSERT_EQ(rps->size(), 1u);
  EXPECT_EQ((*rps)[0].WMIPath, r->ReferencePoint->WMIPath);
  ASSERT_FALSE(DestroyReferencePoint(Context::Background(), (*rps)[0].WMIPath));
  rps = ListReferencePoints(Context::Background(), cp.VMID);
  ASSERT_TRUE(rps) << rps.error().Message();
  EXPECT_TRUE(rps->empty());
}

TEST_F(HostFlow, KeepModeFallbacks) {
  // In all three cases the snapshot is gone, so the result is a success without a reference point
  // and Note says why. verified is false only in the last one, where the cmdlet threw although it
  // had removed the snapshot.
  struct Case {
    std::string name;
    json faults;
    std::string note;
    bool verified;
  } cases[] = {
      {"no reference point",
       {{"DeleteViaWMI", {{"no_reference_point", true}}}},
       "reference point not located",
       true},
      {"cmdlet removes after failed conversion",
       {{"DeleteViaWMI", {{"throw", "ConvertToReferencePoint failed: busy (code 32768)"}}}},
       "checkpoint removed with Remove-VMSnapshot, so no reference point was created and the next "
       "run reads every block",
       true},
      {"both fail, snapshot gone",
       {{"DeleteViaWMI", {{"throw", "ConvertToReferencePoint failed"}}},
        {"DeleteViaCmdlet", {{"throw", "Remove-VMSnapshot failed"}, {"removed", true}}}},
       "Remove-VMSnapshot reported an error but the checkpoint is gone",
       false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new host for each case, so no snapshot or fault is left from the one before.
    fake.SetHost(Host(tc.faults));
    Checkpoint cp = Create();
    Result<MergeResult> r =
        DeleteCheckpoint(Context::Background(), "web01", cp, "reference_point_keep", seconds(10));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_FALSE(r->ReferencePoint);
    EXPECT_EQ(r->Note, tc.note);
    EXPECT_EQ(r->Verified, tc.verified);
    EXPECT_EQ(Snapshots(), 0u);
  }
}

TEST_F(HostFlow, VanishedVMLeavesTheCheckpointUnconfirmed) {
  fake.SetHost(Host());
  Checkpoint cp = Create();
  // host is a copy, so the edits take effect only through SetHost. The VM has to vanish after
  // Create, which needs it present.
  json host = fake.Host();
  host["vms"][0]["vanished"] = true;
  host["vms"][0]["faults"] = {{"DeleteViaWMI", {{"throw", "Not found"}}}};
  fake.SetHost(host);
  Result<MergeResult> r =
      DeleteCheckpoint(Context::Background(), "web01", cp, "destroy", seconds(0));
  ASSERT_FALSE(r);
  const auto* left = As<checkpoint::LeftError>(r.error());
  ASSERT_NE(left, nullptr) << r.error().Message();
  // A VM that cannot be found is no proof that its checkpoint is gone. The check failed, so the
  // error stays a LeftError with Verified false and the lookup's message in VerifyErr.
  EXPECT_FALSE(left->Verified);
  EXPECT_NE(left->VerifyErr.find("unable to find a virtual machine"), std::string::npos);
}

TEST_F(HostFlow, RejectedAndCancelledCreation) {
  // The model raises the refusal through the script's own marker, with the return code after it.
  fake.SetHost(Host({{"CreateRecoveryCheckpoint", {{"reject", 32775}}}}));
  Result<Checkpoint> rejected =
      CreateRecoveryCheckpoint(Context::Background(), kVM, AppConsistent, "full");
  ASSERT_FALSE(rejected);
  EXPECT_FALSE(Is(rejected.error(), checkpoint::ErrMayExist));
  EXPECT_NE(rejected.error().Message().find("CHECKPOINT_REJECTED_BEFORE_JOB: 32775"),
            std::string::npos);

  fake.SetHost(Host({{"CreateRecoveryCheckpoint", {{"hang", true}}}}));
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread stopper([cancel = cancel] {
    std::this_thread::sleep_for(milliseconds(200));
    cancel({});
  });
  Result<Checkpoint> hung = CreateRecoveryCheckpoint(ctx, kVM, AppConsistent, "full");
  // Joined before the ASSERT below, which could otherwise return while the thread is still
  // joinable.
  stopper.join();
  ASSERT_FALSE(hung);
  EXPECT_TRUE(Is(hung.error(), checkpoint::ErrMayExist));
  EXPECT_TRUE(hung.error().Message().starts_with("checkpoint may exist\npowershell: "))
      << hung.error().Message();
}

}  // namespace
}  // namespace vellbrim::hyperv
