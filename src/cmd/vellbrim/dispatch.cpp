/*
 * Maps one command word to its handler and turns the outcome into an exit code. The root context
 * is started before the word is looked at, so even help and version need it to succeed. Handlers
 * that return an int end the process with it at once; those that return an Error come back here
 * and, on success, share the release and final flush with help and version. Errors leave through
 * failWith.
 */
#include "cmd/vellbrim/dispatch.h"

#include <iostream>

#include "cmd/vellbrim/commands.h"
#include "cmd/vellbrim/mft_probe.h"
#include "cmd/vellbrim/process_exit.h"
#include "cmd/vellbrim/root_context.h"
#include "cmd/vellbrim/usage.h"
#include "cmd/vellbrim/version.h"
#include "config/config.h"
#include "core/gotext.h"

namespace vellbrim::cli {

namespace {

bool isHelpWord(std::string_view w) { return w == "-h" || w == "help" || w == "--help"; }
bool isVersionWord(std::string_view w) {
  return w == "version" || w == "-version" || w == "--version";
}

// A CommandExit is looked for first and ends the process silently with its own code; any other
// error is printed and gives code 1.
[[noreturn]] void failWith(const Error& err) {
  if (const CommandExit* exit = As<CommandExit>(err)) exitProcess(exit->code);
  std::cerr << "error: " << err.Message() << "\n";
  exitProcess(1);
}

}  // namespace

// Built on the first call and kept for the life of the process, so pointers to its entries stay
// valid. The wrapper type in each row selects the variant alternative, and with it whether
// dispatch passes the context and how it reads the result. A new command needs the wrapper that
// fits its signature.
const std::vector<Command>& commandTable() {
  static const std::vector<Command> table = {
      {"fingerprint", PlainHandler(cmdFingerprint)},
      {"check", ContextHandler(cmdCheck)},
      {"create-namespace", ContextHandler(cmdCreateNamespace)},
      {"install-task", PlainHandler(cmdInstallTask)},
      {"list-vms", ContextHandler(cmdListVMs)},
      {"enroll", ContextHandler(cmdEnroll)},
      {"config", ContextHandler(cmdConfig)},
      {"report", ContextHandler(cmdReport)},
      {"backup", ContextHandler(cmdBackup)},
      {"snapshots", ContextHandler(cmdSnapshots)},
      {"restore", ContextHandler(cmdRestore)},
      {"image-backup", ContextHandler(cmdImageBackup)},
      {"image-restore", ContextHandler(cmdImageRestore)},
      {"service", ContextHandler(cmdService)},
      {"local-backup", ContextHandler(cmdLocalBackup)},
      {"local-recover", PlainHandler(cmdLocalRecover)},
      {"local-restore", ContextHandler(cmdLocalRestore)},
      {"local-selftest", PlainHandler(cmdLocalSelfTest)},
      {"rct-probe", ContextHandler(cmdRCTProbe)},
      {"dir-backup", ExitCodeHandler(dirBackupCommand)},
      {"dir-push", ExitCodeHandler(dirPushCommand)},
      {"dir-cat", ExitCodeHandler(dirCatCommand)},
      {"dir-restore", ExitCodeHandler(dirRestoreCommand)},
      {"dir-restore-pbs", ExitCodeHandler(dirRestorePbsCommand)},
      {"dir-restore-tree", ExitCodeHandler(dirRestoreTreeCommand)},
      {"dir-restore-local", ExitCodeHandler(dirRestoreLocalCommand)},
      {"pack-split", ContextExitCodeHandler(packSplitCommand)},
      {"pack-repack", ContextExitCodeHandler(packRepackCommand)},
      {"usn-probe", ExitCodeHandler(usnProbeCommand)},
      {"mft-probe", ExitCodeHandler(mftProbeCommand)},
  };
  return table;
}

int dispatch(const Args& args) {
  blockStopSignals();
  auto root = RootContext::Start();
  if (!root) failWith(root.error());
  const Context& ctx = (*root)->ctx();

  const std::string& word = args.front();
  // Handlers see only what follows the word, so their index 0 is the first argument after it.
  Args rest(args.begin() + 1, args.end());

  if (isHelpWord(word)) {
    std::cout << usageText(Version, config::DefaultConfigPath());
  } else if (isVersionWord(word)) {
    std::cout << Version << "\n";
  } else {
    const Command* cmd = nullptr;
    // The scan does not stop at a match, so if a word were listed twice the later row would win.
    for (const Command& c : commandTable()) {
      if (c.word == word) cmd = &c;
    }
    if (cmd == nullptr) failWith(Errorf("unknown command {} (vellbrim -h lists the commands)", Quote(word)));
    // Exits even when the code is 0, so nothing after this point runs for these handlers.
    if (const auto* h = std::get_if<ExitCodeHandler>(&cmd->handler)) exitProcess((*h)(rest));
    if (const auto* h = std::get_if<ContextExitCodeHandler>(&cmd->handler)) {
      exitProcess((*h)(ctx, rest));
    }
    Error err;
    if (const auto* h = std::get_if<ContextHandler>(&cmd->handler)) {
      err = (*h)(ctx, rest);
    } else {
      // The other three alternatives are ruled out by now. A fifth handler type would need its own
      // branch above, or std::get would throw.
      err = std::get<PlainHandler>(cmd->handler)(rest);
    }
    if (err) failWith(err);
  }
  (*root)->Release();
  // Comes after all output, so a failed flush ends in failWith instead of a return of 0.
  if (Error err = flushOutput()) failWith(err);
  return 0;
}

}  // namespace vellbrim::cli
