#include "cmd/vellbrim/cmd_service.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/vellbrim/commands.h"
#include "cmd/vellbrim/service_files.h"
#include "config/config.h"
#include "core/gotext.h"
#include "platform/cmdline.h"
#include "platform/eventlog.h"
#include "platform/service_files.h"
#include "testing/support/data.h"
#include "testing/support/env.h"
#include "testing/support/machine_key.h"
#include "testing/support/services.h"

namespace vellbrim::cli {
namespace {

using namespace std::chrono_literals;
using platform::ServiceState;
using platform::ServiceStatus;

// What the executable hook returns, so it is expected both in the printed "binary" line and as the
// first word of the service's command line.
constexpr char kExe[] = "/opt/vellbrim/vellbrim";

// Binary mode keeps the file's bytes as they are, since the usage text is compared exactly. A file
// that cannot be opened gives an empty string, which then fails the comparison.
std::string golden(const std::string& name) {
  std::ifstream in(std::string(VB_MAIN_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The standard output of fn, and its error.
template <typename F>
std::pair<std::string, Error> Captured(F fn) {
  // GoogleTest allows one stdout capture at a time, so calls of Captured must not be nested.
  testing::internal::CaptureStdout();
  Error err;
  // The choice has to be made at compile time, because assigning the result of a void function
  // would not compile. For a void fn such as serviceStatus the returned error stays empty.
  if constexpr (std::is_void_v<decltype(fn())>) {
    fn();
  } else {
    err = fn();
  }
  return {testing::internal::GetCapturedStdout(), err};
}

// The hooks and the start wait are process-wide variables, so what SetUp changes would leak into
// later tests if TearDown did not restore it.
class ServiceCommandTest : public testsupport::MachineKeyTest {
 protected:
  void SetUp() override {
    // The base class is set up first and torn down last, so the settings below are made and undone
    // while its folder is in place.
    MachineKeyTest::SetUp();
    SetEnv(platform::kServiceManagerEnv, dir_ / "services");
    SetEnv(platform::kEventLogEnv, dir_ / "eventlog");
    // The exit code of this program stands for the answer about the scheduled task: with
    // /bin/false no task warning is expected, with /bin/true it is.
    SetEnv(platform::kSchtasksSetting, "/bin/false");
    SetEnv("ProgramData", dir_ / "pd");
    // Set only so that the install test can show that the token does not end up in the service's
    // environment file.
    SetEnv(config::kEnrollTokenEnv, "secret-token");
    std::filesystem::create_directories(dir_ / "pd/vellbrim");
    saved_wait_ = platform::serviceStartWait.load();
    platform::serviceStartWait = 10s;
    serviceExecutable = [] { return Result<std::string>(kExe); };
    // Polling every 20 ms keeps the tests quick, while a stop that takes 300 ms is still met in
    // its pending state several times.
    serviceSleep = [](Duration) { std::this_thread::sleep_for(20ms); };
  }
  void TearDown() override {
    // Ends service processes a failed test may have left running, before the folder that names
    // them goes away with the base class.
    testsupport::KillServices(dir_ / "services");
    platform::serviceStartWait = saved_wait_;
    serviceExecutable = platform::ExecutablePath;
    // A test may have installed a hook that captures its local variables by reference. Those are
    // gone by now, so the hook must be replaced before anything can call it again.
    serviceSleep = [](Duration d) { (void)Sleep(Context::Background(), d); };
    MachineKeyTest::TearDown();
  }

  std::string ServiceDir() const { return platform::serviceFolder(kServiceName); }
  // Saves cfg under the test folder and returns its path. An Error counts as true when it holds a
  // failure, hence EXPECT_FALSE for success.
  std::string Put(const std::string& name, const config::Config& cfg) const {
    std::string path = dir_ / name;
    EXPECT_FALSE(config::SaveConfig(path, cfg));
    return path;
  }
  // Makes the installed service run vb-service-fake, which stays a moment
  // in StopPending after a stop.
  void RunFakeProgram() const {
    // Works only after an install, as it rewrites the stored configuration. A failed ASSERT here
    // leaves just this helper, not the test that called it.
    Result<platform::ServiceConfig> cfg = platform::readServiceConfig(ServiceDir());
    ASSERT_TRUE(cfg) << cfg.error().Message();
    cfg->command_line = platform::JoinCommandLine({VB_SERVICE_FAKE_EXE, "-stop-takes", "300ms"});
    ASSERT_FALSE(platform::writeServiceConfig(ServiceDir(), *cfg));
  }

  Duration saved_wait_{};
};

// An empty argument list prints the same usage as the help words but also returns an error, while
// an unknown word returns an error and prints no usage.
TEST_F(ServiceCommandTest, WordsHelpAndErrors) {
  const std::string usage = golden("service_usage.txt");
  EXPECT_EQ(serviceUsage(), usage);
  struct Case {
    Args args;
    std::string out;
    std::string err;
  };
  for (const Case& c : std::vector<Case>{
           {{}, usage, "a service command is required"},
           {{"help"}, usage, ""},
           {{"-h", "-config", "x"}, usage, ""},
           {{"--help"}, usage, ""},
           {{"bogus"}, "", R"(unknown service command "bogus")"},
       }) {
    auto [out, err] = Captured([&] { return cmdService(Context::Background(), c.args); });
    EXPECT_EQ(out, c.out) << c.args.size();
    EXPECT_EQ(err.Message(), c.err);
  }
  // Flags are parsed for every word before it is chosen.
  for (const std::string word : {"install", "bogus"}) {
    // The flag error goes to stderr, which Captured does not collect, so it is captured separately
    // here.
    testing::internal::CaptureStderr();
    Error err = cmdService(Context::Background(), {word, "-nope"});
    std::string flagText = testing::internal::GetCapturedStderr();
    // The exit code travels inside the error: a flag that does not parse must end the program with
    // 2, even when the word before it is unknown.
    const CommandExit* exit = As<CommandExit>(err);
    ASSERT_NE(exit, nullptr) << word;
    EXPECT_EQ(exit->code, 2);
    EXPECT_NE(flagText.find("-nope"), std::string::npos) << flagText;
  }
  // Shows that none of the calls above, "install -nope" included, got as far as creating the
  // service.
  EXPECT_FALSE(std::filesystem::exists(ServiceDir()));
}

TEST_F(ServiceCommandTest, InstallGivesTheServiceItsSettingsOnce) {
  // Spaces, double quotes and a trailing backslash are the hard cases of Windows command line
  // quoting. The file name is appended after the backslash, so the path holds both kinds of slash.
  const std::string folder = dir_ / "my \"odd\" dir\\";
  std::filesystem::create_directories(folder);
  const std::string cfg = folder + "/config.json";
  auto [out, err] = Captured([&] { return serviceInstall(cfg, false); });
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(out, "installed service \"vellbrim\"\n  binary: /opt/vellbrim/vellbrim\n  config: " +
                     cfg + "\n  note: the config file does not exist yet; the service will wait for it\n");

  Result<platform::ServiceConfig> sc = platform::readServiceConfig(ServiceDir());
  ASSERT_TRUE(sc) << sc.error().Message();
  EXPECT_EQ(sc->name, "vellbrim");
  EXPECT_EQ(sc->display_name, "Vellbrim");
  EXPECT_EQ(sc->description, "Backs up Hyper-V VMs to Proxmox Backup Server on a schedule.");
  EXPECT_EQ(sc->type, 16u);
  EXPECT_EQ(sc->start_type, 2u);
  EXPECT_TRUE(sc->delayed_start);
  EXPECT_EQ(sc->error_control, 0u);
  EXPECT_EQ(sc->account, "");
  EXPECT_EQ(sc->failure_actions, (std::vector<platform::ServiceFailureAction>{
                                     {1, 60000}, {1, 300000}, {1, 300000}}));
  // The reset period is in seconds: 86400 is one day.
  EXPECT_EQ(sc->reset_period_s, 86400u);
  // Splitting the stored command line must give back the exact arguments, so the odd path has to
  // survive quoting and parsing as a single argument.
  Result<std::vector<std::string>> argv = platform::SplitCommandLine(sc->command_line);
  ASSERT_TRUE(argv) << argv.error().Message();
  EXPECT_EQ(*argv, (std::vector<std::string>{kExe, "service", "run", "-config", cfg}));

  EXPECT_EQ(testsupport::ReadText(dir_ / "eventlog/sources/vellbrim.json"),
            R"({"CustomSource":1,"EventMessageFile":"%SystemRoot%\\System32\\EventCreate.exe","TypesSupported":7})");
  // The machine settings the started service needs, and no secret.
  const std::string env = testsupport::ReadText(ServiceDir() + "/environment");
  // The service does not inherit the installer's environment by itself here, so the settings it
  // depends on are looked for in the file stored beside its configuration.
  EXPECT_NE(env.find("ProgramData=" + (dir_ / "pd").string() + "\n"), std::string::npos) << env;
  EXPECT_NE(env.find("VELLBRIM_EVENTLOG="), std::string::npos) << env;
  EXPECT_EQ(env.find("secret-token"), std::string::npos) << env;

  // The second install asks for another config path and an immediate start, so a partial change
  // would show up. It must fail, print nothing and leave the stored configuration identical to
  // this copy.
  const std::string before = testsupport::ReadText(ServiceDir() + "/config.json");
  auto [out2, err2] = Captured([&] { return serviceInstall(dir_ / "other.json", true); });
  EXPECT_EQ(out2, "");
  EXPECT_EQ(err2.Message(),
            R"(service "vellbrim" is already installed; run "vellbrim service uninstall" first)");
  EXPECT_EQ(testsupport::ReadText(ServiceDir() + "/config.json"), before);
}

TEST_F(ServiceCommandTest, InstallNotesScheduleAndWarnings) {
  // A fixed zone and a fixed clock make the "next backup" lines below exact. At midnight on
  // Friday, both 01:30 and 22:00 still fall on that same day.
  testsupport::ScopedTZ tz("UTC0");
  ScopedClock clock(Clock::from_time_t(1797552000));  // Fri 2026-12-18 00:00 UTC
  config::Config empty;
  config::Config jobsOnly;
  jobsOnly.PBS.Server = "pbs:8007";
  config::Job nightly;
  nightly.Name = "Nightly";
  nightly.Times = {"22:00"};
  jobsOnly.Schedule.Jobs = {nightly};
  config::Config flat;
  flat.Report.URL = "https://manager.example";
  flat.Schedule.Times = {"01:30"};
  // Jobs replace the flat times, a file job among them.
  config::Config jobsAndFlat = flat;
  config::Job docs;
  // Runs on Saturdays only, so its next time is Saturday 03:00. Nightly at 22:00 on Friday comes
  // earlier and is the one expected as the next backup.
  docs.Name = "Docs";
  docs.Times = {"03:00", "12:00"};
  docs.Weekdays = {"sat"};
  docs.Paths = {"C:\\Data"};
  jobsAndFlat.Schedule.Jobs = {nightly, docs};
  jobsAndFlat.Schedule.Source = "manager";
  config::Config badJobs = jobsOnly;
  // "Mo" is not an accepted day name, which makes the whole jobs list unusable. The install is
  // still expected to succeed and only to report it.
  badJobs.Schedule.Jobs[0].Weekdays = {"Mo"};
  const std::string none =
      "  schedule: none configured, so no backups will run until schedule.times is set\n";
  const std::string oneJob =
      "  schedule: 1 job (from config): Nightly 22:00\n  next backup: Fri 2026-12-18 22:00\n";
  struct Case {
    // A reference, so the configurations above have to outlive the table; the strings are owned
    // copies.
    const config::Config& cfg;
    std::string exe;
    std::string schtasks;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {empty, kExe, "/bin/false", "  note: no PBS server and no manager configured yet\n" + none},
           {jobsOnly, kExe, "/bin/false", oneJob},
           {flat, kExe, "/bin/false",
            "  schedule: 01:30 daily (from config)\n  next backup: Fri 2026-12-18 01:30\n"},
           {jobsAndFlat, kExe, "/bin/false",
            "  schedule: 2 jobs (from manager): Nightly 22:00; Docs 03:00,12:00 (sat)\n"
            "  next backup: Fri 2026-12-18 22:00\n"},
           {badJobs, kExe, "/bin/false",
            "  schedule: the jobs list is not usable (job \"Nightly\": schedule.weekdays: unknown "
            "day \"Mo\"); no backups will run until it is fixed\n"},
           {jobsOnly, "/home/Users/me/Downloads/vellbrim", "/bin/true",
            oneJob +
                "  warning: the service runs the exe from where it is now; copy it to e.g. "
                "C:\\Program Files\\vellbrim first\n"
                "  warning: the scheduled task \"vellbrim backup\" also exists; remove it to "
                "avoid a second nightly run:\n"
                "           schtasks /Delete /TN \"vellbrim backup\" /F\n"},
       }) {
    const std::string path = Put("config.json", c.cfg);
    // The path is captured by value because the hook stays installed after the loop, when the
    // table and its strings no longer exist.
    serviceExecutable = [exe = c.exe] { return Result<std::string>(exe); };
    SetEnv(platform::kSchtasksSetting, c.schtasks);
    auto [out, err] = Captured([&] { return serviceInstall(path, false); });
    ASSERT_FALSE(err) << err.Message();
    const std::string head =
        "installed service \"vellbrim\"\n  binary: " + c.exe + "\n  config: " + path + "\n";
    EXPECT_EQ(out, head + c.want);
    // Each round has to remove its service, since the next install of the same name would be
    // refused.
    ASSERT_FALSE(Captured([] { return serviceUninstall(); }).second);
  }

  // A configuration that does not load stops the install before the manager.
  const std::string bad = dir_ / "bad.json";
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // install reads it.
  std::ofstream(bad) << "{not json";
  EXPECT_TRUE(Captured([&] { return serviceInstall(bad, false); }).second);
  // The last round of the loop uninstalled its service, so a folder found here could only come
  // from the failed install.
  EXPECT_FALSE(std::filesystem::exists(ServiceDir()));
}

// Follows one service through its life: install, start, status, refused stop, stop, second stop,
// restart, uninstall while running, and commands on a service that is gone. Each step relies on
// the state the previous one left.
TEST_F(ServiceCommandTest, StartStatusStopAndUninstall) {
  ASSERT_FALSE(Captured([&] { return serviceInstall(dir_ / "missing.json", false); }).second);
  // Has to come before the start, which would otherwise run the path from the executable hook.
  RunFakeProgram();

  auto [out, err] = Captured([] { return serviceStart(); });
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(out, "service started\n");
  // A second connection, opened beside the command's own, lets the test watch the service's state
  // directly; the handle is used again after the restart.
  auto svc = (*platform::ConnectServiceStandIn(platform::kScManagerAllAccess))
                 ->Open(kServiceName, platform::kServiceAllAccess);
  ASSERT_TRUE(svc);
  // The status check below expects "running", so wait until the program has reported that state.
  ASSERT_TRUE(testsupport::WaitServiceState(**svc, ServiceState::kRunning, 10s));

  // A user without administrator rights still sees the real state.
  for (bool admin : {true, false}) {
    // The fault file is written only in the second round and left in place afterwards, so that the
    // stop below is refused for lack of rights too.
    if (!admin) std::ofstream(dir_ / "services/faults.json") << R"({"not_admin": true})";
    auto [status, _] = Captured([&] { serviceStatus(dir_ / "missing.json"); });
    EXPECT_TRUE(status.starts_with("service     : running\nconfig      : ")) << status;
  }
  auto [denied, deniedErr] = Captured([] { return serviceStop(); });
  EXPECT_TRUE(deniedErr) << "stopping needs full access";
  // Gives the rights back, otherwise the stop that is meant to succeed would be refused as well.
  std::filesystem::remove(dir_ / "services/faults.json");

  const std::string stopping =
      "stopping (a running backup is cancelled and its checkpoint removed; this can take a few "
      "minutes)...\n";
  auto [stopped, stopErr] = Captured([] { return serviceStop(); });
  ASSERT_FALSE(stopErr) << stopErr.Message();
  EXPECT_EQ(stopped, stopping + "service stopped\n");
  auto [again, againErr] = Captured([] { return serviceStop(); });
  // Stopping a stopped service is an error, and the system's own message must remain readable
  // behind the prefix.
  EXPECT_TRUE(againErr.Message().starts_with("stop service: ")) << againErr.Message();
  EXPECT_NE(againErr.Message().find("The service has not been started."), std::string::npos);

  // Started again so that the uninstall meets a running service: it must stop it first, which is
  // why both stop messages come before the removal message.
  ASSERT_FALSE(Captured([] { return serviceStart(); }).second);
  ASSERT_TRUE(testsupport::WaitServiceState(**svc, ServiceState::kRunning, 10s));
  auto [removed, removeErr] = Captured([] { return serviceUninstall(); });
  ASSERT_FALSE(removeErr) << removeErr.Message();
  EXPECT_EQ(removed, stopping + "service stopped\nservice \"vellbrim\" removed (config, logs and "
                                "state are kept)\n");
  // The uninstall must take the event source registered by the install with it and leave no
  // service process behind.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "eventlog/sources/vellbrim.json"));
  EXPECT_TRUE(testsupport::ServicePids(dir_ / "services").empty());

  // The three functions share one signature, so they can be looped over as function pointers; on
  // an absent service they must give the same error.
  for (auto fn : {serviceStart, serviceStop, serviceUninstall}) {
    EXPECT_EQ(Captured(fn).second.Message(), R"(service "vellbrim" is not installed)");
  }
  auto [gone, _] = Captured([&] { serviceStatus(dir_ / "missing.json"); });
  EXPECT_TRUE(gone.starts_with("service     : not installed\n")) << gone;
}

// A service that never leaves StopPending, or whose query fails.
class StuckService : public platform::Service {
 public:
  // Empty by default, which makes Query report StopPending; once set, Query fails with it.
  Error queryErr;
  // Counts failed queries too, which lets a test show that a failure is not retried.
  int queries = 0;
  Result<ServiceStatus> Query() override {
    ++queries;
    if (queryErr) return Fail(queryErr);
    return ServiceStatus{.state = ServiceState::kStopPending};
  }
  // The stop is accepted but not finished, so stopAndWait has to go on to polling.
  Result<ServiceStatus> Stop() override { return ServiceStatus{.state = ServiceState::kStopPending}; }
  Error Start() override { return {}; }
  Result<ServiceStatus> Control(uint32_t) override { return ServiceStatus{}; }
  Result<platform::ServiceConfig> Config() override { return platform::ServiceConfig{}; }
  Error SetDescription(const std::string&) override { return {}; }
  Error SetDelayedStart(bool) override { return {}; }
  Error SetFailureActions(const std::vector<platform::ServiceFailureAction>&, uint32_t) override {
    return {};
  }
  Error Delete() override { return {}; }
};

TEST_F(ServiceCommandTest, StopWaitsFortyFiveMinutesPollingEachSecond) {
  ScopedClock clock(Clock::from_time_t(1797552000));
  std::vector<Duration> sleeps;
  // Sleeping only moves the test clock forward, so the 45 minutes pass without real waiting and
  // each requested pause is recorded.
  serviceSleep = [&](Duration d) {
    sleeps.push_back(d);
    clock.Advance(d);
  };
  StuckService svc;
  auto [out, err] = Captured([&] { return stopAndWait(svc); });
  EXPECT_EQ(err.Message(), "service did not stop in time");
  EXPECT_EQ(out,
            "stopping (a running backup is cancelled and its checkpoint removed; this can take a "
            "few minutes)...\n");
  // Polls until the clock is past the deadline, not at it.
  EXPECT_EQ(sleeps.size(), 2701u);
  EXPECT_EQ(sleeps.front(), 1s);

  StuckService failing;
  failing.queryErr = Error::New("The service cannot accept control messages at this time.");
  EXPECT_EQ(Captured([&] { return stopAndWait(failing); }).second.Message(),
            "The service cannot accept control messages at this time.");
  // A failed query ends the wait at once with that error unchanged, rather than polling on until
  // the deadline.
  EXPECT_EQ(failing.queries, 1);
}

TEST_F(ServiceCommandTest, StatusReportsStateFileAndSchedule) {
  testsupport::ScopedTZ tz("UTC0");
  const Clock::time_point t0 = Clock::from_time_t(1797552000);  // Fri 2026-12-18 00:00 UTC
  ScopedClock clock(t0);
  config::Config cfg;
  cfg.Schedule.Times = {"22:00"};
  const std::string path = Put("config.json", cfg);
  const std::string head = "service     : not installed\n";
  const std::string schedule =
      "schedule    : 22:00 daily (from config)\nnext backup : Fri 2026-12-18 22:00\n";
  const std::string polled = "last poll   : Thu 2026-12-17 23:45\n";
  const std::string started = "last backup : Thu 2026-12-17 22:00\n";
  // Builds a state whose run began at 22:00 the evening before. A zero finishedAfter leaves the
  // finish time unset, which the status shows as "running"; a poll, if wanted, lies at 23:45.
  auto state = [&](Duration finishedAfter, const std::string& error, bool polled) {
    serviceState st;
    st.LastRunStarted = t0 - 2h;
    if (finishedAfter > Duration{0}) st.LastRunFinished = st.LastRunStarted + finishedAfter;
    st.LastRunError = error;
    if (polled) st.LastPoll = t0 - 15min;
    return st;
  };
  struct Case {
    serviceState st;
    std::string want;
  };
  // An empty state prints no poll or backup lines. The run of 62 min 3.4 s is expected as 1h2m3s,
  // without the fraction of a second.
  for (const Case& c : std::vector<Case>{
           {serviceState{}, head + schedule},
           {state(62min + 3s + 400ms, "", true),
            head + polled + started + "  result    : OK (1h2m3s)\n" + schedule},
           {state(1h, "disk full", false),
            head + started + "  result    : FAILED: disk full\n" + schedule},
           {state(Duration{0}, "", false), head + started + "  result    : running\n" + schedule},
       }) {
    // Written anew for each case; the temporary stream closes at once, so the status reads the
    // complete file.
    std::ofstream(serviceStatePath(), std::ios::trunc) << c.st.Encode();
    auto [out, _] = Captured([&] { serviceStatus(path); });
    EXPECT_EQ(out, c.want);
  }
  // Without a state file the config line follows the service line directly. With no configuration
  // to read, no schedule may be printed either.
  std::filesystem::remove(serviceStatePath());
  auto [missing, _] = Captured([&] { serviceStatus(dir_ / "nope.json"); });
  EXPECT_TRUE(missing.starts_with(head + "config      : no configuration file at ")) << missing;
  EXPECT_EQ(missing.find("schedule"), std::string::npos);
}

// The helper logs to the service log as component "upgrade" and leaves its
// result in the fixed data folder, whatever -config names.
TEST_F(ServiceCommandTest, UpgradeRunsTheHelperWithTheServiceLog) {
  // The folder exists so that a result file wrongly placed beside the -config path could really be
  // created there and be noticed.
  std::filesystem::create_directories(dir_ / "elsewhere");
  auto [out, err] = Captured([&] {
    return cmdService(Context::Background(),
                      {"upgrade", "-config", dir_ / "elsewhere/config.json", "-target",
                       dir_ / "vellbrim.exe", "-from", "0.2.0", "-to", "0.2.1"});
  });
  // No service is installed in this test, so the helper fails when it opens it. The log and the
  // result file must be written all the same.
  EXPECT_TRUE(err.Message().starts_with("open service: ")) << err.Message();
  const std::string log = testsupport::ReadText(dir_ / "pd/vellbrim/logs/service.log");
  EXPECT_NE(log.find("upgrade helper started"), std::string::npos) << log;
  EXPECT_NE(log.find("component=upgrade"), std::string::npos) << log;
  const std::string result = testsupport::ReadText(dir_ / "pd/vellbrim/update-result.json");
  EXPECT_NE(result.find("\"0.2.1\""), std::string::npos) << result;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "elsewhere/update-result.json"));
}

}  // namespace
}  // namespace vellbrim::cli
