/*
 * Orders, names and filters the disks of a VM. assignArchives has to run first, because the
 * archive names it writes into the drives identify them in the later steps. selectableDisks copies
 * the drives into the form diskselect works on, and its answer is matched back by archive name.
 * excludeDisks does this for a backup, with log records and warnings, while VMDisks does it for
 * display and marks excluded disks instead of dropping them. Drives are passed as pointers into
 * info.Disks, so the VMInfo has to outlive them.
 */
#include "agent/disks.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "hyperv/inventory.h"

namespace vellbrim::agent {
namespace {

// The first six archives keep the SATA names that PVE accepts for them.
constexpr size_t kSataArchives = 6;

std::string archiveName(size_t pos) {
  // The number is the overall position and does not restart: position 5 gives drive-sata5.img.fidx
  // and position 6 drive-scsi6.img.fidx.
  return pos < kSataArchives ? fmt::format("drive-sata{}.img.fidx", pos)
                             : fmt::format("drive-scsi{}.img.fidx", pos);
}

}  // namespace

std::string bootKey(const hyperv::VMInfo& info) { return info.FirstBootDisk.value_or(""); }

std::vector<hyperv::DiskDrive*> assignArchives(hyperv::VMInfo& info) {
  std::vector<hyperv::DiskDrive*> disks;
  for (hyperv::DiskDrive& d : info.Disks) {
    // A disk without a file is left out before numbering, so it takes up no archive name.
    if (!d.Path.empty()) disks.push_back(&d);
  }
  const std::string boot = bootKey(info);
  // The check for an empty key keeps a VM without a boot disk from matching a drive whose own key
  // is empty.
  auto isBoot = [&](const hyperv::DiskDrive* d) { return !boot.empty() && d->Key() == boot; };
  // The stable sort keeps drives that tie on every criterion in the order of info.Disks, so the
  // same input gives the same names.
  std::stable_sort(disks.begin(), disks.end(), [&](const hyperv::DiskDrive* a,
                                                   const hyperv::DiskDrive* b) {
    if (isBoot(a) != isBoot(b)) return isBoot(a);
    if (a->ControllerType != b->ControllerType) return a->ControllerType < b->ControllerType;
    if (a->ControllerNumber != b->ControllerNumber) return a->ControllerNumber < b->ControllerNumber;
    return a->ControllerLocation < b->ControllerLocation;
  });
  // Names are given before any exclusion. If the second of three disks is excluded later, the
  // others remain sata0 and sata2.
  for (size_t i = 0; i < disks.size(); ++i) disks[i]->Archive = archiveName(i);
  return disks;
}

std::vector<diskselect::Disk> selectableDisks(const std::vector<hyperv::DiskDrive*>& candidates,
                                              std::string_view boot_key) {
  std::vector<diskselect::Disk> out;
  out.reserve(candidates.size());
  for (const hyperv::DiskDrive* d : candidates) {
    diskselect::Disk s;
    s.File = diskselect::BaseName(d->Path);
    s.Archive = d->Archive;
    s.Boot = !boot_key.empty() && d->Key() == boot_key;
    // An unresolved chain does not stop the listing: the error text travels with the disk, and
    // diskselect::Apply decides whether it matters.
    auto root = diskselect::Chain{d->Path, d->Chain, d->ChainError}.Root();
    if (root) {
      s.Root = *root;
    } else {
      s.RootErr = root.error().Message();
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<std::string> excludeDisksFor(const config::Config* cfg, std::string_view vm_name) {
  if (cfg == nullptr) return {};
  return diskselect::EntriesFor(cfg->HyperV.ExcludeDisks, vm_name);
}

std::set<std::string> keepArchives(const std::vector<diskselect::Disk>& kept) {
  std::set<std::string> out;
  for (const diskselect::Disk& d : kept) out.insert(d.Archive);
  return out;
}

DiskExclusion excludeDisks(const config::Config* cfg, hyperv::VMInfo& info,
                           const std::vector<hyperv::DiskDrive*>& candidates, const Logger& log,
                           bool log_pass_through) {
  DiskExclusion out;
  diskselect::Result res = diskselect::Apply(selectableDisks(candidates, bootKey(info)),
                                             excludeDisksFor(cfg, info.Name));
  // Keep is still empty on this return, so even a caller that looked only at Keep would find no
  // disk to back up.
  if (res.Err) {
    log.Error("disk exclusions cannot be honoured; not backing up this VM", {{"err", res.Err}});
    out.Err = res.Err;
    return out;
  }
  // These are logged only and add nothing to the VM's warnings, unlike the refusals and exclusions
  // below.
  for (const std::string& disk : res.Unresolved) {
    log.Warn(
        "could not resolve a disk's differencing chain root; no exclusions are configured for "
        "this VM, so the backup continues",
        {{"disk", disk}});
  }
  for (const std::string& reason : res.Refused) {
    log.Warn("disk exclusion refused", {{"reason", reason}});
    out.Warnings.push_back("exclusion refused: " + reason);
  }
  // Starts from all candidates and erases the excluded ones, which preserves the archive order.
  out.Keep = candidates;
  if (!res.Excluded.empty()) {
    std::vector<std::string> names;
    for (const diskselect::Disk& d : res.Excluded) {
      log.Warn("disk excluded", {{"root", d.MatchName()}, {"attached", d.File}});
      names.push_back(d.MatchName());
    }
    log.Warn("disks excluded from this backup; a restore will not include them",
             {{"disks", fmt::format("{}", fmt::join(names, ","))}});
    out.Warnings.push_back(fmt::format("not backed up (excluded): {}", fmt::join(names, ", ")));
    // diskselect's disks carry no pointer to the drive, so the archive name, unique within the VM
    // by its position, links the two.
    std::set<std::string> keep = keepArchives(res.Keep);
    std::erase_if(out.Keep, [&](const hyperv::DiskDrive* d) { return !keep.contains(d->Archive); });
  }
  if (log_pass_through) {
    // Goes through info.Disks because the candidates no longer contain the disks without a file.
    for (const hyperv::DiskDrive& d : info.Disks) {
      if (d.Path.empty()) log.Warn("skipping pass-through disk", {{"controller", d.Key()}});
    }
  }
  return out;
}

Result<std::vector<DiskSummary>> VMDisks(const Context& ctx, const config::Config* cfg,
                                         const std::string& vm_id, std::string_view vm_name) {
  auto info = hyperv::GetVM(ctx, vm_id);
  if (!info) return Fail(info.error());
  std::vector<hyperv::DiskDrive*> candidates = assignArchives(*info);
  const std::string boot = bootKey(*info);
  std::vector<diskselect::Disk> disks = selectableDisks(candidates, boot);
  diskselect::Result res = diskselect::Apply(disks, excludeDisksFor(cfg, vm_name));
  // Despite its name, keepArchives just collects archive names; here it gets the excluded disks.
  std::set<std::string> excluded = keepArchives(res.Excluded);
  std::vector<DiskSummary> out;
  for (const diskselect::Disk& d : disks) {
    // Builds the rows from the full list, so excluded disks stay visible with their flag set. Root
    // is empty when the chain could not be resolved, and the attached file's name is shown then.
    out.push_back({d.Root.empty() ? d.File : d.Root, d.Archive, d.Boot,
                   excluded.contains(d.Archive)});
  }
  return out;
}

}  // namespace vellbrim::agent
