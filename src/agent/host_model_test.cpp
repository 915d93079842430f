// A VM with two VHDX disks on the fake's host model: its description and
// configuration files, the run's checkpoint with the RCT ids it starts, the
// reference point its removal keeps, and the import of a configuration.
#include <fstream>

#include <gtest/gtest.h>

#include "agent/checkpoint_create.h"
#include "agent/checkpoint_removal.h"
#include "agent/owned_checkpoints.h"
#include "checkpoint/registry.h"
#include "checkpoint/supervisor.h"
#include "hyperv/checkpoints.h"
#include "hyperv/inventory.h"
#include "hyperv/removal.h"
#include "hyperv/vmimport.h"
#include "platform/virtdisk_standin.h"
#include "platform/volumes.h"
#include "rct/rct.h"
#include "testing/powershell_fake/fixture.h"
#include "testing/support/env.h"
#include "testing/support/temp_dir.h"
#include "vdisk/disk.h"

namespace vellbrim::agent {
namespace {

using nlohmann::json;

constexpr uint64_t kMiB = 1 << 20;
constexpr char kVM[] = "4abeda0c-5f20-4b7b-b1d3-bbff9a2fd5d7";
constexpr char kDiskA[] = "D:\\VMs\\web01\\a.vhdx";
constexpr char kDiskB[] = "D:\\VMs\\web01\\b.vhdx";

// D: is a temporary directory here, made known twice: by ScopedVolumeMap inside this process, and
// by a volumes.json that kVolumesSetting names in the environment. root_ has to stay declared
// before volumes_, because Map() reads root_.path() while the members are being built, in
// declaration order.
class HostModel : public ::testing::Test {
 protected:
  HostModel() : volumes_(Map()) {
    std::ofstream(dir_ / "volumes.json")
        << json::array({{{"volume", "D:"}, {"path", root_.path()}}}).dump();
    env_.Set(platform::kVolumesSetting, dir_ / "volumes.json");
    // The pause is a process-wide variable, so the destructor sets two seconds again for the tests
    // that follow.
    hyperv::removalPause = std::chrono::milliseconds(1);
  }
  ~HostModel() override { hyperv::removalPause = std::chrono::seconds(2); }

  platform::VolumeMap Map() {
    platform::VolumeMap m;
    EXPECT_FALSE(m.Put({"D:", root_.path(), "NTFS", 1}));
    return m;
  }
  // ASSERT in a helper leaves only the helper, so after a failure here the calling test still runs
  // on.
  void MakeDisk(const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(root_.path()) / "VMs" / "web01");
    auto c = vdisk::CreateAttached(path, 4 * kMiB);
    ASSERT_TRUE(c) << c.error().Message();
    ASSERT_FALSE(c->finish(true));
  }
  // Opens the disk anew on each call, so the id is the current one. Failures are noted with
  // EXPECT, because ASSERT needs a function that returns void, and the caller then gets the empty
  // text.
  std::string RctID(const std::string& path) {
    auto d = vdisk::Open(path, true);
    EXPECT_TRUE(d) << d.error().Message();
    if (!d) return "";
    auto st = (*d)->ChangeTracking();
    EXPECT_TRUE(st) << st.error().Message();
    return st ? st->mostRecentID : "";
  }
  // rctCounter takes a reference point, so the single id is wrapped in one.
  static int64_t Counter(const std::string& id) {
    hyperv::ReferencePoint rp;
    rp.RCTIDs = {id};
    return hyperv::rctCounter(rp);
  }
  void WriteFile(const std::string& rel, const std::string& data) {
    std::filesystem::create_directories((std::filesystem::path(root_.path()) / rel).parent_path());
    std::ofstream(std::filesystem::path(root_.path()) / rel) << data;
  }

  testsupport::TempDir root_;  // the D: drive
  testsupport::TempDir dir_;
  testsupport::EnvOverride env_;
  platform::ScopedVolumeMap volumes_;
};

// An id has a part for its disk and a counter. A new id on the same disk keeps the first and
// raises the second, while ids of two disks differ in the first.
TEST_F(HostModel, StandInIdsKeepTheirDisk) {
  MakeDisk(kDiskA);
  MakeDisk(kDiskB);
  const std::string a1 = RctID(kDiskA);
  auto a2 = platform::StandInVirtDisk::NewRctId(kDiskA);
  ASSERT_TRUE(a2) << a2.error().Message();
  EXPECT_EQ(rct::DiskID(a1), rct::DiskID(*a2));
  EXPECT_LT(Counter(a1), Counter(*a2));
  EXPECT_EQ(rct::SameDisk(a1, *a2).same, true);
  EXPECT_NE(rct::DiskID(a1), rct::DiskID(RctID(kDiskB)));

  // A sidecar written before, with decimal counters and a disk part per id.
  const std::string old = "rctX:0a0b0c0d:0e0f:1011:1213:141516171819:00000012";
  MakeDisk("D:\\old.vhdx");
  // MakeDisk has run by now, so this text replaces any sidecar left by the creation. The older
  // entry begins with 99999999 and mostRecentId with 0a0b0c0d: the next id has to take its disk
  // part from the latter and count past 00000012.
  WriteFile("old.vhdx.vbstate",
            json{{"enabled", true},
                 {"mostRecentId", old},
                 {"changes", {{"rctX:99999999:0000:0000:0000:000000000000:00000011", json::array()},
                              {old, json::array()}}}}
                .dump());
  auto next = platform::StandInVirtDisk::NewRctId("D:\\old.vhdx");
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(rct::DiskID(*next), rct::DiskID(old));
  EXPECT_GT(Counter(*next), Counter(old));
}

// The steps build on each other: ids read before the checkpoint are compared with those after it,
// and the later ones have to turn up in the reference point once the checkpoint is removed.
TEST_F(HostModel, RunOfAVMWithTwoDisks) {
  MakeDisk(kDiskA);
  MakeDisk(kDiskB);
  WriteFile("VMs/web01/Virtual Machines/4ABEDA0C-5F20-4B7B-B1D3-BBFF9A2FD5D7.vmcx", "vmcx");
  WriteFile("VMs/web01/Virtual Machines/4ABEDA0C-5F20-4B7B-B1D3-BBFF9A2FD5D7.vmgs", "vmgs");
  powershellfake::Fixture fake;
  // Disks and slots pair up by position: kDiskB is second and so sits at SCSI:0:1, the slot that
  // boot_order names. The memory of 2147483648 bytes is one more than a signed 32-bit number
  // holds, so a narrowed value would show.
  fake.SetHost(
      {{"host", "HV01"},
       {"next", 1},
       {"vms",
        json::array({{{"id", kVM},
                      {"name", "web01"},
                      {"path", "D:\\VMs\\web01"},
                      {"processors", 4},
                      {"memory_startup", 2147483648ULL},
                      {"secure_boot", "On"},
                      {"boot_order", json::array({"SCSI:0:1"})},
                      {"nics", json::array({{{"Name", "eth0"}, {"SwitchName", "LAN"},
                                             {"MacAddress", "00155D010203"},
                                             {"DynamicMac", false}, {"VlanMode", "Access"},
                                             {"VlanId", 7}}})},
                      {"disks", json::array({kDiskA, kDiskB})},
                      {"slots", json::array({{{"type", "SCSI"}, {"number", 0}, {"location", 0}},
                                             {{"type", "SCSI"}, {"number", 0}, {"location", 1}}})}}})}});
  auto info = hyperv::GetVM(Context::Background(), kVM);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->ProcessorCount, 4);
  EXPECT_EQ(info->MemoryStartup, 2147483648ULL);
  EXPECT_EQ(info->FirstBootDisk, "SCSI:0:1");
  ASSERT_EQ(info->Disks.size(), 2u);
  EXPECT_EQ(info->Disks[1].Key(), "SCSI:0:1");
  EXPECT_EQ(info->Disks[1].Path, kDiskB);
  ASSERT_EQ(info->Nics.size(), 1u);
  EXPECT_EQ(info->Nics[0].VlanID, 7);
  auto files = hyperv::GetConfigFiles(Context::Background(), kVM);
  ASSERT_TRUE(files) << files.error().Message();
  EXPECT_TRUE(files->HasVmgs);
  // The lookup is given the id in lower case, but the file name has to come back in upper case, as
  // it was written.
  EXPECT_TRUE(files->Vmcx.ends_with("4ABEDA0C-5F20-4B7B-B1D3-BBFF9A2FD5D7.vmcx")) << files->Vmcx;

  const std::string before_a = RctID(kDiskA);
  config::Config cfg;
  testsupport::TempDir data;
  cfg.DataDir = data.path();
  // The checks after removeRunCheckpoint rest on this setting: they expect a reference point in
  // place of the checkpoint.
  cfg.HyperV.CheckpointRemoval = "reference_point_keep";
  cfg.HyperV.MergeWaitMinutes = 10;
  hyperv::VMSummary vm{.Name = "web01", .ID = kVM, .State = "Running", .Generation = 2,
                       .Version = "10.0"};
  checkpointAttempt a =
      createCheckpointForRun(Context::Background(), cfg, vm, hyperv::AppConsistent, Logger());
  ASSERT_TRUE(a.Created) << a.Err.Message();
  EXPECT_EQ(a.Checkpoint->DiskPaths, (std::vector<std::string>{kDiskA, kDiskB}));
  // Read while the checkpoint exists, because these are the ids the reference point has to carry
  // later.
  const std::string now_a = RctID(kDiskA);
  const std::string now_b = RctID(kDiskB);
  EXPECT_NE(now_a, before_a);
  EXPECT_EQ(rct::DiskID(now_a), rct::DiskID(before_a));
  EXPECT_GT(Counter(now_a), Counter(before_a));
  // The registry holds the checkpoint only while it exists; after the removal it has to be empty
  // again.
  ASSERT_EQ(checkpoint::Load(checkpointsPath(&cfg))->size(), 1u);

  auto frozen = hyperv::GetVM(Context::Background(), kVM);
  ASSERT_TRUE(frozen) << frozen.error().Message();
  // While the checkpoint stands, the VM runs on a differencing disk whose Chain lists the original
  // file as its parent.
  EXPECT_TRUE(frozen->Disks[0].Path.ends_with(".avhdx")) << frozen->Disks[0].Path;
  EXPECT_EQ(frozen->Disks[0].Chain, std::vector<std::string>{kDiskA});

  Error err;
  std::vector<std::string> warnings;
  removeRunCheckpoint(cfg, vm, *a.Checkpoint, err, warnings, Logger(), nullptr);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(checkpoint::Load(checkpointsPath(&cfg))->empty());
  auto refs = hyperv::ListReferencePoints(Context::Background(), kVM);
  ASSERT_TRUE(refs) << refs.error().Message();
  ASSERT_EQ(refs->size(), 1u);
  // Both ids stand in the order of the VM's disks, and the first is now_a, not before_a.
  EXPECT_EQ((*refs)[0].RCTIDs, (std::vector<std::string>{now_a, now_b}));
  auto left = hyperv::ListRecoveryCheckpoints(Context::Background(), kVM);
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
  EXPECT_EQ(hyperv::GetVM(Context::Background(), kVM)->Disks[0].Path, kDiskA);
}

// The same options are used for two imports, so the .vmcx file written in between is the only
// thing that turns the refusal into a success.
TEST_F(HostModel, ImportNeedsAConfiguration) {
  powershellfake::Fixture fake;
  fake.SetHost({{"host", "HV01"}, {"next", 1}, {"vms", json::array()}});
  WriteFile("stage/empty/readme.txt", "no configuration here");
  hyperv::ImportVMOptions o{.ExportDir = "D:\\stage", .Name = "web01-restored",
                            .Path = "D:\\VMs\\restored", .DiskPaths = {}};
  auto none = hyperv::ImportVM(Context::Background(), o);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().Message().find("no .vmcx in D:\\stage"), std::string::npos)
      << none.error().Message();

  // The file name need not be an id: X.vmcx in a subdirectory of the stage is enough.
  WriteFile("stage/Virtual Machines/X.vmcx", "vmcx");
  auto id = hyperv::ImportVM(Context::Background(), o);
  ASSERT_TRUE(id) << id.error().Message();
  auto vms = hyperv::ListVMs(Context::Background());
  ASSERT_TRUE(vms);
  // Exactly one VM also shows that the refused import registered nothing.
  ASSERT_EQ(vms->size(), 1u);
  EXPECT_EQ((*vms)[0].ID, *id);
  EXPECT_EQ((*vms)[0].Name, "web01-restored");

  // Without a configuration the VM is made from its description.
  hyperv::VMInfo info;
  info.Name = "web01";
  info.Generation = 2;
  info.Disks = {{.ControllerType = "SCSI", .ControllerNumber = 0, .ControllerLocation = 1,
                 .Path = kDiskA, .Chain = {}, .ChainError = "", .Archive = "", .VirtualSize = 0}};
  hyperv::CreateVMOptions co;
  co.Name = "web01-new";
  co.Path = "D:\\VMs\\new";
  // The key is the slot text that Key() gives, and the path here takes the place of kDiskA from
  // the description. The disk has to stay at location 1 although location 0 is empty.
  co.DiskPaths = std::map<std::string, std::string>{{"SCSI:0:1", "D:\\VMs\\new\\a.vhdx"}};
  auto made = hyperv::CreateVM(Context::Background(), info, co);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_NE(*made, *id);
  auto desc = hyperv::GetVM(Context::Background(), *made);
  ASSERT_TRUE(desc) << desc.error().Message();
  EXPECT_EQ(desc->Name, "web01-new");
  ASSERT_EQ(desc->Disks.size(), 1u);
  EXPECT_EQ(desc->Disks[0].Key(), "SCSI:0:1");
  EXPECT_EQ(desc->Disks[0].Path, "D:\\VMs\\new\\a.vhdx");
}

}  // namespace
}  // namespace vellbrim::agent
