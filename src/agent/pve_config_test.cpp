/*
 * Compares the whole text PVEConfig returns, line order included, for a VM with every optional
 * part and for one with none of them.
 */
#include "agent/pve_config.h"

#include <gtest/gtest.h>

namespace vellbrim::agent {
namespace {

hyperv::DiskDrive Kept(const char* archive, uint64_t size) {
  hyperv::DiskDrive d;
  d.Archive = archive;
  d.VirtualSize = size;
  return d;
}

TEST(PVEConfig, GenerationTwoWithDisksAndAdapters) {
  hyperv::VMInfo info;
  info.Name = "Web Server (prod)";
  info.Generation = 2;
  info.ProcessorCount = 4;
  info.MemoryStartup = uint64_t{1} << 30;
  info.Host = "HV1";
  info.AgentVersion = "0.2.0-dev";
  // The three adapters cover an access port with a VLAN, a trunk whose VLAN 30 must not show up,
  // and an access port with VLAN 0. The last address also loses its line break and is then 10
  // characters long, so it gets no colons.
  info.Nics = {{"n0", "ext", "00155D010203", false, "Access", 20},
               {"n1", "ext", "00155d0a0b0c", false, "Trunk", 30},
               {"n2", "", "00-15-5D\n01", true, "Access", 0}};
  hyperv::DiskDrive os = Kept("drive-sata0.img.fidx", uint64_t{40} << 30);
  // The extra 1023 bytes are less than one KiB and vanish in the division: 10486783 / 1024 is
  // 10240.
  hyperv::DiskDrive data = Kept("drive-scsi6.img.fidx", 10 * 1024 * 1024 + 1023);
  EXPECT_EQ(PVEConfig(info, {&os, &data}),
            "#Hyper-V VM \"Web Server (prod)\" from host HV1, backed up by vellbrim 0.2.0-dev\n"
            "bios: ovmf\n"
            "machine: q35\n"
            "cores: 4\n"
            "memory: 1024\n"
            "name: Web-Server-prod\n"
            "ostype: other\n"
            "sata0: hyperv:vm-0-disk-sata0,size=41943040K\n"
            "scsi6: hyperv:vm-0-disk-scsi6,size=10240K\n"
            "boot: order=sata0\n"
            "net0: e1000=00:15:5D:01:02:03,bridge=vmbr0,tag=20\n"
            "net1: e1000=00:15:5D:0A:0B:0C,bridge=vmbr0\n"
            "net2: e1000=00-15-5D01,bridge=vmbr0\n");
}

TEST(PVEConfig, GenerationOneWithoutDisks) {
  hyperv::VMInfo info;
  // ProcessorCount is left unset, and the text must still say one core.
  info.Name = "  \n ";
  info.Generation = 1;
  info.MemoryStartup = 256 << 20;
  info.Host = "HV1";
  info.AgentVersion = "0.2.0-dev";
  EXPECT_EQ(PVEConfig(info, {}),
            "#Hyper-V VM \"  \\n \" from host HV1, backed up by vellbrim 0.2.0-dev\n"
            "cores: 1\n"
            "memory: 512\n"
            "name: hyperv-vm\n"
            "ostype: other\n");
}

}  // namespace
}  // namespace vellbrim::agent
