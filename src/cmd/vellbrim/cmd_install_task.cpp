// install-task: a daily scheduled task, run by the system account, that
// starts a backup with this executable and configuration.
#include <filesystem>
#include <iostream>
#include <system_error>

#include "cmd/vellbrim/commands.h"
#include "cmd/vellbrim/common.h"
#include "config/config.h"
#include "config/schedule.h"
#include "core/flags.h"
#include "core/gotext.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/unicode.h"
#include "platform/volumes.h"
#include "platform/winpath.h"

namespace vellbrim::cli {
namespace {

// The task runs from another folder, so the path is completed against this
// process's folder as Windows completes a path: a relative one joins it, a
// rooted one ("\cfg.json") takes its volume, and a drive-relative one
// ("D:cfg.json") joins it when it lies on that drive, else the drive's root.
// The folder is taken in Windows form when a volume of the map holds it.
std::string absoluteConfigPath(const std::string& path) {
  const bool windows = platform::IsWindowsForm(path);
  if (!windows && std::filesystem::path(path).is_absolute()) return path;
  std::error_code ec;
  const std::filesystem::path here = std::filesystem::current_path(ec);
  if (ec) return path;
  Result<std::string> folder = platform::WindowsPathOf(here.string());
  if (!folder) return windows ? path : (here / path).lexically_normal().string();
  const platform::PathRoot r = platform::SplitRoot(path);
  const bool rooted = !r.rest.empty() && (r.rest[0] == '\\' || r.rest[0] == '/');
  if (r.kind == platform::RootKind::kNone && !windows) {
    return platform::Join({rooted ? platform::VolumeName(*folder) : *folder, path});
  }
  if (r.kind == platform::RootKind::kDrive && !rooted) {
    const bool same = platform::EqualFold(platform::VolumeName(*folder), r.root);
    return platform::Join({same ? *folder : std::string(r.root) + "\\", r.rest});
  }
  return path;
}

}  // namespace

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
  // A task whose configuration cannot be loaded would fail at every run.
  const std::string cfg_path = absoluteConfigPath(*config_path);
  if (Result<config::Config> cfg = config::LoadConfig(cfg_path); !cfg) {
    return cfg.error().Wrap("the task's config cannot be loaded, so no task was made");
  }
  Result<std::string> exe = platform::ExecutablePath();
  if (!exe) return exe.error();

  // Every argument travels as it is, with no shell between: a task name
  // with quotes or separators stays one argument.
  platform::ProcessOptions opts;
  opts.program = platform::SchtasksProgram();
  opts.args = {"/Create", "/F",    "/TN",  *name, "/TR", Quote(*exe) + " backup -config " + Quote(cfg_path),
               "/SC",     "DAILY", "/ST",  *at,   "/RU", "SYSTEM",
               "/RL",     "HIGHEST"};
  opts.merge_stderr = true;
  Result<platform::ProcessResult> r = platform::RunProcess(Context::Background(), opts);
  if (!r) return platform::WithSchtasksHint(r.error());
  std::cout << r->out << std::flush;
  return r->RunError();
}

}  // namespace vellbrim::cli
