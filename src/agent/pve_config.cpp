/*
 * Builds the text of a Proxmox VE guest configuration from a Hyper-V VM description, in a fixed
 * order: comment line, firmware, CPU and memory, name, disks, boot disk, network adapters. The
 * name and MAC helpers reduce free text to a form without line breaks before it is written, so one
 * value cannot spill over into a second setting.
 */
#include "agent/pve_config.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include <fmt/format.h>

#include "agent/names.h"
#include "core/gotext.h"

namespace vellbrim::agent {
namespace {

// Runs of other characters become one "-"; "-", "." and "_" are trimmed.
std::string pveName(std::string_view name) {
  std::string out = dashRuns(name, idChar);
  size_t b = out.find_first_not_of("-._");
  // A name such as "  \n " is reduced to "-" and ends here; past this check a kept character
  // exists, so the search from the end finds one too.
  if (b == std::string::npos) return "hyperv-vm";
  size_t e = out.find_last_not_of("-._");
  return out.substr(b, e - b + 1);
}

// Upper case without blanks and control characters, with colons after
// every second character when it is 12 long.
std::string pveMac(std::string_view mac) {
  std::string m;
  for (char c : mac) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= ' ' || u == 0x7f) continue;
    m += static_cast<char>(std::toupper(u));
  }
  if (m.size() != 12) return m;
  std::string out;
  for (size_t i = 0; i < m.size(); i += 2) {
    if (i > 0) out += ':';
    out.append(m, i, 2);
  }
  return out;
}

// "drive-sata0.img.fidx" gives "sata0".
std::string device(std::string_view archive) {
  if (archive.starts_with("drive-")) archive.remove_prefix(6);
  if (archive.ends_with(".img.fidx")) archive.remove_suffix(9);
  return std::string(archive);
}

}  // namespace

std::string PVEConfig(const hyperv::VMInfo& info,
                      const std::vector<hyperv::DiskDrive*>& disks) {
  std::string out = fmt::format("#Hyper-V VM {} from host {}, backed up by vellbrim {}\n",
                                Quote(info.Name), info.Host, info.AgentVersion);
  if (info.Generation == 2) out += "bios: ovmf\nmachine: q35\n";
  out += fmt::format("cores: {}\n", std::max(info.ProcessorCount, 1));
  // Bytes to whole MiB: 1073741824 gives 1024, while 268435456 gives 256 and is raised to 512.
  const uint64_t mib = info.MemoryStartup >> 20;
  out += fmt::format("memory: {}\n", mib < 512 ? 512 : mib);
  out += fmt::format("name: {}\n", pveName(info.Name));
  out += "ostype: other\n";
  for (const hyperv::DiskDrive* d : disks) {
    const std::string dev = device(d->Archive);
    out += fmt::format("{}: hyperv:vm-0-disk-{},size={}K\n", dev, dev, d->VirtualSize / 1024);
  }
  if (!disks.empty()) out += fmt::format("boot: order={}\n", device(disks.front()->Archive));
  for (size_t i = 0; i < info.Nics.size(); ++i) {
    const hyperv::NIC& n = info.Nics[i];
    out += fmt::format("net{}: e1000={},bridge=vmbr0", i, pveMac(n.MacAddress));
    // A trunk adapter gets no tag even when it carries a VLAN number.
    if (n.VlanMode == "Access" && n.VlanID > 0) out += fmt::format(",tag={}", n.VlanID);
    out += '\n';
  }
  return out;
}

}  // namespace vellbrim::agent
