// What is on the Hyper-V host: the VMs, one VM's description, its
// configuration files, the host edition and the provenance facts of a VM.
// Each operation is one script run through runPS.
#pragma once

#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "hyperv/records.h"
#include "hypervcfg/plan.h"

namespace vellbrim::hyperv {

// The host's VMs in Get-VM's order; none gives an empty list.
Result<std::vector<VMSummary>> ListVMs(const Context& ctx);

// The VM's full description, disk chains included, from one script run.
Result<VMInfo> GetVM(const Context& ctx, const std::string& id);

// The VM's .vmcx and, when it exists, .vmgs, as Plan of hypervcfg accepts
// them; the paths the script returns are cleaned lexically first.
Result<ConfigFiles> GetConfigFiles(const Context& ctx, const std::string& vmID);

// The size of the file at a Windows-form path, through the volume map, or
// the error of reading it (ENOENT and ENOTDIR match ErrNotExist).
hypervcfg::FileStat statFile(const std::string& path);

// Whether the host runs a client edition of Windows; false when the
// edition cannot be read.
bool IsClientOS();

// The facts read, and the error: the script's error with an empty record,
// or "could not read <labels>" when some facts are missing. Callers keep a
// partial record and only warn.
struct ProvenanceResult {
  Provenance prov;
  Error err;
};
ProvenanceResult ProvenanceOf(const Context& ctx, const std::string& vmID);

}  // namespace vellbrim::hyperv
