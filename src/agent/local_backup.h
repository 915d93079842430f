// Backing up one Hyper-V VM into the local disk store: every selected disk
// becomes the next generation of its own store, read through one recovery
// checkpoint, and the VM's store records a restore point for the run.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/local_result.h"
#include "config/config.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "hyperv/records.h"
#include "local/target.h"
#include "local/vm.h"
#include "rctprov/rctprov.h"

namespace vellbrim::agent {

// What a target opener gives: the target, a release to run when the VM is
// done (may be empty, and is run also when err is set), and an error.
struct OpenedTarget {
  std::shared_ptr<local::Target> target;
  std::function<void()> release;
  Error err;
};

struct LocalOptions {
  std::string Root;  // the store root, a folder on a volume or a share path
  int Keep = 7;      // older generations kept per disk; negative: never prune
  bool RCT = true;
  bool Compare = false;  // audit every run
  // Without it the target is the volume of Root.
  std::function<OpenedTarget()> OpenTarget{};
};

// The audit state of one VM run, shared by its disks.
struct localProvenance {
  rctprov::Config Config;
  std::map<std::string, rctprov::Record> Records;  // by archive name
  std::set<std::string> Warned;                    // audit reasons already raised
};

// A folder name from a VM id or a disk key.
std::string storeName(std::string_view s);

// 16 hex digits of cryptographic randomness; "store-<unix ns>" when the
// random source fails.
std::string randomStoreID();
// The random source; tests replace it to make it fail.
extern std::function<bool(unsigned char* buf, int n)> randomBytes;

// Backs vm up into the store that opts names. Res holds what was filled
// before a failure too.
LocalVMRun BackupVMLocal(const Context& ctx, const config::Config& cfg,
                         const hyperv::VMSummary& vm, const LocalOptions& opts, const Logger& log);

struct localDiskRun {
  LocalDiskResult Res;  // what was known by the time of a failure
  Error Err;
};

// Writes disk as the next generation of its store inside vm_store.
localDiskRun backupDiskLocal(const Context& ctx, const std::string& vm_name, local::VM& vm_store,
                             const hyperv::DiskDrive& disk, const LocalOptions& opts,
                             const std::string& consistency, localProvenance* prov,
                             std::vector<std::string>& warnings, const Logger& log);

}  // namespace vellbrim::agent
