// The fake PowerShell's host model HV01 with one running VM, web01, whose
// two disks sit in SCSI 0:0 and 0:1 and whose integration service for
// shadow copies is present and healthy.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace vellbrim::agent {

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
