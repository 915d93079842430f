// A chain of the real stages against the fakes: the PBS stage through the
// backup run driver into vb-pbs-fake, then a local-store stage onto a
// mapped NTFS volume, for one VM of the fake PowerShell's host model whose
// disk is a VHDX made by qemu-img; the manager fake takes both summaries.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/vellbrim/service_chain.h"
#include "cmd/vellbrim/service_runctx_test.h"
#include "config/config.h"
#include "pbs/backup_reader.h"
#include "pbs/client.h"
#include "platform/volumes.h"
#include "testing/pbs_fake/datastore.h"
#include "testing/pbs_fake/fake.h"
#include "testing/pbs_fake/verify.h"
#include "testing/powershell_fake/fixture.h"
#include "testing/support/data.h"
#include "testing/support/fake_pbs.h"
#include "testing/support/memory_image.h"
#include "testing/support/qemu_img.h"

namespace vellbrim::cli {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr uint64_t kMiB = 1 << 20;
constexpr char kVM[] = "4abeda0c-5f20-4b7b-b1d3-bbff9a2fd5d7";

// Surrounds the real stages with a fake PBS server, a fake PowerShell with one VM, and two mapped
// volumes, D: with the VM's files and S: with the store. The base class supplies the temporary
// folder and the manager, so its SetUp has to run first.
class ChainE2ETest : public ManagerCancelTest {
 protected:
  void SetUp() override {
    ManagerCancelTest::SetUp();
    if (!testsupport::HaveQemuImg()) GTEST_SKIP() << testsupport::kNoQemuImg;
    pbs_ = testsupport::StartFake();
    ASSERT_NE(pbs_, nullptr);
    // Set before DefaultConfigPath is asked below, so that the configuration lands in pd/vellbrim
    // inside the temporary folder.
    env_.Set("ProgramData", (dir_ / "pd").string());
    fs::create_directories(dir_ / "d/VMs/web/Virtual Machines");
    fs::create_directories(dir_ / "s/store");
    // The host model and the target name files by these volumes, the checks by their folders:
    // D:\VMs\web and d/VMs/web are the same place, and the two spellings have to stay in step.
    std::ofstream(dir_ / "volumes.json")
        << json::array({{{"volume", "D:"}, {"path", dir_ / "d"}, {"filesystem", "NTFS"}},
                        {{"volume", "S:"}, {"path", dir_ / "s"}, {"filesystem", "NTFS"}}})
               .dump();
    env_.Set(platform::kVolumesSetting, (dir_ / "volumes.json").string());

    // The disk: a known pattern with a zero block, made a VHDX by qemu-img.
    std::string raw = testsupport::RandomBytes(20 * kMiB, 9);
    // Bytes from 4 MiB up to 8 MiB of the 20 MiB become zero, so the backup meets both data and an
    // empty stretch that must read back as zeros.
    std::fill_n(raw.begin() + 4 * kMiB, 4 * kMiB, '\0');
    ASSERT_EQ(testsupport::VhdxFromRaw(dir_ / "web.raw", raw, dir_ / "d/VMs/web/web.vhdx").exit_code,
              0);
    const std::string vm_cfg = (dir_ / "d/VMs/web/Virtual Machines/").string();
    // The file names are kVM in upper case, so they have to change with it.
    std::ofstream(vm_cfg + "4ABEDA0C-5F20-4B7B-B1D3-BBFF9A2FD5D7.vmcx") << "vmcx";
    std::ofstream(vm_cfg + "4ABEDA0C-5F20-4B7B-B1D3-BBFF9A2FD5D7.vmgs") << "vmgs";
    ps_.SetHost({{"host", "HV01"},
                 {"next", 1},
                 {"boot", "2026-12-01T00:00:00Z"},
                 {"vmms", "2026-12-01T00:01:00Z"},
                 {"vms", json::array({{{"id", kVM},
                                       {"name", "web"},
                                       {"state", "Running"},
                                       {"generation", 2},
                                       {"created", "2026-01-01T00:00:00Z"},
                                       {"path", "D:\\VMs\\web"},
                                       {"vss", {{"present", true}, {"enabled", true}, {"ok", true},
                                                {"status", json::array({"OK"})}}},
                                       {"disks", json::array({"D:\\VMs\\web\\web.vhdx"})},
                                       {"slots", json::array({{{"type", "SCSI"}, {"number", 0},
                                                               {"location", 0}}})}}})}});

    cfg_path_ = config::DefaultConfigPath();
    config::Config cfg;
    cfg.PBS = pbs_->ClientConfig();
    cfg.AllowRootNamespace = true;
    cfg.Report.URL = manager_->URL();
    cfg.Report.Token = "report-token";
    cfg.AgentToken = "agent-token";
    // S:\store leads to s/store through the volume map. The blank type is reported as local in the
    // summary.
    cfg.Targets["store1"] = {.Type = "", .Root = "S:\\store", .Keep = 0, .Username = "", .Secret = ""};
    fs::create_directories(dir_ / "pd/vellbrim");
    ASSERT_FALSE(config::SaveConfig(cfg_path_, cfg));
  }

  // Bodies in the order the manager lists them; the checks expect the first stage's at index 0. A
  // body that is not JSON throws and fails the test.
  std::vector<json> Summaries() const {
    std::vector<json> out;
    for (const auto& seen : manager_->Requests(managerfake::kReports)) {
      out.push_back(json::parse(seen.body));
    }
    return out;
  }

  testsupport::EnvOverride env_;
  std::unique_ptr<pbsfake::Fake> pbs_;
  powershellfake::Fixture ps_;
  std::string cfg_path_;
};

TEST_F(ChainE2ETest, PBSThenLocalStore) {
  live::Command c;
  c.Action = "backup";
  c.VMs = {"web"};
  c.Chain = {"", "store1"};
  c.By = "schedule:nightly";
  Error err = runChain(Context::Background(), cfg_path_, Logger(), c);
  ASSERT_FALSE(err) << err.Message();

  // PBS: one verified snapshot whose disk reads back as the VHDX's data.
  pbsfake::GroupKey group{"", "vm", "web"};
  std::vector<int64_t> times = pbs_->datastore().SnapshotTimes(group);
  ASSERT_EQ(times.size(), 1u);
  const pbsfake::SnapshotKey snap{group, times[0]};
  EXPECT_FALSE(pbsfake::Verify(pbs_->datastore(), snap));
  std::string archive;
  for (const std::string& f : pbs_->datastore().SnapshotFiles(snap)) {
    if (f.ends_with(".img.fidx")) archive = f;
  }
  ASSERT_FALSE(archive.empty());
  // The expected bytes are read from the VHDX by qemu-img, not taken from the raw file, so size
  // and contents are those of the disk that was backed up.
  ASSERT_EQ(testsupport::QemuImg({"convert", "-f", "vhdx", "-O", "raw", dir_ / "d/VMs/web/web.vhdx",
                                  dir_ / "back.raw"})
                .exit_code,
            0);
  const std::string want = testsupport::ReadText((dir_ / "back.raw").string());
  auto client = pbs::NewClient(pbs_->ClientConfig());
  ASSERT_TRUE(client) << client.error().Message();
  auto reader = pbs::StartRead(*client, Context::Background(), {"vm", "web", times[0]});
  ASSERT_TRUE(reader) << reader.error().Message();
  testsupport::MemoryImage got(want.size());
  ASSERT_FALSE((*reader)->RestoreImage(Context::Background(), archive, got, false, 2));
  // Compared as a bool because EXPECT_EQ would print both images, about 20 MiB each, on a
  // mismatch.
  EXPECT_TRUE(got.data == want) << "the restored disk differs from the VHDX's data";

  // The store: generation 1 of the VM's disk.
  const fs::path vms = dir_ / "s/store/vms";
  // ASSERT, because walking a folder that is missing would throw.
  ASSERT_TRUE(fs::is_directory(vms));
  int stores = 0;
  for (const auto& e : fs::directory_iterator(vms)) {
    ++stores;
    EXPECT_TRUE(fs::exists(e.path() / "vm.json"));
    json points = json::parse(testsupport::ReadText((e.path() / "points.json").string()));
    EXPECT_EQ(points["generations"].size(), 1u) << points.dump();
  }
  EXPECT_EQ(stores, 1);
  int disks = 0;
  for (const auto& e : fs::recursive_directory_iterator(vms)) disks += e.path().filename() == "store.json";
  EXPECT_EQ(disks, 1);

  // The manager: both stages' summaries under one chain id.
  std::vector<json> sums = Summaries();
  ASSERT_EQ(sums.size(), 2u);
  EXPECT_EQ(sums[0]["command"], "backup");
  // The PBS datastore and the local target are both called store1, so the type tells the two
  // summaries apart.
  EXPECT_EQ(sums[0]["destination"], (json{{"name", "store1"}, {"type", "pbs"}}));
  EXPECT_EQ(sums[1]["command"], "local-backup");
  EXPECT_EQ(sums[1]["destination"], (json{{"name", "store1"}, {"type", "local"}}));
  EXPECT_EQ(sums[0]["chain"]["id"], sums[1]["chain"]["id"]);
  EXPECT_EQ(sums[0]["chain"]["stage"], 1);
  EXPECT_EQ(sums[1]["chain"]["stage"], 2);
  EXPECT_EQ(sums[1]["ok"], true) << sums[1].dump();
}

TEST_F(ChainE2ETest, NamesThatLookLikeFlagsAreVMNames) {
  live::Command c;
  c.Action = "backup";
  // The names travel as values of the driver's -vm flag. Read as flags, -h would ask for help,
  // -config=x would point to another configuration and -- would end the flags.
  c.VMs = {"-h", "-config=x", "--"};
  c.Chain = {""};
  Error err = runChain(Context::Background(), cfg_path_, Logger(), c);
  // No VM has such a name, so the stage fails; the blank stage is labelled PBS, and one failure
  // out of one stage gives the prefix.
  EXPECT_EQ(err.Message(), "1 of 1 stage(s) failed: PBS: no VMs selected");
  EXPECT_TRUE(pbs_->datastore().SnapshotTimes({"", "vm", "web"}).empty());
  // The summary still reaches the manager, whose address stands in the saved configuration, so
  // -config=x did not replace it.
  std::vector<json> sums = Summaries();
  ASSERT_EQ(sums.size(), 1u);
  EXPECT_EQ(sums[0]["error"], "no VMs selected");
  // A chain of a single stage carries no chain record, and the error above is the stage's own,
  // without the 1 of 1 prefix.
  EXPECT_FALSE(sums[0].contains("chain"));
}

}  // namespace
}  // namespace vellbrim::cli
