// The disks of one VM that a backup reads: archive names in archive order,
// the configured disk exclusions, and the disk view that the inventory and
// the local UI show.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "diskselect/diskselect.h"
#include "hyperv/records.h"

namespace vellbrim::agent {

// One disk as the inventory and the local UI show it.
struct DiskSummary {
  std::string File;  // the chain's base file when known, else the attached file
  std::string Archive;
  bool Boot = false;
  bool Excluded = false;
};

// The key of the VM's first boot disk; empty when it has none.
std::string bootKey(const hyperv::VMInfo& info);

// The disks with a file, boot disk first, then by controller type (as
// text), number and location; each gets its archive name set inside
// info.Disks. The pointers point into info.Disks.
std::vector<hyperv::DiskDrive*> assignArchives(hyperv::VMInfo& info);

// One selectable disk per candidate, in the same order.
std::vector<diskselect::Disk> selectableDisks(const std::vector<hyperv::DiskDrive*>& candidates,
                                              std::string_view boot_key);

// The disk parts of hyperv.exclude_disks that name the VM; none without a
// configuration.
std::vector<std::string> excludeDisksFor(const config::Config* cfg, std::string_view vm_name);

// The archive names of the disks.
std::set<std::string> keepArchives(const std::vector<diskselect::Disk>& kept);

// What the exclusion step leaves of a VM's candidates.
struct DiskExclusion {
  std::vector<hyperv::DiskDrive*> Keep;  // in archive order
  std::vector<std::string> Warnings;     // for the VM's result, in order
  Error Err;                             // the exclusions cannot be honoured: skip the VM
};

// Applies the VM's disk exclusions to the candidates of assignArchives and
// logs what it decided; archive names are never renumbered. With
// log_pass_through, each disk without a file is logged as skipped.
DiskExclusion excludeDisks(const config::Config* cfg, hyperv::VMInfo& info,
                           const std::vector<hyperv::DiskDrive*>& candidates, const Logger& log,
                           bool log_pass_through);

// The disk view of one VM, read from the host; cfg may be null (no
// exclusions apply).
Result<std::vector<DiskSummary>> VMDisks(const Context& ctx, const config::Config* cfg,
                                         const std::string& vm_id, std::string_view vm_name);

}  // namespace vellbrim::agent
