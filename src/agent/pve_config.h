// The Proxmox VE configuration text that describes a backed-up VM for PVE
// ("qemu-server.conf.blob").
#pragma once

#include <string>
#include <vector>

#include "hyperv/records.h"

namespace vellbrim::agent {

inline constexpr char kPVEConfigBlob[] = "qemu-server.conf.blob";

// The text for the description and its kept disks in archive order. Names
// and MAC addresses never start a line of their own.
std::string PVEConfig(const hyperv::VMInfo& info, const std::vector<hyperv::DiskDrive*>& disks);

}  // namespace vellbrim::agent
