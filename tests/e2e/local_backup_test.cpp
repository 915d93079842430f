// vellbrim local-backup against the fake PowerShell's host model: a VM
// with two VHDX disks on D: backed up into a store on E: (NTFS), then
// restored with local-restore and compared with qemu-img.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/gotext.h"
#include "testing/powershell_fake/fixture.h"
#include "platform/volumes.h"
#include "testing/support/data.h"
#include "testing/support/qemu_img.h"
#include "testing/support/temp_dir.h"
#include "tests/e2e/e2e.h"
#include "vdisk/disk.h"

namespace vellbrim::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr char kVM[] = "4abeda0c-5f20-4b7b-b1d3-bbff9a2fd5d7";

class LocalBackupTest : public ::testing::Test {
 protected:
  LocalBackupTest() {
    fs::create_directories(dir_ / "d/VMs/web01");
    fs::create_directories(dir_ / "e");
    fs::create_directories(dir_ / "vellbrim");
    std::ofstream(dir_ / "volumes.json")
        << json::array({{{"volume", "D:"}, {"path", dir_ / "d"}, {"filesystem", "NTFS"}},
                        {{"volume", "E:"}, {"path", dir_ / "e"}, {"filesystem", "NTFS"}}})
               .dump();
    std::ofstream(dir_ / "vellbrim/config.json")
        << json{{"hyperv", {{"checkpoint_removal", "destroy"}, {"merge_wait_minutes", 0.001}}}}
               .dump();
    env_ = {{"VELLBRIM_VOLUMES", dir_ / "volumes.json"}};
    for (const char* n : {"os", "data"}) {
      std::string raw = testsupport::RandomBytes(9 * kMiB, n[0]);
      std::fill_n(raw.begin() + 4 * kMiB, 4 * kMiB, '\0');
      std::ofstream(dir_ / (std::string(n) + ".raw"), std::ios::binary) << raw;
      testsupport::QemuImgRun c = testsupport::QemuImg(
          {"convert", "-f", "raw", "-O", "vhdx", dir_ / (std::string(n) + ".raw"),
           dir_ / ("d/VMs/web01/" + std::string(n) + ".vhdx")});
      EXPECT_EQ(c.exit_code, 0) << c.out;
    }
    host_ = {{"host", "HV01"},
             {"next", 1},
             {"boot", "2026-12-01T00:00:00Z"},
             {"vmms", "2026-12-01T00:01:00Z"},
             {"vms", json::array({{{"id", kVM},
                                   {"name", "web01"},
                                   {"state", "Running"},
                                   {"created", "2026-01-01T00:00:00Z"},
                                   {"path", "D:\\VMs\\web01"},
                                   {"vss", {{"present", true}, {"enabled", true}, {"ok", true},
                                            {"status", json::array({"OK"})}}},
                                   {"disks", json::array({"D:\\VMs\\web01\\os.vhdx",
                                                          "D:\\VMs\\web01\\data.vhdx"})},
                                   {"slots", json::array({{{"type", "SCSI"}, {"number", 0}, {"location", 0}},
                                                          {{"type", "SCSI"}, {"number", 0}, {"location", 1}}})}}})}};
    ps_.SetHost(host_);
  }

  RunResult Run(std::vector<std::string> args) { return Vellbrim(dir_.path(), args, "", env_); }

  // Writes 4 KiB into each of blocks through the disk stand-in, so that
  // change tracking sees them.
  void WriteBlocks(const std::string& path, std::vector<uint64_t> blocks) {
    platform::VolumeMap m;
    ASSERT_FALSE(m.Put({"D:", dir_ / "d", "NTFS", 1}));
    platform::ScopedVolumeMap scoped(m);
    auto d = vdisk::Open(path, false);
    ASSERT_TRUE(d) << d.error().Message();
    ASSERT_FALSE((*d)->Attach());
    std::vector<uint8_t> data(4096, 0x5a);
    for (uint64_t b : blocks) ASSERT_FALSE((*d)->WriteAt(data, b * 4 * kMiB + 4096));
    ASSERT_FALSE((*d)->Close());
  }

  testsupport::TempDir dir_;
  powershellfake::Fixture ps_;
  json host_;
  EnvList env_;
};

TEST_F(LocalBackupTest, TwoRunsAndRestore) {
  if (!testsupport::HaveQemuImg()) GTEST_SKIP() << testsupport::kNoQemuImg;
  RunResult r = Run({"local-backup", "-path", "E:\\store", "-vm", "web01"});
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  EXPECT_NE(r.out.find("\nvm web01  consistency application  store E:\\store  "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("gen 1   full     written"), std::string::npos) << r.out;
  const fs::path vm_dir = fs::path(dir_ / "e/store/vms") / kVM;
  EXPECT_EQ(json::parse(std::ifstream(vm_dir / "vm.json"))["format"], 1);
  EXPECT_TRUE(fs::is_directory(vm_dir / "SCSI-0-0"));
  EXPECT_TRUE(fs::is_directory(vm_dir / "SCSI-0-1"));
  EXPECT_EQ(json::parse(std::ifstream(vm_dir / "points.json"))["generations"].size(), 1u);

  WriteBlocks("D:\\VMs\\web01\\data.vhdx", {0, 1, 2});
  r = Run({"local-backup", "-path", "E:\\store", "-vm", "web01"});
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  EXPECT_NE(r.out.find("gen 2   rct      written 3 "), std::string::npos) << r.out;

  for (const char* n : {"os", "data"}) {
    const std::string disk = std::string(n) == "os" ? "SCSI-0-0" : "SCSI-0-1";
    r = Run({"local-restore", "-path", "E:\\store", "-vm", "web01", "-disk", disk, "-out",
             "E:\\" + std::string(n) + ".vhdx", "-vhdx"});
    ASSERT_EQ(r.code, 0) << r.err << r.out;
    testsupport::QemuImgRun cmp = testsupport::QemuImg(
        {"compare", "-f", "vhdx", "-F", "vhdx", dir_ / ("d/VMs/web01/" + std::string(n) + ".vhdx"),
         dir_ / ("e/" + std::string(n) + ".vhdx")});
    EXPECT_EQ(cmp.exit_code, 0) << n << ": " << cmp.out;
  }
  EXPECT_EQ(json::parse(std::ifstream(dir_ / "vellbrim/checkpoints.json")), json::array());
  EXPECT_FALSE(fs::exists(dir_ / "vellbrim/backup-running.json"));
}

TEST_F(LocalBackupTest, Refusals) {
  host_["vms"][0]["snapshots"] = json::array(
      {{{"guid", "11111111-2222-3333-4444-555555555555"}, {"kind", "recovery"}, {"name", "x"},
        {"created", FormatRFC3339(Clock::now() - std::chrono::minutes(26 * 60 + 30), true)}}});
  ps_.SetHost(host_);
  RunResult r = Run({"local-backup", "-path", "E:\\store", "-vm", "web01"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("error: this VM already has 1 recovery checkpoint(s), oldest 26.5 h, that "
                       "this agent did not create or could not take over: refusing to take "
                       "another\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("\nvm web01  consistency   store E:\\store"), std::string::npos) << r.out;

  r = Run({"local-backup", "-path", "E:\\store", "-vm", "WEB01"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: no VM named \"WEB01\" on this host\n");
  r = Run({"local-backup", "-vm", "web01"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "error: -path and -vm are required, for example -path E:\\vellbrim -vm \"App "
            "Server\"\n");
}

}  // namespace
}  // namespace vellbrim::e2e
