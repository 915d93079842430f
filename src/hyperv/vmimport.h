// Registering a restored VM with Hyper-V: importing its configuration
// export around the restored disks, or creating it from its description.
// Both return the new VM's id and leave the VM powered off.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "hyperv/records.h"

namespace vellbrim::hyperv {

// Disk key (DiskDrive::Key) to restored file; absent is sent as null.
using DiskMap = std::optional<std::map<std::string, std::string>>;

struct ImportVMOptions {
  std::string ExportDir;  // the unpacked export, searched for a .vmcx
  std::string Name;       // the imported VM's name
  std::string Path;       // folder for configuration, checkpoints, paging
  DiskMap DiskPaths;
  bool KeepMAC = false;
  bool ConnectNetwork = false;
};

// Written with its field names as keys.
struct CreateVMOptions {
  std::string Name;
  std::string Path;
  DiskMap DiskPaths;
  bool KeepMAC = false;
  bool Connect = false;
  // Recorded switch name to the switch used instead; absent is null.
  std::optional<std::map<std::string, std::string>> SwitchMap;
};

// The map as a JSON object with keys in ascending order, "null" when absent.
std::string diskMapJSON(const DiskMap& m);

Result<std::string> ImportVM(const Context& ctx, const ImportVMOptions& o);
Result<std::string> CreateVM(const Context& ctx, const VMInfo& info, const CreateVMOptions& o);

}  // namespace vellbrim::hyperv
