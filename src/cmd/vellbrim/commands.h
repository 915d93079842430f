// The handlers of the command words.
#pragma once

#include "cmd/vellbrim/dispatch.h"

namespace vellbrim::cli {

// An empty Error means success. An error that holds a CommandExit, as parseFlags returns, carries
// the exit code for the process: 0 after -h, 2 for a bad flag.
Error cmdFingerprint(const Args& args);
Error cmdCheck(const Context& ctx, const Args& args);
Error cmdCreateNamespace(const Context& ctx, const Args& args);
Error cmdInstallTask(const Args& args);
Error cmdListVMs(const Context& ctx, const Args& args);
Error cmdEnroll(const Context& ctx, const Args& args);
Error cmdConfig(const Context& ctx, const Args& args);
Error cmdReport(const Context& ctx, const Args& args);
Error cmdSnapshots(const Context& ctx, const Args& args);
Error cmdRestore(const Context& ctx, const Args& args);
Error cmdImageBackup(const Context& ctx, const Args& args);
Error cmdImageRestore(const Context& ctx, const Args& args);
Error cmdBackup(const Context& ctx, const Args& args);
Error cmdService(const Context& ctx, const Args& args);
Error cmdLocalBackup(const Context& ctx, const Args& args);
Error cmdLocalRecover(const Args& args);
Error cmdLocalRestore(const Context& ctx, const Args& args);
Error cmdLocalSelfTest(const Args& args);
Error cmdRCTProbe(const Context& ctx, const Args& args);
// From here on the handlers return the exit code themselves instead of an Error, so an error from
// parseFlags or parseFlagsOnly has to become a number first. flagExitCode does that and gives 1
// for an error without a CommandExit.
int usnProbeCommand(const Args& args);
int dirBackupCommand(const Args& args);
int dirPushCommand(const Args& args);
int dirCatCommand(const Args& args);
int dirRestoreCommand(const Args& args);
int dirRestorePbsCommand(const Args& args);
int dirRestoreTreeCommand(const Args& args);
int dirRestoreLocalCommand(const Args& args);
int packSplitCommand(const Context& ctx, const Args& args);

}  // namespace vellbrim::cli
