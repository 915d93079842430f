// vellbrim local-backup against the fake PowerShell's host model: a VM
// with two VHDX disks on D: backed up into a store on E: (NTFS), then
// restored with local-restore and compared with qemu-img.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/gotext.h"
#include "testing/support/qemu_img.h"
#include "tests/e2e/web01_host.h"

namespace vellbrim::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Backs up a VM twice with local-backup, restores both of its disks and compares them with the
// live files, then checks inputs that the command refuses. The host model and the Run helper come
// from Web01Host, and the tests read the store and the agent's state files straight from the
// folders behind the volumes. The second backup builds on the store left by the first, so the
// order of the runs matters.
class LocalBackupTest : public Web01Host {};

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

  // Three blocks of the data disk change after the first backup, so the second run must write just
  // those 3 instead of a full copy.
  WriteBlocks("D:\\VMs\\web01\\data.vhdx", {0, 1, 2});
  r = Run({"local-backup", "-path", "E:\\store", "-vm", "web01"});
  ASSERT_EQ(r.code, 0) << r.err << r.out;
  EXPECT_NE(r.out.find("gen 2   rct      written 3 "), std::string::npos) << r.out;

  for (const char* n : {"os", "data"}) {
    const std::string disk = std::string(n) == "os" ? "SCSI-0-0" : "SCSI-0-1";
    r = Run({"local-restore", "-path", "E:\\store", "-vm", "web01", "-disk", disk, "-out",
             "E:\\" + std::string(n) + ".vhdx", "-vhdx"});
    ASSERT_EQ(r.code, 0) << r.err << r.out;
    // The source is the live file under d, so the data disk matches only if the restore includes
    // the second generation.
    testsupport::QemuImgRun cmp = testsupport::QemuImg(
        {"compare", "-f", "vhdx", "-F", "vhdx", dir_ / ("d/VMs/web01/" + std::string(n) + ".vhdx"),
         dir_ / ("e/" + std::string(n) + ".vhdx")});
    EXPECT_EQ(cmp.exit_code, 0) << n << ": " << cmp.out;
  }
  // A finished run leaves neither a recorded checkpoint nor the marker of a running backup.
  EXPECT_EQ(json::parse(std::ifstream(dir_ / "vellbrim/checkpoints.json")), json::array());
  EXPECT_FALSE(fs::exists(dir_ / "vellbrim/backup-running.json"));
}

TEST_F(LocalBackupTest, Refusals) {
  // The checkpoint is 26 * 60 + 30 = 1590 minutes old, which the message reports as 26.5 h.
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
  EXPECT_EQ(r.out, "");  // no disk was written, so there is no result to show

  // The name is matched with its case: WEB01 does not find web01.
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
