// service: the Windows service's control commands and the upgrade helper.
#include "cmd/vellbrim/cmd_service.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "agent/job_schedule.h"
#include "cmd/vellbrim/commands.h"
#include "cmd/vellbrim/common.h"
#include "cmd/vellbrim/service_apply.h"
#include "cmd/vellbrim/service_dates.h"
#include "cmd/vellbrim/process_exit.h"
#include "cmd/vellbrim/service_files.h"
#include "cmd/vellbrim/service_host.h"
#include "cmd/vellbrim/service_loop.h"
#include "cmd/vellbrim/service_update.h"
#include "config/config.h"
#include "config/schedule.h"
#include "core/files.h"
#include "core/flags.h"
#include "core/gotext.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/cmdline.h"
#include "platform/dataprotect.h"
#include "platform/eventlog.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "platform/service_files.h"
#include "platform/volumes.h"
#include "platform/winpath.h"
#include "schedjob/describe.h"
#include "update/helper.h"

namespace vellbrim::cli {
namespace {

// Long because stopping can mean cancelling a running backup and removing its checkpoint, which
// stopAndWait waits out.
constexpr Duration kStopDeadline = std::chrono::minutes(45);
constexpr Duration kStopPoll = std::chrono::seconds(1);

// The machine settings a started service needs on this platform: the
// stand-in hands a service only what its "environment" file lists, where
// Windows gives it the machine environment. The enrolment token is a secret
// and is not among them.
constexpr std::array kMachineSettings = {
    "PATH",
    "ProgramData",
    "TZ",
    platform::kEventLogEnv,
    platform::kMachineKeyEnv,
    static_cast<const char*>(platform::kPowerShellSetting),
    static_cast<const char*>(platform::kProductTypeSetting),
    static_cast<const char*>(platform::kSchtasksSetting),
    static_cast<const char*>(platform::kVolumesSetting),
};

Error connectError(const Error& err) {
  return err.Wrap("connect to the service manager (run elevated)");
}

Error notInstalled() { return Errorf("service {} is not installed", Quote(kServiceName)); }

// Prints nothing for the zero time, so callers can pass a time that was never set. The label is
// padded to 12 characters to line up with the fixed labels in serviceStatus.
void timeLine(std::string_view label, Clock::time_point t) {
  if (t != config::kZeroTime) std::cout << fmt::format("{:<12}: {}\n", label, longDate(t));
}

// The result is stored in the service's command line, and a service does not start in the
// installer's working directory, so a relative path would point elsewhere. A path in Windows form
// is returned untouched, since a host with other path rules would take it for a relative one. If
// the path cannot be resolved, it is used as given.
std::string absoluteConfig(const std::string& path) {
  if (platform::IsWindowsForm(path)) return path;
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  return ec ? path : abs.lexically_normal().string();
}

// Gives paths one spelling for the substring tests in serviceInstall: "C:/Temp/vellbrim.exe"
// becomes "c:\temp\vellbrim.exe", which contains "\temp\". For comparing only; the path shown and
// stored keeps its own case.
std::string lowerSlashes(std::string s) {
  for (char& c : s) {
    c = c == '/' ? '\\' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return s;
}

// The machine settings of this process, one NAME=value a line; a value
// that holds a line break cannot be written and is left out.
std::string machineEnvironment() {
  std::string out;
  for (const char* name : kMachineSettings) {
    const char* v = std::getenv(name);
    // The format has one entry a line, so a line break inside a value would make its remainder
    // read as another entry.
    if (v == nullptr || std::string_view(v).find_first_of("\r\n") != std::string_view::npos) continue;
    out += fmt::format("{}={}\n", name, v);
  }
  return out;
}

// The command line leads back into cmdService with the word "run", so a change to that word or to
// the -config flag breaks services that are already installed.
platform::ServiceConfig serviceConfig(const std::string& exe, const std::string& cfgPath) {
  return {
      .name = kServiceName,
      .display_name = "Vellbrim",
      .description = "Backs up Hyper-V VMs to Proxmox Backup Server on a schedule.",
      .type = platform::kServiceWin32OwnProcess,
      .start_type = platform::kServiceAutoStart,
      .delayed_start = true,
      .error_control = platform::kServiceErrorIgnore,
      .command_line = platform::JoinCommandLine({exe, "service", "run", "-config", cfgPath}),
  };
}

// Creates the service with its description and delayed start; a service
// left without either is deleted again.
Result<std::unique_ptr<platform::Service>> createService(platform::ServiceManager& m,
                                                         const platform::ServiceConfig& cfg) {
  auto svc = m.Create(cfg);
  if (!svc) return Fail(svc.error());
  // The steps run in order and each is skipped once an earlier one has failed, so err holds the
  // first failure.
  Error err = (*svc)->SetDescription(cfg.description);
  if (!err) err = (*svc)->SetDelayedStart(true);
  if (!err) {
    err = WriteFileAtomic(platform::JoinPath(platform::serviceFolder(cfg.name), "environment"),
                          machineEnvironment(), 0600);
  }
  // The result of Delete is dropped on purpose: the caller needs the error that caused the
  // rollback. Without the delete, a second install would stop at "already installed".
  if (err) {
    (void)(*svc)->Delete();
    return Fail(err);
  }
  return svc;
}

// What the scheduler will run: a flat schedule it cannot parse stops every
// run; a job list, when there is one, replaces the flat times, and one that
// fails its checks runs nothing.
void printInstallSchedule(const config::Config& cfg) {
  // Both forms are parsed up front because the order of the tests below matters: a bad flat
  // schedule is reported even if the jobs list is good, and flat times are described only when the
  // jobs list is valid and empty.
  Result<config::Schedule> s = cfg.Schedule.Parse();
  Result<std::vector<agent::JobSchedule>> jobs = agent::JobSchedules(cfg.Schedule);
  if (!s) {
    std::cout << fmt::format("  schedule: invalid ({}); no backups will run until it is fixed\n",
                             s.error().Message());
  } else if (!jobs) {
    std::cout << fmt::format(
        "  schedule: the jobs list is not usable ({}); no backups will run until it is fixed\n",
        jobs.error().Message());
  } else if (!jobs->empty()) {
    std::cout << fmt::format("  schedule: {} {} (from {}): {}\n", jobs->size(),
                             jobs->size() == 1 ? "job" : "jobs", cfg.Schedule.Origin(),
                             jobScheduleSummary(*jobs, config::kZeroTime));
    std::optional<Clock::time_point> next;
    const Clock::time_point now = Now();
    // Takes the earliest next run over the jobs. At 23:00, with one job daily at 22:00 and another
    // at 01:30, the candidates are 22:00 and 01:30 tomorrow, and 01:30 wins. A zero time means the
    // job has no next run and must be skipped, or it would compare as the earliest; if no job has
    // one, no line is printed.
    for (const agent::JobSchedule& j : *jobs) {
      const Clock::time_point t = j.Schedule->Next(now);
      if (t != config::kZeroTime && (!next || t < *next)) next = t;
    }
    if (next) std::cout << fmt::format("  next backup: {}\n", longDate(*next));
  } else if (s->Enabled()) {
    std::cout << fmt::format("  schedule: {} (from {})\n", s->String(), cfg.Schedule.Origin());
    Clock::time_point next = s->Next(Now());
    if (next != config::kZeroTime) std::cout << fmt::format("  next backup: {}\n", longDate(next));
  } else {
    std::cout << "  schedule: none configured, so no backups will run until schedule.times is set\n";
  }
}

// Whether the daily task of install-task exists: schtasks answers 0.
bool dailyTaskExists() {
  platform::ProcessOptions opts;
  opts.program = platform::SchtasksProgram();
  opts.args = {"/Query", "/TN", "vellbrim backup"};
  Result<platform::ProcessResult> r = platform::RunProcess(Context::Background(), opts);
  // A schtasks that could not be started counts as no task, so the install goes on without the
  // warning.
  return r && !r->RunError();
}

// Shared by uninstall, start and stop. A failed open is answered with the not-installed message,
// and the manager's own error is not passed on.
Result<std::unique_ptr<platform::Service>> openFull(platform::ServiceManager& m) {
  auto svc = m.Open(kServiceName, platform::kServiceAllAccess);
  if (!svc) return Fail(notInstalled());
  return svc;
}

std::string stateWord(platform::ServiceState s) {
  switch (s) {
    case platform::ServiceState::kStopped: return "stopped";
    case platform::ServiceState::kStartPending: return "starting";
    case platform::ServiceState::kStopPending: return "stopping";
    case platform::ServiceState::kRunning: return "running";
    case platform::ServiceState::kPaused: return "paused";
    // States without a word of their own give an empty string, and the status line then ends after
    // the colon.
    default: return "";
  }
}

// Only the rights a query needs, so that a user without administrator
// rights sees the real state.
std::string queryStateWord() {
  // A failure at any step, the connection included, becomes "not installed", so serviceStatus can
  // still print its other lines.
  auto m = platform::connectServiceManager(platform::kScManagerConnect);
  if (!m) return "not installed";
  auto svc = (*m)->Open(kServiceName, platform::kServiceQueryStatus);
  if (!svc) return "not installed";
  Result<platform::ServiceStatus> st = (*svc)->Query();
  if (!st) return "not installed";
  return stateWord(st->state);
}

// Turns the config's form into the one that the schedjob functions describe and compute from.
// Times is optional in the config; when absent it becomes an empty list.
schedjob::Schedule describedSchedule(const config::ScheduleConfig& s) {
  schedjob::Schedule out{.Source = s.Source,
                         .Times = s.Times.value_or(std::vector<std::string>{}),
                         .Weekdays = s.Weekdays};
  for (const config::Job& j : s.Jobs) out.Jobs.push_back(jobFromConfig(j));
  return out;
}

// Runs in the helper process: exe is the program running now, target the installed file to be
// replaced. The log writer is closed only after RunHelper returns, because the logger writes
// through it, and a failure to close does not replace the helper's result.
Error upgrade(const std::string& configPath, const std::string& target, const std::string& from,
              const std::string& to) {
  Result<std::string> exe = platform::ExecutablePath();
  if (!exe) return exe.error();
  std::shared_ptr<RotatingLogWriter> w = openServiceLog(configPath);
  Logger log = Logger(std::make_shared<TextHandler>(w)).With({{"component", "upgrade"}});
  Error err = update::RunHelper(kServiceName, *exe, target, from, to, agentDataDir(), log);
  (void)w->Close();
  return err;
}

}  // namespace

// Leaves out "upgrade", which cmdService accepts but whose flags are marked internal.
std::string serviceUsage() {
  return "Usage: vellbrim service <command> [-config <path>]\n"
         "\n"
         "  install [-start]   install the Windows service (LocalSystem, automatic start)\n"
         "  uninstall          stop and remove the service\n"
         "  start | stop       start or stop the service\n"
         "  status             service state, last and next scheduled backup\n"
         "  run                run the scheduler in this console (for testing; Ctrl-C stops)\n"
         "\n"
         "The schedule comes from the \"schedule\" section of the config, or from the\n"
         "manager.\n";
}

// Problems with the executable or config end the install before the service manager is touched.
// Once the service is created, later trouble with restarts or the event source only prints a
// warning, and the service stays installed.
Error serviceInstall(const std::string& configPath, bool start) {
  Result<std::string> exe = serviceExecutable();
  if (!exe) return exe.error();
  const std::string cfgPath = absoluteConfig(configPath);
  Result<config::Config> cfg = config::LoadConfig(cfgPath);
  // A config that does not exist yet is allowed, since the service waits for it; one that exists
  // but cannot be loaded is an error. When missing is true, cfg holds no value and must not be
  // dereferenced, which is why the uses below test missing first.
  const bool missing = !cfg && Is(cfg.error(), ErrNotExist);
  if (!cfg && !missing) return cfg.error();

  auto m = platform::connectServiceManager(platform::kScManagerAllAccess);
  if (!m) return connectError(m.error());
  // Success is the failure case here: a service that can be opened already exists.
  if ((*m)->Open(kServiceName, platform::kServiceAllAccess)) {
    return Errorf("service {} is already installed; run \"vellbrim service uninstall\" first",
                  Quote(kServiceName));
  }
  auto svc = createService(**m, serviceConfig(*exe, cfgPath));
  if (!svc) return svc.error().Wrap("create service");

  const std::vector<platform::ServiceFailureAction> restarts = {
      {1, 60000}, {1, 300000}, {1, 300000}};
  if (Error err = (*svc)->SetFailureActions(restarts, 86400)) {
    std::cout << "warning: could not set restart-on-failure: " << err.Message() << "\n";
  }
  if (Error err = platform::InstallEventSource(kServiceName,
                                               "%SystemRoot%\\System32\\EventCreate.exe", 7);
      err && err.Message().find("exists") == std::string::npos) {
    std::cout << "warning: could not register the event log source: " << err.Message() << "\n";
  }

  std::cout << fmt::format("installed service {}\n  binary: {}\n  config: {}\n",
                           Quote(kServiceName), *exe, cfgPath);
  if (missing) {
    std::cout << "  note: the config file does not exist yet; the service will wait for it\n";
  } else if (cfg->PBS.Server.empty() && TrimSpace(cfg->Report.URL).empty()) {
    std::cout << "  note: no PBS server and no manager configured yet\n";
  }
  if (!missing) printInstallSchedule(*cfg);
  const std::string where = lowerSlashes(*exe);
  if (where.find("\\users\\") != std::string::npos || where.find("\\temp\\") != std::string::npos) {
    std::cout << "  warning: the service runs the exe from where it is now; copy it to e.g. "
                 "C:\\Program Files\\vellbrim first\n";
  }
  if (dailyTaskExists()) {
    std::cout << "  warning: the scheduled task \"vellbrim backup\" also exists; remove it to "
                 "avoid a second nightly run:\n"
                 "           schtasks /Delete /TN \"vellbrim backup\" /F\n";
  }
  if (start) {
    // A failed start does not undo the install. Running install again would be refused, so the
    // next try is "service start".
    if (Error err = (*svc)->Start()) return err.Wrap("start service");
    std::cout << "service started\n";
  }
  return {};
}

Error serviceUninstall() {
  auto m = platform::connectServiceManager(platform::kScManagerAllAccess);
  if (!m) return connectError(m.error());
  auto svc = openFull(**m);
  if (!svc) return svc.error();
  Result<platform::ServiceStatus> st = (*svc)->Query();
  // A service that is not stopped is stopped first, and if that fails it is kept. When the query
  // itself fails, the stop is skipped and the delete is tried directly.
  if (st && st->state != platform::ServiceState::kStopped) {
    if (Error err = stopAndWait(**svc)) return err;
  }
  if (Error err = (*svc)->Delete()) return err.Wrap("delete service");
  (void)platform::RemoveEventSource(kServiceName);
  std::cout << fmt::format("service {} removed (config, logs and state are kept)\n",
                           Quote(kServiceName));
  return {};
}

Error serviceStart() {
  auto m = platform::connectServiceManager(platform::kScManagerAllAccess);
  if (!m) return m.error();
  auto svc = openFull(**m);
  if (!svc) return svc.error();
  if (Error err = (*svc)->Start()) return err;
  std::cout << "service started\n";
  return {};
}

Error serviceStop() {
  auto m = platform::connectServiceManager(platform::kScManagerAllAccess);
  if (!m) return m.error();
  auto svc = openFull(**m);
  if (!svc) return svc.error();
  return stopAndWait(**svc);
}

// Used by stop and uninstall. Stop only asks and returns the state at that moment, so the loop
// queries until the state is stopped, an error occurs or the deadline passes. With a one-second
// poll, 45 minutes allow about 2700 queries.
Error stopAndWait(platform::Service& svc) {
  Result<platform::ServiceStatus> st = svc.Stop();
  if (!st) return st.error().Wrap("stop service");
  const Clock::time_point deadline = Now() + kStopDeadline;
  bool told = false;
  while (st->state != platform::ServiceState::kStopped) {
    if (Now() > deadline) return Error::New("service did not stop in time");
    // The notice is printed once, and only if a pending stop is seen. It is flushed because the
    // wait that follows can be long.
    if (!told && st->state == platform::ServiceState::kStopPending) {
      std::cout << "stopping (a running backup is cancelled and its checkpoint removed; this can "
                   "take a few minutes)...\n"
                << std::flush;
      told = true;
    }
    serviceSleep(kStopPoll);
    st = svc.Query();
    if (!st) return st.error();
  }
  std::cout << "service stopped\n";
  return {};
}

// The first line carries the label; the others are indented by its 14 characters so that the text
// lines up.
void printSchedule(const std::vector<std::string>& lines) {
  for (size_t i = 0; i < lines.size(); ++i) {
    std::cout << (i == 0 ? "schedule    : " : "              ") << lines[i] << "\n";
  }
}

// Prints the service state and the saved run times before loading the config, so a broken config
// hides only the schedule lines.
void serviceStatus(const std::string& configPath) {
  std::cout << fmt::format("service     : {}\n", queryStateWord());
  const serviceState st = loadServiceState();
  timeLine("last poll", st.LastPoll);
  timeLine("last backup", st.LastRunStarted);
  // The outcome is worked out from the saved state: an error text means failed, otherwise a finish
  // time means OK, otherwise the run is still going. The length is rounded to whole seconds, so
  // 01:00:00 to 01:12:29.7 counts as 750 seconds.
  if (st.LastRunStarted != config::kZeroTime) {
    if (!st.LastRunError.empty()) {
      std::cout << fmt::format("  result    : FAILED: {}\n", st.LastRunError);
    } else if (st.LastRunFinished != config::kZeroTime) {
      auto took = std::chrono::round<std::chrono::seconds>(st.LastRunFinished - st.LastRunStarted);
      std::cout << fmt::format("  result    : OK ({})\n", FormatDuration(took));
    } else {
      std::cout << "  result    : running\n";
    }
  }
  Result<config::Config> cfg = config::LoadConfig(configPath);
  if (!cfg) {
    std::cout << fmt::format("config      : {}\n", cfg.error().Message());
    return;
  }
  const schedjob::Schedule s = describedSchedule(cfg->Schedule);
  printSchedule(schedjob::DescribeSchedule(s));
  timeLine("next backup", schedjob::NextScheduled(s, Now()));
}

Error cmdService(const Context& ctx, const Args& args) {
  if (args.empty()) {
    std::cout << serviceUsage();
    return Error::New("a service command is required");
  }
  // The sub-command must come first, ahead of its flags. The empty check above makes front() and
  // begin() + 1 valid.
  const std::string& word = args.front();
  // One flag set serves all sub-commands, so each accepts every flag and ignores those it does not
  // use; "stop -start" parses and just stops.
  FlagSet fs("service " + word);
  std::string* configPath = fs.String("config", config::DefaultConfigPath(), "config file");
  bool* start = fs.Bool("start", false, "start the service after installing it");
  std::string* target = fs.String("target", "", "upgrade: the installed exe to replace (internal)");
  std::string* from = fs.String("from", "", "upgrade: version being replaced (internal)");
  std::string* to = fs.String("to", "", "upgrade: version being installed (internal)");
  if (Error err = parseFlags(fs, Args(args.begin() + 1, args.end()))) return err;

  if (word == "-h" || word == "help" || word == "--help") {
    std::cout << serviceUsage();
    return {};
  }
  // No sub-command takes a word after its flags: "install start" means
  // -start, and would otherwise install without starting.
  static constexpr std::array kWords = {"install", "uninstall", "start", "stop",
                                        "status",  "run",       "upgrade"};
  // An unknown word skips this check, so the user gets the "unknown service command" error at the
  // end and not a complaint about arguments.
  if (std::ranges::find(kWords, word) != kWords.end()) {
    if (Error err = refuseArguments(fs, word == "install" ? "use -start" : "")) return err;
  }
  if (word == "install") return serviceInstall(*configPath, *start);
  if (word == "uninstall") return serviceUninstall();
  if (word == "start") return serviceStart();
  if (word == "stop") return serviceStop();
  if (word == "status") {
    serviceStatus(*configPath);
    return {};
  }
  if (word == "run") {
    // Only a run that ended without error reaches the exit below; a failed one returns its error
    // to the caller like any other command.
    if (Error err = serviceRun(ctx, *configPath)) return err;
    // A run that outlived its clean-up time may still hold a worker task:
    // the process ends here, without tearing down what that task uses.
    exitProcess(0);
  }
  if (word == "upgrade") return upgrade(*configPath, *target, *from, *to);
  return Errorf("unknown service command {}", Quote(word));
}

}  // namespace vellbrim::cli
