// install-task: a daily scheduled task, run by the system account, that
// starts a backup with this executable and configuration.
#include <iostream>

#include "cmd/vellbrim/commands.h"
#include "cmd/vellbrim/common.h"
#include "config/config.h"
#include "config/schedule.h"
#include "core/flags.h"
#include "core/gotext.h"
#include "platform/machine.h"
#include "platform/process.h"

namespace vellbrim::cli {

Error cmdInstallTask(const Args& args) {
  FlagSet fs("install-task");
  std::string* at = fs.String("at", "", "daily start time HH:MM (required)");
  std::string* name = fs.String("name", "vellbrim backup", "scheduled task name");
  std::string* config_path = fs.String("config", config::DefaultConfigPath(), "config file");
  if (Error err = parseFlagsOnly(fs, args, "use -at HH:MM")) return err;
  if (at->empty()) {
    return Error::New(
        "install-task needs -at HH:MM, e.g. -at 22:00: a nightly backup has to be asked for, not "
        "assumed");
  }
  if (!config::ParseTimeOfDay(*at)) return Errorf("bad -at {}", Quote(*at));
  Result<std::string> exe = platform::ExecutablePath();
  if (!exe) return exe.error();

  // Every argument travels as it is, with no shell between: a task name
  // with quotes or separators stays one argument.
  platform::ProcessOptions opts;
  opts.program = platform::SchtasksProgram();
  opts.args = {"/Create", "/F",    "/TN",  *name, "/TR", Quote(*exe) + " backup -config " + Quote(*config_path),
               "/SC",     "DAILY", "/ST",  *at,   "/RU", "SYSTEM",
               "/RL",     "HIGHEST"};
  opts.merge_stderr = true;
  Result<platform::ProcessResult> r = platform::RunProcess(Context::Background(), opts);
  if (!r) return platform::WithSchtasksHint(r.error());
  std::cout << r->out << std::flush;
  return r->RunError();
}

}  // namespace vellbrim::cli
