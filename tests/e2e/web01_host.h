// The fake PowerShell's host model with one running VM, web01, whose two
// VHDX disks (os and data, 9 MiB of random bytes with a zeroed middle
// block each) lie on D:, and an empty E:, both mapped as NTFS.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/volumes.h"
#include "testing/powershell_fake/fixture.h"
#include "testing/support/data.h"
#include "testing/support/qemu_img.h"
#include "testing/support/temp_dir.h"
#include "tests/e2e/e2e.h"
#include "vdisk/disk.h"

namespace vellbrim::e2e {

// Writes 4 KiB into each of blocks (4 MiB each) of the disk at path, a D:
// path with D: mapped to d_root, through the disk stand-in, so that change
// tracking sees them.
inline void WriteDiskBlocks(const std::filesystem::path& d_root, const std::string& path,
                            const std::vector<uint64_t>& blocks) {
  constexpr uint64_t kBlock = uint64_t{4} << 20;
  platform::VolumeMap m;
  ASSERT_FALSE(m.Put({"D:", d_root, "NTFS", 1}));
  // Has to be in place before Open, which is given a D: path, and stays until the function
  // returns, so Close is covered too.
  platform::ScopedVolumeMap scoped(m);
  auto d = vdisk::Open(path, false);
  ASSERT_TRUE(d) << d.error().Message();
  ASSERT_FALSE((*d)->Attach());
  std::vector<uint8_t> data(4096, 0x5a);
  // Skips the first 4 KiB of the block: block 1 is written at 4194304 + 4096 = 4198400. Each write
  // thus stays inside one block.
  for (uint64_t b : blocks) ASSERT_FALSE((*d)->WriteAt(data, b * kBlock + 4096));
  // Closed by hand so that an error on closing fails the test.
  ASSERT_FALSE((*d)->Close());
}

// The constructor builds everything on disk first and then hands the fake a model that names those
// files, so the paths in both must agree.
class Web01Host : public ::testing::Test {
 public:
  static constexpr uint64_t kMiB = uint64_t{1} << 20;
  static constexpr char kVM[] = "4abeda0c-5f20-4b7b-b1d3-bbff9a2fd5d7";

  Web01Host() {
    namespace fs = std::filesystem;
    using nlohmann::json;
    fs::create_directories(dir_ / "d/VMs/web01");
    fs::create_directories(dir_ / "e");
    fs::create_directories(dir_ / "vellbrim");
    std::ofstream(dir_ / "volumes.json")
        << json::array({{{"volume", "D:"}, {"path", dir_ / "d"}, {"filesystem", "NTFS"}},
                        {{"volume", "E:"}, {"path", dir_ / "e"}, {"filesystem", "NTFS"}}})
               .dump();
    // 0.001 minutes is 60 ms, which keeps any wait for a merge short in tests.
    std::ofstream(dir_ / "vellbrim/config.json")
        << json{{"hyperv", {{"checkpoint_removal", "destroy"}, {"merge_wait_minutes", 0.001}}}}
               .dump();
    env_ = {{"VELLBRIM_VOLUMES", dir_ / "volumes.json"}};
    for (const char* n : {"os", "data"}) {
      // The first letter is the seed, so os and data get different but repeatable contents.
      // Another disk name starting with o or d would repeat one of them.
      std::string raw = testsupport::RandomBytes(9 * kMiB, n[0]);
      // Zeroes block 1 in the 4 MiB blocks of WriteDiskBlocks. Block 2 starts at 8 MiB and holds
      // only the last 1 MiB.
      std::fill_n(raw.begin() + 4 * kMiB, 4 * kMiB, '\0');
      testsupport::QemuImgRun c = testsupport::VhdxFromRaw(
          dir_ / (std::string(n) + ".raw"), raw, dir_ / ("d/VMs/web01/" + std::string(n) + ".vhdx"));
      // EXPECT because a fatal assertion cannot be used in a constructor.
      EXPECT_EQ(c.exit_code, 0) << c.out;
    }
    // The lists disks and slots run in the same order: os.vhdx sits at SCSI 0:0 and data.vhdx at
    // SCSI 0:1.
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

  // Takes a path such as D:\VMs\web01\os.vhdx and block numbers from 0 to 2, as the disks end at 9
  // MiB.
  void WriteBlocks(const std::string& path, std::vector<uint64_t> blocks) {
    WriteDiskBlocks(dir_ / "d", path, blocks);
  }

 protected:
  // Declared before ps_, so it is destroyed after it.
  testsupport::TempDir dir_;
  powershellfake::Fixture ps_;
  nlohmann::json host_;
  EnvList env_;
};

}  // namespace vellbrim::e2e
