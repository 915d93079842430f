/*
 * Carries out the manager's commands and publishes the host's VMs in the live state. Backup
 * actions are only queued through the run state; for the others runCommand calls a handler, turns
 * its error into the command's result and then closes the id. The configuration handlers save
 * first, and log, raise an event or refresh the live state only once the save has succeeded. The
 * live reporter is a global that may be null, so what goes to it is guarded, while the work itself
 * is done either way.
 */
#include "cmd/vellbrim/service_commands.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/disks.h"
#include "agent/names.h"
#include "agent/select.h"
#include "cmd/vellbrim/live_reporter.h"
#include "cmd/vellbrim/service_apply.h"
#include "cmd/vellbrim/service_browse.h"
#include "cmd/vellbrim/service_runctx.h"
#include "cmd/vellbrim/service_targets.h"
#include "cmdresults/result.h"
#include "core/text.h"
#include "diskselect/diskselect.h"
#include "hyperv/inventory.h"
#include "platform/eventlog.h"

namespace vellbrim::cli {

namespace {

// The "disks" action: replaces the named VM's entries of
// hyperv.exclude_disks with the command's list, in one locked edit of the
// configuration file so that a concurrent edit (the local web UI, a
// destination change) is not lost.
Error setDiskExclusions(const Context& ctx, const live::Command& c, const std::string& cfgPath,
                        const Logger& log, const serviceHandler& ev) {
  if (c.VMs.size() != 1) return Error::New("disks needs exactly one VM");
  const std::string vm(TrimSpace(c.VMs.front()));
  // Blank entries and repeats that differ only in case or padding drop out, and the first spelling
  // stays: "Data.vhdx", " data.VHDX", " " and "os.vhdx" leave Data.vhdx and os.vhdx.
  const std::vector<std::string> disks = diskselect::Normalise(c.Exclude);
  Result<config::Config> saved = editConfig(cfgPath, [&](config::Config& cfg) -> Error {
    std::vector<std::string>& list = cfg.HyperV.ExcludeDisks;
    // Removing the VM's old entries first makes an empty list clear its exclusions. The match
    // ignores case and padding and takes a backslash too, so " WEB \logs.vhdx" belongs to web;
    // entries of other VMs keep their order.
    std::erase_if(list, [&](const std::string& e) { return diskselect::EntryNames(e, vm); });
    for (const std::string& disk : disks) list.push_back(vm + "/" + disk);
    return {};
  });
  if (!saved) return saved.error();
  log.Info("disk selection changed by the manager",
           {{"by", c.By}, {"vm", vm}, {"excluded", fmt::format("{}", fmt::join(c.Exclude, ","))}});
  ev.event(platform::kEventInformation,
           fmt::format("Disk selection for {} changed by {}: {} disk(s) excluded", vm, c.By,
                       c.Exclude.size()));
  // Both refreshes use the configuration the edit returned, so they show what was saved without
  // reading the file again.
  refreshInventory(ctx, *saved, log);
  refreshTargets(*saved, log);
  return {};
}

Error applyManagerSchedule(const Context& ctx, const live::Command& c, const std::string& cfgPath,
                           const Logger& log, const serviceHandler& ev) {
  // "manager" is saved as the schedule's source.
  Result<config::Config> saved = applySchedule(ctx, cfgPath, c.Jobs, "manager", log);
  if (!saved) {
    log.Error("could not apply the schedule from the manager", {{"err", saved.error()}});
    return saved.error();
  }
  log.Info("schedule updated by the manager", {{"by", c.By}, {"jobs", c.Jobs.size()}});
  ev.event(platform::kEventInformation,
           fmt::format("Backup schedule updated by {} ({} job(s))", c.By, c.Jobs.size()));
  return {};
}

Error applyManagerDestinations(const live::Command& c, const std::string& cfgPath,
                               const Logger& log, const serviceHandler& ev) {
  Result<config::Config> saved = applyDestinations(cfgPath, c.Destinations, &c.Secrets);
  if (!saved) {
    log.Error("could not apply destinations from the manager", {{"err", saved.error()}});
    return saved.error();
  }
  refreshTargets(*saved, log);
  log.Info("destinations updated by the manager", {{"by", c.By}, {"count", c.Destinations.size()}});
  ev.event(platform::kEventInformation,
           fmt::format("Backup destinations updated by {} ({})", c.By, c.Destinations.size()));
  return {};
}

}  // namespace

void runCommand(const Context& ctx, const live::Command& c, const std::string& cfgPath,
                const Logger& log, const serviceHandler& ev, runState& rs) {
  if (c.Action == "backup" || c.Action == "dirbackup") {
    // No result is set here, because the queued run answers for its own id when it has finished.
    rs.submitCommand(c, cfgPath, log, ev);
    return;
  }
  const Context octx = withObserver(ctx);
  // Loaded once, so that a listing and its result go to the same reporter even if the global is
  // replaced in between.
  std::shared_ptr<live::Reporter> rep = liveReporter.load();
  Error err;
  if (c.Action == "disks") {
    err = setDiskExclusions(octx, c, cfgPath, log, ev);
  } else if (c.Action == "browse") {
    // A folder that cannot be listed is answered in the listing itself.
    if (rep) {
      // The depth arrives as 64 bits. A bare cast would turn 2^40 into 0 where int has 32 bits;
      // clamping gives the largest int instead.
      const int depth = static_cast<int>(std::clamp<int64_t>(
          c.BrowseDepth, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
      rep->SetBrowse(BrowseDirectory(c.BrowsePath, depth));
    }
  } else if (c.Action == "schedule") {
    err = applyManagerSchedule(octx, c, cfgPath, log, ev);
  } else if (c.Action == "destinations") {
    err = applyManagerDestinations(c, cfgPath, log, ev);
  } else {
    // Action names are compared exactly, so "Backup" with a capital ends up here as well.
    log.Warn("manager sent a command this agent does not know", {{"action", c.Action}});
    err = Error::New("unknown action: " + c.Action);
  }
  if (rep) {
    rep->SetCommandResult(
        cmdresults::Result{.ID = c.ID, .OK = !err, .Error = err ? err.Message() : ""});
  }
  // Done with or without a reporter, and after the result is queued, so the id does not stay open
  // in the tracker.
  rs.answer(c.ID);
}

void refreshInventory(const Context& ctx, const config::Config& cfg, const Logger& log) {
  std::shared_ptr<live::Reporter> rep = liveReporter.load();
  if (rep) {
    // These flags concern file backups, so they are set before the Hyper-V check can end the
    // function.
    rep->SetFileDestinations(true);
    rep->SetFileExclusions(true);
    rep->SetFilePackV2(true);
  }
  const bool hyperV = hypervPresent();
  if (rep) rep->SetHyperV(hyperV);
  if (!hyperV) {
    log.Info("no Hyper-V on this host; it can run file backups only");
    return;
  }
  Result<std::vector<hyperv::VMSummary>> vms = hyperv::ListVMs(ctx);
  if (!vms) {
    // Returning here leaves the inventory published earlier in place rather than replacing it with
    // an empty one.
    log.Warn("could not list VMs for the manager's live view", {{"err", vms.error()}});
    return;
  }
  // Selection is kept by id, and the loop below still lists the VMs that were not selected, with
  // Selected false.
  std::set<std::string> selected;
  for (const hyperv::VMSummary& vm :
       agent::SelectVMs(*vms, cfg.HyperV.Include.value_or(std::vector<std::string>{}),
                        cfg.HyperV.Exclude.value_or(std::vector<std::string>{}))) {
    selected.insert(vm.ID);
  }
  std::vector<live::VM> inventory;
  inventory.reserve(vms->size());
  for (const hyperv::VMSummary& vm : *vms) {
    live::VM v{.Name = vm.Name,
               .State = vm.State,
               .Selected = selected.contains(vm.ID),
               .Generation = vm.Generation,
               .BackupID = agent::BackupID(cfg.HyperV.BackupIDPrefix, vm.Name),
               .Disks = {}};
    if (Result<std::vector<agent::DiskSummary>> disks = agent::VMDisks(ctx, &cfg, vm.ID, vm.Name)) {
      for (const agent::DiskSummary& d : *disks) {
        v.Disks.push_back(
            {.File = d.File, .Archive = d.Archive, .Boot = d.Boot, .Excluded = d.Excluded});
      }
    } else {
      // The VM stays in the inventory with an empty disk list, so one unreadable VM does not hide
      // the others.
      log.Warn("could not read a VM's disks for the live view",
               {{"vm", vm.Name}, {"err", disks.error()}});
    }
    inventory.push_back(std::move(v));
  }
  // Published in one step once complete, so a reader does not see a half-built list.
  if (rep) rep->SetInventory(std::move(inventory));
}

}  // namespace vellbrim::cli
