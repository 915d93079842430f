// The VM backup run to PBS: one run over the selected VMs, its summary
// written and posted. The console's `backup` runs it once; the service runs
// it for its schedule, for the manager's VM runs and as a chain's stage.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cmd/vellbrim/common.h"
#include "cmd/vellbrim/dispatch.h"
#include "core/context.h"
#include "core/error.h"
#include "pbs/client.h"
#include "vmresult/result.h"

namespace vellbrim::cli {

// The record of `backup` with its two flags parsed.
struct backupFlags {
  std::unique_ptr<common> c;
  std::unique_ptr<multi> vms;  // -vm; registered in c->fs
  bool noReport = false;
};

// Parses the flags of `backup`. A positional argument fails the parse; a
// flag error comes back as parseFlags gives it.
Result<backupFlags> parseBackupFlags(const Args& args);

// One run: args (may be empty) are applied to c's flag set first; vms are
// include patterns that replace the configuration's selection when not
// empty. Returns the run's error.
[[nodiscard]] Error backupOnce(const Context& ctx, common& c, const Args& args,
                               const std::vector<std::string>& vms, bool noReport);

struct vmRunResults {
  std::vector<vmresult::VMResult> results;
  Error err;
};

// Backs the selected VMs up one after another.
vmRunResults runBackup(const Context& ctx, common& c, const pbs::Client& client,
                       const std::vector<std::string>& vms);

}  // namespace vellbrim::cli
