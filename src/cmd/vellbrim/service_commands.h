// The dispatcher of the manager's commands, on the scheduler loop's task,
// and the VM inventory the live state shows the manager.
#pragma once

#include <string>

#include "cmd/vellbrim/run_state.h"
#include "cmd/vellbrim/service_files.h"
#include "config/config.h"
#include "core/context.h"
#include "core/log.h"
#include "live/command.h"

namespace vellbrim::cli {

// Handles one command: "backup" and "dirbackup" are queued as runs through
// rs; every other action takes effect now and is answered before this
// returns.
void runCommand(const Context& ctx, const live::Command& c, const std::string& cfgPath,
                const Logger& log, const serviceHandler& ev, runState& rs);
// Publishes the capability flags and the host's VMs, with their selection,
// backup ids and disks, in the live state.
void refreshInventory(const Context& ctx, const config::Config& cfg, const Logger& log);

}  // namespace vellbrim::cli
