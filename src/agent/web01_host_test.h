// The fake PowerShell's host model HV01 with one running VM, web01, whose
// two disks sit in SCSI 0:0 and 0:1 and whose integration service for
// shadow copies is present and healthy.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vdisk/disk.h"

namespace vellbrim::agent {

inline constexpr uint64_t kMiB = 1 << 20;
inline constexpr char kVM[] = "4abeda0c-5f20-4b7b-b1d3-bbff9a2fd5d7";
inline constexpr char kDiskA[] = "D:\\VMs\\web01\\a.vhdx";
inline constexpr char kDiskB[] = "D:\\VMs\\web01\\b.vhdx";

// Changes each listed 4 MiB block of the disk at path (4 KiB of 0x5a at
// offset 8 KiB), as a guest write between two backups would.
inline void WriteDiskBlocks(const std::string& path, const std::vector<uint64_t>& blocks) {
  auto d = vdisk::Open(path, false);
  ASSERT_TRUE(d) << d.error().Message();
  ASSERT_FALSE((*d)->Attach());
  std::vector<uint8_t> data(4096, 0x5a);
  for (uint64_t b : blocks) ASSERT_FALSE((*d)->WriteAt(data, b * 4 * kMiB + 8192));
  ASSERT_FALSE((*d)->Close());
}

inline nlohmann::json Web01Host(const std::string& id, const std::string& disk_a,
                                const std::string& disk_b) {
  using nlohmann::json;
  return {{"host", "HV01"},
          {"next", 1},
          {"boot", "2026-12-01T00:00:00Z"},
          {"vmms", "2026-12-01T00:01:00Z"},
          {"vms", json::array({{{"id", id},
                                {"name", "web01"},
                                {"path", "D:\\VMs\\web01"},
                                {"created", "2026-01-01T00:00:00Z"},
                                {"state", "Running"},
                                {"vss", {{"present", true}, {"enabled", true}, {"ok", true},
                                         {"status", json::array({"OK"})}}},
                                {"disks", json::array({disk_a, disk_b})},
                                {"slots", json::array({{{"type", "SCSI"}, {"number", 0}, {"location", 0}},
                                                       {{"type", "SCSI"}, {"number", 0}, {"location", 1}}})}}})}};
}

}  // namespace vellbrim::agent
