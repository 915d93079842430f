#include "platform/service_control.h"

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/json_read.h"
#include "platform/cmdline.h"
#include "platform/process_alive.h"
#include "platform/service_dispatch.h"
#include "platform/service_files.h"
#include "platform/winerror.h"
#include "testing/support/child.h"
#include "testing/support/env.h"
#include "testing/support/services.h"
#include "testing/support/temp_dir.h"

namespace vellbrim::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ReadText;

uint32_t codeOf(const Error& err) {
  std::optional<WinError> w = WinErrorOf(err);
  return w ? w->Code : 0;
}

// The stand-in in a temporary folder, with vb-service-fake as the service
// program. Every service process a test starts is killed by its process id
// at the end.
class ServiceStandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set(kServiceManagerEnv, dir_ / "services");
    saved_wait_ = serviceStartWait.load();
    serviceStartWait = 10s;
  }
  void TearDown() override {
    serviceStartWait = saved_wait_;
    testsupport::KillServices(dir_ / "services");
  }

  static std::vector<nlohmann::json> Lines(const std::string& path) {
    std::vector<nlohmann::json> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
      if (auto doc = ParseJson(line)) out.push_back(*doc);
    }
    return out;
  }

  std::unique_ptr<ServiceManager> Connect(uint32_t access = kScManagerAllAccess) {
    auto m = connectServiceManager(access);
    EXPECT_TRUE(m.has_value()) << m.error().Message();
    return m ? std::move(*m) : nullptr;
  }

  // Creates "svc" running the fake with flags, logging to its log file.
  std::unique_ptr<Service> Create(std::vector<std::string> flags, const std::string& name = "svc") {
    std::vector<std::string> line = {VB_SERVICE_FAKE_EXE, "-log", Log(name)};
    line.insert(line.end(), flags.begin(), flags.end());
    auto s = Connect()->Create({.name = name,
                                .display_name = "Test service",
                                .start_type = kServiceAutoStart,
                                .command_line = JoinCommandLine(line)});
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }

  std::string Log(const std::string& name = "svc") const { return dir_ / (name + ".log"); }
  std::string Folder(const std::string& name = "svc") const { return dir_ / ("services/" + name); }

  // Waits at most 15 s for the state.
  static ServiceStatus WaitFor(Service& s, ServiceState want) {
    auto got = testsupport::WaitServiceState(s, want, 15s);
    EXPECT_TRUE(got.has_value()) << got.error().Message();
    return got.value_or(ServiceStatus{});
  }

  // The states of status.jsonl in order.
  std::vector<int> States(const std::string& name = "svc") const {
    std::vector<int> out;
    for (const auto& l : Lines(Folder(name) + "/status.jsonl")) out.push_back(l["state"].get<int>());
    return out;
  }

  testsupport::TempDir dir_;
  testsupport::EnvOverride env_;
  Duration saved_wait_{};
};

TEST_F(ServiceStandInTest, StartsStopsAndOutlivesItsStarter) {
  auto svc = Create({"-running-after", "300ms", "-stop-takes", "300ms", "-exit-code", "7"});
  ASSERT_TRUE(svc);
  EXPECT_EQ(svc->Query()->state, ServiceState::kStopped);
  // Started from a process that ends right after the start returned.
  auto starter = testsupport::Child::Fork([] {
    auto m = ConnectServiceStandIn(kScManagerAllAccess);
    if (!m) return 10;
    auto s = (*m)->Open("svc", kServiceAllAccess);
    if (!s) return 11;
    if ((*s)->Start()) return 12;
    auto q = (*s)->Query();
    return q && q->state == ServiceState::kStartPending ? 0 : 13;
  });
  ASSERT_TRUE(starter.has_value());
  auto ended = (*starter)->Wait(20s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->code, 0);
  const ServiceStatus running = WaitFor(*svc, ServiceState::kRunning);
  EXPECT_TRUE(ProcessAlive(running.pid).alive);
  EXPECT_EQ(running.accepts, kServiceAcceptStop | kServiceAcceptShutdown);
  EXPECT_EQ(codeOf(svc->Start()), kErrorServiceAlreadyRunning);

  auto stopped = svc->Stop();
  ASSERT_TRUE(stopped.has_value()) << stopped.error().Message();
  EXPECT_EQ(stopped->state, ServiceState::kRunning);
  WaitFor(*svc, ServiceState::kStopPending);
  const ServiceStatus end = WaitFor(*svc, ServiceState::kStopped);
  EXPECT_EQ(end.exit_code, 7u);
  EXPECT_EQ(codeOf(svc->Stop().error()), kErrorServiceNotActive);
  EXPECT_EQ(States(), (std::vector<int>{2, 4, 3, 1}));
  for (const auto& l : Lines(Folder() + "/status.jsonl")) EXPECT_EQ(l["pid"].get<int>(), running.pid);
}

TEST_F(ServiceStandInTest, SigtermToTheServiceIsTheStopControl) {
  auto svc = Create({"-exit-code", "3"});
  ASSERT_FALSE(svc->Start());
  const ServiceStatus running = WaitFor(*svc, ServiceState::kRunning);
  ASSERT_EQ(::kill(running.pid, SIGTERM), 0);
  EXPECT_EQ(WaitFor(*svc, ServiceState::kStopped).exit_code, 3u);
  EXPECT_EQ(States(), (std::vector<int>{2, 4, 3, 1}));
  auto log = Lines(Log());
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(log[3]["control"], 1);
}

TEST_F(ServiceStandInTest, ControlsReachTheHandlerOrAreRefused) {
  auto svc = Create({"-ignore-stop"});
  ASSERT_FALSE(svc->Start());
  WaitFor(*svc, ServiceState::kRunning);
  auto asked = svc->Control(kServiceControlInterrogate);
  ASSERT_TRUE(asked.has_value()) << asked.error().Message();
  EXPECT_EQ(codeOf(svc->Control(kServiceControlPause).error()), kErrorServiceCannotAcceptCtrl);
  EXPECT_EQ(codeOf(svc->Control(77).error()), kErrorInvalidParameter);
  ASSERT_TRUE(svc->Control(200).has_value());
  ASSERT_TRUE(svc->Stop().has_value());  // ignored by this service
  for (int i = 0; i < 500 && Lines(Log()).size() < 7; ++i) std::this_thread::sleep_for(10ms);
  auto log = Lines(Log());
  ASSERT_EQ(log.size(), 7u) << ReadText(Log());
  // args, StartPending, Running, interrogate with the current status and
  // its answer, the user control, the stop.
  EXPECT_EQ(log[3]["control"], 4);
  EXPECT_EQ(log[3]["current"], 4);
  EXPECT_EQ(log[4]["status"], 4);
  EXPECT_EQ(log[5]["control"], 200);
  EXPECT_EQ(log[6]["control"], 1);
  EXPECT_EQ(States(), (std::vector<int>{2, 4, 4}));
  EXPECT_EQ(svc->Query()->state, ServiceState::kRunning);
}

TEST_F(ServiceStandInTest, ACrashReadsAsStoppedWith1067) {
  auto svc = Create({"-crash-after", "200ms"});
  ASSERT_FALSE(svc->Start());
  const ServiceStatus end = WaitFor(*svc, ServiceState::kStopped);
  EXPECT_EQ(end.exit_code, kErrorProcessAborted);
  // Recorded, so a later process with the same id changes nothing.
  EXPECT_EQ(States(), (std::vector<int>{2, 4, 1}));
  // It can be started again.
  ASSERT_FALSE(svc->Start());
}

TEST_F(ServiceStandInTest, StartFailures) {
  serviceStartWait = 500ms;
  EXPECT_EQ(codeOf(Create({"-never-connect"})->Start()), kErrorServiceRequestTimeout);
  auto m = Connect();
  auto missing = m->Create({.name = "missing", .command_line = dir_ / "no such program"});
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(codeOf((*missing)->Start()), kErrorFileNotFound);
  auto unparsed = m->Create({.name = "unparsed", .command_line = "\"" + std::string(VB_SERVICE_FAKE_EXE)});
  ASSERT_TRUE(unparsed.has_value());
  EXPECT_EQ(codeOf((*unparsed)->Start()), kErrorFileNotFound);
  // A configuration cut short fails the start and the query of it.
  std::ofstream(Folder("missing") + "/config.json") << "{\"name\": \"miss";
  EXPECT_EQ(codeOf((*missing)->Start()), kErrorFileCorrupt);
  EXPECT_EQ(codeOf((*missing)->Config().error()), kErrorFileCorrupt);
}

TEST_F(ServiceStandInTest, TheServiceGetsTheMachineEnvironment) {
  serviceStartWait = 200ms;
  const std::string out = dir_ / "env";
  auto svc = Connect()->Create(
      {.name = "env",
       .command_line = JoinCommandLine({"/bin/sh", "-c", "/usr/bin/env > " + out + ".tmp; /bin/mv " +
                                                             out + ".tmp " + out})});
  ASSERT_TRUE(svc.has_value());
  dir_.Write("services/env/environment",
             "FOO=bar baz\njunk line\n=novalue\nEMPTY=\r\nVELLBRIM_SERVICE_NAME=wrong\n");
  env_.Set("CALLER_ONLY", "1");
  // The shell never reports a status.
  EXPECT_EQ(codeOf((*svc)->Start()), kErrorServiceRequestTimeout);
  std::string text;
  for (int i = 0; i < 500 && text.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    text = ReadText(out);
  }
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (!l.starts_with("PWD=") && !l.starts_with("SHLVL=") && !l.starts_with("_=")) lines.push_back(l);
  }
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"EMPTY=", "FOO=bar baz",
                                             "VELLBRIM_SERVICE_MANAGER=" + dir_ / "services",
                                             "VELLBRIM_SERVICE_NAME=env"}))
      << text;
}

TEST_F(ServiceStandInTest, CommandLineArgumentsArriveUnchanged) {
  const std::vector<std::string> odd = {"a b", "tab\there", "say \"hi\"", "back\\\\\"quote",
                                        "trailing\\",  "", "C:\\Program Files\\x\\", "plain"};
  std::vector<std::string> flags = {"--"};
  flags.insert(flags.end(), odd.begin(), odd.end());
  auto svc = Create(flags);
  ASSERT_FALSE(svc->Start());
  auto log = Lines(Log());
  ASSERT_FALSE(log.empty());
  std::vector<std::string> want = {"-log", Log(), "--"};
  want.insert(want.end(), odd.begin(), odd.end());
  EXPECT_EQ(log[0]["args"].get<std::vector<std::string>>(), want);
}

TEST_F(ServiceStandInTest, CreateDeleteAndTheDeletionMark) {
  auto svc = Create({});
  ASSERT_TRUE(svc);
  auto m = Connect();
  EXPECT_EQ(codeOf(m->Create({.name = "svc"}).error()), kErrorServiceExists);
  EXPECT_EQ(codeOf(m->Open("nope", kServiceAllAccess).error()), kErrorServiceDoesNotExist);
  EXPECT_EQ(codeOf(m->Open("a/b", kServiceAllAccess).error()), kErrorInvalidName);

  ASSERT_FALSE(svc->SetDescription("Backs up"));
  ASSERT_FALSE(svc->SetDelayedStart(true));
  const std::vector<ServiceFailureAction> actions = {{1, 60000}, {1, 300000}, {1, 300000}};
  ASSERT_FALSE(svc->SetFailureActions(actions, 86400));
  auto cfg = (*m->Open("svc", kServiceAllAccess))->Config();
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(cfg->description, "Backs up");
  EXPECT_TRUE(cfg->delayed_start);
  EXPECT_EQ(cfg->failure_actions, actions);
  EXPECT_EQ(cfg->reset_period_s, 86400u);
  EXPECT_EQ(cfg->start_type, kServiceAutoStart);

  ASSERT_FALSE(svc->Start());
  WaitFor(*svc, ServiceState::kRunning);
  ASSERT_FALSE(svc->Delete());
  EXPECT_EQ(codeOf(m->Open("svc", kServiceAllAccess).error()), kErrorServiceMarkedForDelete);
  EXPECT_EQ(codeOf(m->Create({.name = "svc"}).error()), kErrorServiceMarkedForDelete);
  EXPECT_EQ(codeOf(svc->Start()), kErrorServiceMarkedForDelete);
  const int pid = svc->Query()->pid;
  ASSERT_TRUE(svc->Stop().has_value());
  for (int i = 0; i < 1000 && fs::exists(Folder()); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(Folder()));
  EXPECT_EQ(codeOf(m->Open("svc", kServiceAllAccess).error()), kErrorServiceDoesNotExist);
  ::kill(pid, SIGKILL);

  // A stopped service goes at once.
  auto idle = Create({}, "idle");
  ASSERT_FALSE(idle->Delete());
  EXPECT_EQ(codeOf(m->Open("idle", kServiceAllAccess).error()), kErrorServiceDoesNotExist);
}

TEST_F(ServiceStandInTest, AccessAndFaults) {
  ASSERT_TRUE(Create({}));
  std::ofstream(dir_ / "services/faults.json") << R"({"not_admin": true})";
  EXPECT_EQ(codeOf(connectServiceManager(kScManagerAllAccess).error()), kErrorAccessDenied);
  auto reader = Connect(kScManagerConnect);
  ASSERT_TRUE(reader);
  EXPECT_EQ(codeOf(reader->Open("svc", kServiceAllAccess).error()), kErrorAccessDenied);
  auto svc = reader->Open("svc", kServiceQueryStatus);
  ASSERT_TRUE(svc.has_value());
  EXPECT_EQ((*svc)->Query()->state, ServiceState::kStopped);
  EXPECT_EQ(codeOf((*svc)->Start()), kErrorAccessDenied);

  std::ofstream(dir_ / "services/faults.json") << R"({"connect": 1115})";
  EXPECT_EQ(codeOf(connectServiceManager(kScManagerConnect).error()), 1115u);
  std::ofstream(dir_ / "services/faults.json") << R"({"create": 1078})";
  EXPECT_EQ(codeOf(Connect()->Create({.name = "other"}).error()), 1078u);
  fs::remove(dir_ / "services/faults.json");
  std::ofstream(Folder() + "/faults.json") << R"({"start": 1058, "open": 0})";
  EXPECT_EQ(codeOf((*Connect()->Open("svc", kServiceAllAccess))->Start()), 1058u);
}

TEST_F(ServiceStandInTest, StatusFileReading) {
  auto svc = Create({});
  const std::string status = Folder() + "/status.jsonl";
  // No process id: the fixture kills every one it finds in the file.
  const ServiceStatus running{.state = ServiceState::kRunning, .accepts = 5, .checkpoint = 9};
  ASSERT_FALSE(appendStatus(Folder(), running));
  // A line still being written is not there yet.
  std::ofstream(status, std::ios::app) << R"({"state": 1, "exit_co)";
  auto q = svc->Query();
  ASSERT_TRUE(q.has_value()) << q.error().Message();
  EXPECT_EQ(q->state, ServiceState::kRunning);
  EXPECT_EQ(q->checkpoint, 9u);
  std::ofstream(status, std::ios::app) << "\nnot json\n";
  EXPECT_EQ(codeOf(svc->Query().error()), kErrorFileCorrupt);
}

TEST_F(ServiceStandInTest, TheDispatcherNeedsItsService) {
  env_.Set(kServiceNameEnv, "svc");
  EXPECT_FALSE(*IsWindowsService());
  ASSERT_TRUE(Create({}));
  EXPECT_TRUE(*IsWindowsService());
  env_.Set(kServiceNameEnv, std::nullopt);
  EXPECT_FALSE(*IsWindowsService());

  struct Never : ServiceHandler {
    std::pair<bool, uint32_t> Execute(const std::vector<std::string>&,
                                      Channel<ServiceChangeRequest>&,
                                      const std::function<void(const ServiceStatus&)>&) override {
      ADD_FAILURE() << "ran";
      return {false, 0};
    }
  } never;
  EXPECT_EQ(codeOf(RunServiceDispatcher(Context::Background(), "other", never)), 1063u);
}

}  // namespace
}  // namespace vellbrim::platform
