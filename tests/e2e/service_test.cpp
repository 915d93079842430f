// The service command of the executable against the service control manager
// and Task Scheduler stand-ins, and the whole service: "service run" with its
// scheduled jobs, the manager's commands and its stops, against the PBS
// fake, the manager fake, the fake PowerShell's host model and the file-job
// test host.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "core/clock.h"
#include "pbs/backup_reader.h"
#include "pbs/backup_writer.h"
#include "pbs/client.h"
#include "platform/cmdline.h"
#include "platform/eventlog.h"
#include "platform/service_control.h"
#include "platform/service_files.h"
#include "testing/filejob_host/host.h"
#include "testing/manager_fake/fake.h"
#include "testing/manager_fake/signing.h"
#include "testing/manager_fake/trusted.h"
#include "testing/pbs_fake/datastore.h"
#include "testing/pbs_fake/verify.h"
#include "testing/powershell_fake/fixture.h"
#include "testing/support/data.h"
#include "testing/support/memory_image.h"
#include "testing/support/qemu_img.h"
#include "testing/support/services.h"
#include "tests/e2e/e2e.h"

extern char** environ;

namespace vellbrim::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

class ServiceCliTest : public ::testing::Test {
 protected:
  RunResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), "service");
    return Vellbrim(home_.path(), args, "",
                    {{"VELLBRIM_SERVICE_MANAGER", home_ / "services"},
                     {"VELLBRIM_EVENTLOG", home_ / "eventlog"},
                     {"VELLBRIM_SCHTASKS", VB_SCHTASKS_FAKE_EXE},
                     {"VB_SCHTASKS_LOG", home_ / "schtasks.log"},
                     {"VB_SCHTASKS_EXIT", "0"}});
  }
  TempDir home_;
};

TEST_F(ServiceCliTest, WordsAndExitCodes) {
  const RunResult usage = Run({"help"});
  EXPECT_EQ(usage.code, 0);
  EXPECT_TRUE(usage.out.starts_with("Usage: vellbrim service <command> [-config <path>]\n\n"));
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;  // "*" for the usage text
    std::string err;  // start of standard error
  };
  for (const Case& c : std::vector<Case>{
           {{}, 1, "*", "error: a service command is required\n"},
           {{"bogus"}, 1, "", "error: unknown service command \"bogus\"\n"},
           {{"install", "-nope"}, 2, "", "flag provided but not defined: -nope\nUsage of service install:\n"},
       }) {
    const RunResult r = Run(c.args);
    const std::string name = c.args.empty() ? "" : c.args[0];
    EXPECT_EQ(r.code, c.code) << name << ": " << r.err;
    EXPECT_EQ(r.out, c.out == "*" ? usage.out : c.out) << name;
    EXPECT_TRUE(r.err.starts_with(c.err)) << name << ": " << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(home_ / "services/vellbrim"));
}

TEST_F(ServiceCliTest, InstallStatusStopAndUninstall) {
  const std::string folder = home_ / "my \"odd\" dir";
  std::filesystem::create_directories(folder);
  const std::string cfg = folder + "/config.json";
  const RunResult install = Run({"install", "-config", cfg});
  EXPECT_EQ(install.code, 0) << install.err;
  EXPECT_EQ(install.out,
            "installed service \"vellbrim\"\n  binary: " +
                std::filesystem::canonical(VB_VELLBRIM_EXE).string() + "\n  config: " + cfg +
                "\n  note: the config file does not exist yet; the service will wait for it\n"
                "  warning: the scheduled task \"vellbrim backup\" also exists; remove it to "
                "avoid a second nightly run:\n"
                "           schtasks /Delete /TN \"vellbrim backup\" /F\n");
  EXPECT_EQ(Slurp(home_ / "schtasks.log"), "[\"/Query\",\"/TN\",\"vellbrim backup\"]\n");
  EXPECT_TRUE(std::filesystem::exists(home_ / "eventlog/sources/vellbrim.json"));

  const RunResult again = Run({"install", "-config", cfg});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.err,
            "error: service \"vellbrim\" is already installed; run \"vellbrim service uninstall\" "
            "first\n");

  const RunResult status = Run({"status", "-config", cfg});
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(status.out, "service     : stopped\nconfig      : no configuration file at " + cfg +
                            "; -config names another file\n");

  const RunResult stop = Run({"stop"});
  EXPECT_EQ(stop.code, 1);
  EXPECT_TRUE(stop.err.starts_with("error: stop service: ")) << stop.err;

  const RunResult removed = Run({"uninstall"});
  EXPECT_EQ(removed.code, 0) << removed.err;
  EXPECT_EQ(removed.out, "service \"vellbrim\" removed (config, logs and state are kept)\n");
  EXPECT_FALSE(std::filesystem::exists(home_ / "eventlog/sources/vellbrim.json"));
  for (const char* word : {"uninstall", "start", "stop"}) {
    const RunResult gone = Run({word});
    EXPECT_EQ(gone.code, 1) << word;
    EXPECT_EQ(gone.err, "error: service \"vellbrim\" is not installed\n") << word;
  }
  EXPECT_EQ(Run({"status"}).out.substr(0, 28), "service     : not installed\n");
}

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr const char* kAgentToken = "e2e-agent-token";
constexpr const char* kReportToken = "e2e-report-token";
constexpr const char* kVMID = "4abeda0c-5f20-4b7b-b1d3-bbff9a2fd5d7";

// Polls until ready holds; false when limit passed first.
bool WaitFor(const std::function<bool()>& ready, Duration limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// A time as the service writes it in UTC: "2026-12-16T10:49:00Z".
std::string UTCText(Clock::time_point t) {
  const std::time_t s = Clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&s, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The whole service on the file-job test host: the VM web with its VHDX on
// E:, the local store store1 beside it, the file job's tree on C:, the PBS
// fake, and the manager fake over HTTPS with a 1-second live interval whose
// configuration route answers "not assigned". Both jobs are timed at the
// current minute less one, and the state file holds their slots two days
// back under their current prints, so the first pass finds both due.
class ServiceRunTest : public ::testing::Test {
 protected:
  void SetUp() override { Prepare({}, true); }
  void TearDown() override { testsupport::KillServices(top_ / "services"); }

  // pbsFlags go to the PBS fake; with due the jobs' slots of two days back
  // are seeded, without it the jobs are new and first run tomorrow.
  void Prepare(const std::vector<std::string>& pbsFlags, bool due) {
    if (!testsupport::HaveQemuImg()) GTEST_SKIP() << testsupport::kNoQemuImg;
    env_.Set("https_proxy", std::nullopt);
    env_.Set("HTTPS_PROXY", std::nullopt);
    // Hyper-V is there: its service vmms is known to the service manager.
    env_.Set(platform::kServiceManagerEnv, top_ / "services");
    auto sm = platform::ConnectServiceStandIn(platform::kScManagerAllAccess);
    ASSERT_TRUE(sm) << sm.error().Message();
    ASSERT_TRUE((*sm)->Create({.name = "vmms", .command_line = "vmms.exe"}));
    ASSERT_FALSE(host_.C().Mkdir("data"));
    ASSERT_FALSE(host_.C().Mkdir("data\\sub"));
    ASSERT_FALSE(host_.C().Create("data\\a.txt", "alpha\n"));
    ASSERT_FALSE(host_.C().Create("data\\sub\\b.bin", testsupport::Pattern(300000, 4)));
    PrepareVM();

    pbs_ = std::make_unique<FakeServer>(top_ / "datastore", pbsFlags);
    managerfake::Options opts;
    opts.assigned = false;
    opts.report_token = kReportToken;
    opts.agent_tokens = {kAgentToken};
    auto m = managerfake::StartTrusted(env_, top_ / "manager.pem", opts);
    ASSERT_TRUE(m) << m.error().Message();
    manager_ = std::move(*m);
    manager_->SetLiveInterval(1);

    const Clock::time_point now = Clock::now();
    slot_ = std::chrono::floor<std::chrono::minutes>(now) - 1min;
    const std::string hhmm = UTCText(slot_).substr(11, 5);
    config::Config& c = host_.Config();
    c.PBS = pbs_->ClientConfig();
    c.AllowRootNamespace = true;
    c.LogDir = host_.DataDir() + "/logs";
    c.LocalUI = "off";
    c.Report.URL = manager_->URL();
    c.Report.Token = kReportToken;
    c.AgentToken = kAgentToken;
    c.Targets["store1"] = config::Target{.Type = "", .Root = "E:\\store", .Keep = 0, .Username = "", .Secret = ""};
    config::Job nightly;
    nightly.Name = "Nightly";
    nightly.Times = std::vector<std::string>{hhmm};
    nightly.VMs = {"web"};
    nightly.Destinations = {"", "store1"};
    config::Job docs;
    docs.Name = "Docs";
    docs.Times = std::vector<std::string>{hhmm};
    docs.Paths = {"C:\\data"};
    c.Schedule.Jobs = {nightly, docs};
    ASSERT_FALSE(host_.Save());
    fs::create_directories(pd_ + "/vellbrim");
    if (!due) return;

    const std::string back = UTCText(slot_ - 48h);
    const std::string print = "times=" + hhmm + ";weekdays=";
    std::ofstream(pd_ + "/vellbrim/service-state.json")
        << json{{"last_slot", "0001-01-01T00:00:00Z"},
                {"job_slots", {{"Nightly", back}, {"Docs", back}}},
                {"job_schedules", {{"Nightly", print}, {"Docs", print}}}}
               .dump(2);
  }

  // The VM web on E: with one VHDX disk of a known pattern and a zero block,
  // made by qemu-img, in the fake PowerShell's host model.
  void PrepareVM() {
    const fs::path vm = host_.ERoot() + "/VMs/web";
    fs::create_directories(vm / "Virtual Machines");
    fs::create_directories(host_.ERoot() + "/store");
    disk_ = testsupport::RandomBytes(12 * kMiB, 9);
    std::fill_n(disk_.begin() + 4 * kMiB, 4 * kMiB, '\0');
    ASSERT_EQ(testsupport::VhdxFromRaw(top_ / "web.raw", disk_, vm / "web.vhdx").exit_code, 0);
    fs::remove(top_ / "web.raw");
    for (const char* ext : {".vmcx", ".vmgs"}) {
      std::ofstream(vm / "Virtual Machines" / (std::string("4ABEDA0C-5F20-4B7B-B1D3-BBFF9A2FD5D7") + ext))
          << ext;
    }
    host_.PowerShell().SetHost(
        {{"host", "HV01"},
         {"next", 1},
         {"boot", "2026-12-01T00:00:00Z"},
         {"vmms", "2026-12-01T00:01:00Z"},
         {"vms", json::array({{{"id", kVMID},
                               {"name", "web"},
                               {"state", "Running"},
                               {"generation", 2},
                               {"created", "2026-01-01T00:00:00Z"},
                               {"path", "E:\\VMs\\web"},
                               {"vss", {{"present", true}, {"enabled", true}, {"ok", true},
                                        {"status", json::array({"OK"})}}},
                               {"disks", json::array({"E:\\VMs\\web\\web.vhdx"})},
                               {"slots", json::array({{{"type", "SCSI"}, {"number", 0},
                                                       {"location", 0}}})}}})}});
  }

  // "service run" in the foreground, as a console starts it.
  std::unique_ptr<Background> Start() {
    auto b = std::make_unique<Background>(
        pd_, std::vector<std::string>{"service", "run", "-config", host_.ConfigPath()},
        EnvList{{"VELLBRIM_EVENTLOG", top_ / "eventlog"}});
    if (!b->WaitForSignalWatch()) {
      ADD_FAILURE() << "service run did not start: " << Slurp(pd_ + "/stderr");
      return nullptr;
    }
    return b;
  }

  std::vector<json> Summaries() const {
    std::vector<json> out;
    for (const auto& seen : manager_->Requests(managerfake::kReports)) {
      out.push_back(json::parse(seen.body));
    }
    return out;
  }
  // The live state of every post so far.
  std::vector<json> States() const {
    std::vector<json> out;
    for (const managerfake::LivePost& p : manager_->LivePosts()) {
      json body = json::parse(p.body, nullptr, false);
      if (body.is_object() && body.contains("state")) out.push_back(body["state"]);
    }
    return out;
  }
  // The result the first post carrying one for id carried; null when none
  // did yet.
  json ResultOf(int64_t id) const {
    for (const json& st : States()) {
      if (st.contains("command_result") && st["command_result"]["id"] == id) {
        return st["command_result"];
      }
    }
    return nullptr;
  }
  // The index of the first post that carried a result for id.
  size_t FirstPostOf(int64_t id) const {
    const std::vector<size_t> posts = manager_->Ledger(id);
    return posts.empty() ? SIZE_MAX : posts.front();
  }
  bool AllAnswered(const std::vector<int64_t>& ids) const {
    return std::all_of(ids.begin(), ids.end(), [&](int64_t id) { return !ResultOf(id).is_null(); });
  }
  std::string ServiceLog() const { return Slurp(host_.DataDir() + "/logs/service.log"); }
  // The text of each event, in order.
  std::vector<std::string> Events() const {
    std::vector<std::string> out;
    for (const std::string& l : Lines(top_ / "eventlog/Application.jsonl")) {
      out.push_back(json::parse(l)["strings"][0].get<std::string>());
    }
    return out;
  }
  std::unique_ptr<pbsfake::Datastore> Store() const {
    auto ds = pbsfake::Datastore::Open(top_ / "datastore", "store1");
    EXPECT_TRUE(ds) << ds.error().Message();
    return ds ? std::move(*ds) : nullptr;
  }

  // The newest vm/web snapshot verifies and reads back as the disk.
  void ExpectVMSnapshot() {
    std::unique_ptr<pbsfake::Datastore> ds = Store();
    ASSERT_TRUE(ds);
    const pbsfake::GroupKey group{"", "vm", "web"};
    const std::vector<int64_t> times = ds->SnapshotTimes(group);
    ASSERT_FALSE(times.empty());
    const pbsfake::SnapshotKey snap{group, times.back()};
    EXPECT_TRUE(ds->IsFinished(snap));
    EXPECT_FALSE(pbsfake::Verify(*ds, snap));
    std::string archive;
    for (const std::string& f : ds->SnapshotFiles(snap)) {
      if (f.ends_with(".img.fidx")) archive = f;
    }
    ASSERT_FALSE(archive.empty());
    auto client = pbs::NewClient(host_.Config().PBS);
    ASSERT_TRUE(client) << client.error().Message();
    auto reader = pbs::StartRead(*client, Context::Background(), {"vm", "web", times.back()});
    ASSERT_TRUE(reader) << reader.error().Message();
    testsupport::MemoryImage got(disk_.size());
    ASSERT_FALSE((*reader)->RestoreImage(Context::Background(), archive, got, false, 2));
    EXPECT_TRUE(got.data == disk_) << "the restored disk differs from the VHDX's data";
  }

  // The generations of the one VM in store1.
  size_t StoreGenerations() const {
    const fs::path vms = host_.ERoot() + "/store/vms";
    size_t n = 0;
    if (!fs::is_directory(vms)) return 0;
    for (const auto& e : fs::directory_iterator(vms)) {
      json points = json::parse(Slurp((e.path() / "points.json").string()), nullptr, false);
      if (points.is_object()) n += points["generations"].size();
    }
    return n;
  }

  // Every state file the service keeps parses, nothing half-written is left
  // and, unless a killed run left them, no run holds the lock or the marker
  // any more.
  void ExpectCleanState(bool killedRunLeftMarker = false) {
    for (const std::string& dir : {pd_ + "/vellbrim", host_.DataDir()}) {
      for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().extension() != ".json") continue;
        platform::ProcessOptions opts;
        opts.program = "python3";
        opts.args = {"-m", "json.tool", e.path().string()};
        opts.timeout = std::chrono::seconds(20);
        const RunResult r = RunToEnd(opts);
        EXPECT_EQ(r.code, 0) << e.path() << ": " << r.err;
      }
      EXPECT_FALSE(fs::exists(dir + "/backup.lock")) << dir;
      if (!killedRunLeftMarker) {
        EXPECT_FALSE(fs::exists(dir + "/backup-running.json")) << dir;
      }
    }
    // The PBS fake's datastore is left out: it is the fake's own, and a
    // session the stop dropped may still be removing its snapshot there.
    const fs::path datastore = top_ / "datastore";
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(top_.path(), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path() == datastore) {
        it.disable_recursion_pending();
        continue;
      }
      EXPECT_NE(it->path().extension(), ".tmp") << it->path();
    }
    EXPECT_FALSE(ec) << ec.message();
  }

  // The service "vellbrim" under the service manager stand-in, running
  // "service run" in the machine environment: this test's, with its own
  // ProgramData, local time in UTC and the event log in the test's folder.
  std::unique_ptr<platform::Service> Install() {
    auto m = platform::ConnectServiceStandIn(platform::kScManagerAllAccess);
    if (!m) {
      ADD_FAILURE() << m.error().Message();
      return nullptr;
    }
    auto svc = (*m)->Create(
        {.name = "vellbrim",
         .command_line = platform::JoinCommandLine(
             {VB_VELLBRIM_EXE, "service", "run", "-config", host_.ConfigPath()})});
    if (!svc) {
      ADD_FAILURE() << svc.error().Message();
      return nullptr;
    }
    std::string machine;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string kv = *e;
      const std::string name = kv.substr(0, kv.find('='));
      if (name == "ProgramData" || name == "TZ" || name == platform::kEventLogEnv) continue;
      if (kv.find('\n') == std::string::npos) machine += kv + "\n";
    }
    machine += "ProgramData=" + pd_ + "\nTZ=UTC\n" + platform::kEventLogEnv + "=" +
               (top_ / "eventlog") + "\n";
    std::ofstream(platform::serviceFolder("vellbrim") + "/environment") << machine;
    return std::move(*svc);
  }
  // Starts it and waits until it runs.
  bool StartService(platform::Service& svc) {
    if (Error err = svc.Start()) {
      ADD_FAILURE() << err.Message();
      return false;
    }
    auto running = testsupport::WaitServiceState(svc, platform::ServiceState::kRunning, 60s);
    if (!running) ADD_FAILURE() << running.error().Message();
    return running.has_value();
  }
  // Stops it, or with kill ends its process at once, and waits until the
  // stand-in reads it stopped.
  bool EndService(platform::Service& svc, bool kill) {
    if (kill) {
      testsupport::KillServices(top_ / "services");
    } else if (auto st = svc.Stop(); !st) {
      ADD_FAILURE() << st.error().Message();
      return false;
    }
    auto stopped = testsupport::WaitServiceState(svc, platform::ServiceState::kStopped, 120s);
    if (!stopped) ADD_FAILURE() << stopped.error().Message();
    return stopped.has_value();
  }

  // How often the service log has a record of msg whose first attribute
  // is job.
  size_t LoggedFor(const std::string& msg, const std::string& job) const {
    const std::string head = "msg=\"" + msg + "\" job=" + job;
    size_t n = 0;
    for (const std::string& l : Lines(host_.DataDir() + "/logs/service.log")) {
      const size_t at = l.find(head);
      n += at != std::string::npos && (at + head.size() == l.size() || l[at + head.size()] == ' ');
    }
    return n;
  }
  bool HasEvent(const std::string& text) const {
    const std::vector<std::string> ev = Events();
    return std::find(ev.begin(), ev.end(), text) != ev.end();
  }
  // The summaries posted for command, with error as their error.
  size_t SummariesOf(const std::string& command, bool ok, const std::string& error) const {
    size_t n = 0;
    for (const json& s : Summaries()) {
      n += s.value("command", "") == command && s.value("ok", !ok) == ok &&
           s.value("error", "") == error;
    }
    return n;
  }
  // The scheduled runs the service keeps between its processes.
  json SlotRuns() const {
    return json::parse(Slurp(pd_ + "/vellbrim/service-runs.json"), nullptr, false);
  }
  // The slot as the service writes it for people: "2026-12-16 10:49".
  std::string SlotText() const {
    const std::string t = UTCText(slot_);
    return t.substr(0, 10) + " " + t.substr(11, 5);
  }

  filejobhost::Host host_;
  TempDir top_;
  const std::string pd_ = top_ / "pd";
  testsupport::EnvOverride env_;
  std::unique_ptr<FakeServer> pbs_;
  std::unique_ptr<managerfake::Fake> manager_;
  Clock::time_point slot_;
  std::string disk_;
};

TEST_F(ServiceRunTest, ScheduledJobsRunInOrder) {
  std::unique_ptr<Background> svc = Start();
  ASSERT_TRUE(svc);
  const auto fileRunsPosted = [&] {
    for (const json& st : States()) {
      if (st.contains("file_runs") && !st["file_runs"].empty()) return true;
    }
    return false;
  };
  ASSERT_TRUE(WaitFor([&] { return Summaries().size() >= 3 && fileRunsPosted(); }, 240s))
      << ServiceLog();
  svc->Signal(SIGTERM);
  const RunResult r = svc->Wait();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err.find("level=ERROR"), std::string::npos) << r.err;

  // Nightly's two stages under one chain id, then Docs.
  const std::vector<json> sums = Summaries();
  ASSERT_EQ(sums.size(), 3u);
  EXPECT_EQ(sums[0]["command"], "backup");
  EXPECT_EQ(sums[1]["command"], "local-backup");
  EXPECT_EQ(sums[0]["chain"]["id"], sums[1]["chain"]["id"]);
  EXPECT_EQ(sums[2]["command"], "file-backup");
  for (const json& s : sums) EXPECT_EQ(s["ok"], true) << s.dump();

  ExpectVMSnapshot();
  std::unique_ptr<pbsfake::Datastore> ds = Store();
  ASSERT_TRUE(ds);
  EXPECT_EQ(ds->SnapshotTimes({"", "host", "docs"}).size(), 1u);
  EXPECT_EQ(StoreGenerations(), 1u);

  // The posts list both jobs with their next runs.
  bool listed = false;
  for (const json& st : States()) {
    if (!st.contains("schedule_jobs") || st["schedule_jobs"].size() != 2) continue;
    listed = st["schedule_jobs"][0]["name"] == "Nightly" && st["schedule_jobs"][1]["name"] == "Docs" &&
             st["schedule_jobs"][0].contains("next_run") && st["schedule_jobs"][1].contains("next_run");
    if (listed) break;
  }
  EXPECT_TRUE(listed);

  // Today's slot is handled for both.
  const json state = json::parse(Slurp(pd_ + "/vellbrim/service-state.json"));
  EXPECT_EQ(state["job_slots"]["Nightly"], UTCText(slot_)) << state.dump();
  EXPECT_EQ(state["job_slots"]["Docs"], UTCText(slot_)) << state.dump();
  ExpectCleanState();
}

// The PBS fake answers slowly, so that a backup is still running when the
// test acts.
class SlowServiceRunTest : public ServiceRunTest {
 protected:
  void SetUp() override { Prepare({"-delay", "400ms"}, true); }

  // Under the service manager, the service killed while the slot's first
  // run, Nightly, uploads to the slow server, with Docs waiting behind it.
  std::unique_ptr<platform::Service> KillDuringNightly() {
    std::unique_ptr<platform::Service> svc = Install();
    if (!svc || !StartService(*svc)) return nullptr;
    if (!WaitFor(
            [&] {
              return LoggedFor("starting scheduled job", "Nightly") == 1 &&
                     fs::exists(pd_ + "/vellbrim/backup-running.json");
            },
            120s)) {
      ADD_FAILURE() << ServiceLog();
      return nullptr;
    }
    if (!EndService(*svc, true)) return nullptr;
    EXPECT_EQ(LoggedFor("starting scheduled file job", "Docs"), 0u);
    return svc;
  }
};

// A kill during the slot's first run: at the next start that run is
// reported failed and never run again, and the run that waited behind it
// runs once, its slot being inside the catch-up window.
TEST_F(SlowServiceRunTest, KilledDuringTheFirstRunOfASlot) {
  std::unique_ptr<platform::Service> svc = KillDuringNightly();
  ASSERT_TRUE(svc);
  ASSERT_TRUE(StartService(*svc));
  ASSERT_TRUE(WaitFor([&] { return LoggedFor("scheduled file job finished", "Docs") == 1; }, 240s))
      << ServiceLog();
  ASSERT_TRUE(EndService(*svc, false));

  const std::string lost = "the service stopped before this run finished";
  EXPECT_EQ(SummariesOf("backup", false, lost), 1u) << ServiceLog();
  EXPECT_EQ(SummariesOf("local-backup", false, lost), 1u);
  EXPECT_EQ(SummariesOf("file-backup", true, ""), 1u);
  EXPECT_TRUE(HasEvent("Job Nightly for " + SlotText() + " failed: " + lost));
  EXPECT_EQ(LoggedFor("starting scheduled job", "Nightly"), 1u);
  EXPECT_EQ(LoggedFor("starting scheduled file job", "Docs"), 1u);
  const json fileRuns = json::parse(Slurp(host_.DataDir() + "/file_runs.json"), nullptr, false);
  ASSERT_TRUE(fileRuns.is_array() && fileRuns.size() == 1) << fileRuns.dump();
  EXPECT_EQ(fileRuns[0]["job"], "Docs");
  EXPECT_EQ(fileRuns[0]["ok"], true);
  EXPECT_EQ(SlotRuns(), json::array());
  const json state = json::parse(Slurp(pd_ + "/vellbrim/service-state.json"));
  EXPECT_EQ(state["job_slots"]["Nightly"], UTCText(slot_)) << state.dump();
  EXPECT_EQ(state["job_slots"]["Docs"], UTCText(slot_)) << state.dump();
}

// The same kill, with the next start after the slot has left the catch-up
// window: both runs are reported failed, and neither runs.
TEST_F(SlowServiceRunTest, KilledDuringTheFirstRunOfASlotAndStartedLate) {
  std::unique_ptr<platform::Service> svc = KillDuringNightly();
  ASSERT_TRUE(svc);
  // The cut-off runs are of a slot two days back.
  json runs = SlotRuns();
  ASSERT_TRUE(runs.is_array() && runs.size() == 2) << runs.dump();
  const Clock::time_point old = slot_ - 48h;
  for (json& r : runs) {
    for (const char* key : {"slot", "queued", "started"}) {
      if (r.contains(key)) r[key] = UTCText(old);
    }
  }
  std::ofstream(pd_ + "/vellbrim/service-runs.json") << runs.dump(2);
  const std::string oldText = UTCText(old).substr(0, 10) + " " + UTCText(old).substr(11, 5);

  ASSERT_TRUE(StartService(*svc));
  const std::string unstarted = "the service stopped before this run started";
  const std::string unfinished = "the service stopped before this run finished";
  ASSERT_TRUE(WaitFor(
      [&] {
        return SummariesOf("file-backup", false, unstarted) == 1 &&
               SummariesOf("local-backup", false, unfinished) == 1;
      },
      120s))
      << ServiceLog();
  ASSERT_TRUE(EndService(*svc, false));

  EXPECT_EQ(SummariesOf("backup", false, unfinished), 1u);
  EXPECT_TRUE(HasEvent("File job Docs for " + oldText + " failed: " + unstarted));
  EXPECT_TRUE(HasEvent("Job Nightly for " + oldText + " failed: " + unfinished));
  EXPECT_EQ(LoggedFor("starting scheduled job", "Nightly"), 1u);
  EXPECT_EQ(LoggedFor("starting scheduled file job", "Docs"), 0u);
  const json fileRuns = json::parse(Slurp(host_.DataDir() + "/file_runs.json"), nullptr, false);
  ASSERT_TRUE(fileRuns.is_array() && fileRuns.size() == 1) << fileRuns.dump();
  EXPECT_EQ(fileRuns[0]["job"], "Docs");
  EXPECT_EQ(fileRuns[0]["ok"], false);
  EXPECT_EQ(fileRuns[0]["error"], unstarted);
  EXPECT_EQ(SlotRuns(), json::array());
}

// A stop while the slot's first run uploads and the second waits: the
// stop names the run it drops, and the next start runs that one once.
TEST_F(SlowServiceRunTest, AStopDropsTheWaitingRunAndTheNextStartRunsIt) {
  std::unique_ptr<platform::Service> svc = Install();
  ASSERT_TRUE(svc);
  ASSERT_TRUE(StartService(*svc));
  ASSERT_TRUE(WaitFor(
      [&] {
        return ServiceLog().find("msg=\"queued behind the running backup\" run=\"file job Docs\"") !=
                   std::string::npos &&
               fs::exists(pd_ + "/vellbrim/backup-running.json");
      },
      120s))
      << ServiceLog();
  ASSERT_TRUE(EndService(*svc, false));
  EXPECT_NE(ServiceLog().find("level=WARN msg=\"the service stopped before this scheduled run "
                              "started; it runs at the next start if its slot is still inside the "
                              "catch-up window\" run=\"file job Docs\" scheduled=\"" +
                              SlotText() + "\""),
            std::string::npos)
      << ServiceLog();
  EXPECT_TRUE(HasEvent("The service stopped before file job Docs scheduled for " + SlotText() +
                       " started; it runs at the next start if that is still inside the catch-up "
                       "window"));
  EXPECT_EQ(LoggedFor("starting scheduled file job", "Docs"), 0u);

  ASSERT_TRUE(StartService(*svc));
  ASSERT_TRUE(WaitFor([&] { return LoggedFor("scheduled file job finished", "Docs") == 1; }, 240s))
      << ServiceLog();
  ASSERT_TRUE(EndService(*svc, false));
  EXPECT_EQ(SummariesOf("file-backup", true, ""), 1u);
  EXPECT_EQ(LoggedFor("starting scheduled job", "Nightly"), 1u);
  EXPECT_EQ(LoggedFor("starting scheduled file job", "Docs"), 1u);
  EXPECT_EQ(SlotRuns(), json::array());
}

TEST_F(SlowServiceRunTest, StopWaitsForTheRunAndAnswersTheWaitingCommand) {
  std::unique_ptr<Background> svc = Start();
  ASSERT_TRUE(svc);
  // The scheduled VM backup runs; a manager backup waits behind it.
  ASSERT_TRUE(WaitFor([&] { return fs::exists(pd_ + "/vellbrim/backup-running.json"); }, 120s))
      << ServiceLog();
  manager_->QueueCommand(R"({"id":40,"action":"backup","vms":["web"]})");
  ASSERT_TRUE(WaitFor(
      [&] {
        return ServiceLog().find("msg=\"queued behind the running backup\" run=\"backup of web\"") !=
               std::string::npos;
      },
      60s))
      << ServiceLog();
  svc->Signal(SIGTERM);
  const RunResult r = svc->Wait();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("a run is in flight; waiting for it to finish its cleanup before the "
                       "service stops"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("level=WARN msg=\"the service stopped before this run started; its command "
                       "is answered as not run\" run=\"backup of web\""),
            std::string::npos)
      << r.err;

  bool answered = false;
  for (const json& st : States()) {
    if (st.contains("command_result") && st["command_result"]["id"] == 40) {
      EXPECT_EQ(st["command_result"],
                (json{{"id", 40}, {"ok", false},
                      {"error", "the service stopped before this command finished"}}));
      answered = true;
    }
  }
  EXPECT_TRUE(answered) << "no post carried the answer to command 40";
  EXPECT_TRUE(Events().empty());
  ExpectCleanState();
}

// The jobs are not due: the manager's commands are all the service does.
class CommandServiceRunTest : public ServiceRunTest {
 protected:
  void SetUp() override { Prepare({}, false); }
};

TEST_F(CommandServiceRunTest, ManagerCommands) {
  constexpr const char* kSecret = "Sup3r-S3cret-pw";
  std::unique_ptr<Background> svc = Start();
  ASSERT_TRUE(svc);
  for (const char* c : {
           R"({"id":7,"action":"backup","vms":["web"]})",
           R"({"id":9,"action":"schedule","jobs":[{"name":"Weekly","times":["03:00"],"vms":["web"]}]})",
           R"({"id":10,"action":"destinations","destinations":[{"name":"nas","type":"smb","root":"\\\\nas\\store","username":"backup"}],"secrets":{"nas":"Sup3r-S3cret-pw"}})",
           R"({"id":11,"action":"Backup"})",
           R"({"id":12,"action":"backup","vms":["web"],"chain":["/etc"]})",
           R"({"id":13,"action":"dirbackup","file_paths":["..\\..\\etc"]})",
           R"({"id":14,"action":"backup","vms":["-h"]})",
       }) {
    manager_->QueueCommand(c);
  }
  const std::vector<int64_t> ids = {7, 9, 10, 11, 12, 13, 14};
  ASSERT_TRUE(WaitFor([&] { return AllAnswered(ids); }, 240s)) << ServiceLog();
  // The last command's result reaches the manager and the service lives on.
  std::this_thread::sleep_for(2s);

  EXPECT_EQ(ResultOf(7), (json{{"id", 7}, {"ok", true}}));
  // The result rides three posts; the manager's echo then ends it.
  EXPECT_EQ(manager_->Ledger(7).size(), 3u);
  ExpectVMSnapshot();

  EXPECT_EQ(ResultOf(9)["ok"], true) << ResultOf(9);
  const json cfg = json::parse(Slurp(host_.ConfigPath()));
  EXPECT_EQ(cfg["schedule"]["source"], "manager");
  ASSERT_EQ(cfg["schedule"]["jobs"].size(), 1u) << cfg["schedule"];
  EXPECT_EQ(cfg["schedule"]["jobs"][0]["name"], "Weekly");
  const std::vector<json> states = States();
  EXPECT_TRUE(std::any_of(states.begin(), states.end(), [](const json& st) {
    return st.contains("schedule_jobs") && st["schedule_jobs"].size() == 1 &&
           st["schedule_jobs"][0]["name"] == "Weekly";
  }));

  EXPECT_EQ(ResultOf(10)["ok"], true) << ResultOf(10);
  ASSERT_TRUE(cfg["targets"].contains("nas")) << cfg.dump();
  EXPECT_FALSE(cfg["targets"]["nas"].value("secret", "").empty());

  EXPECT_EQ(ResultOf(11), (json{{"id", 11}, {"ok", false}, {"error", "unknown action: Backup"}}));
  for (int64_t id : {12, 13, 14}) {
    EXPECT_EQ(ResultOf(id)["ok"], false) << ResultOf(id);
    EXPECT_FALSE(ResultOf(id).value("error", "").empty()) << ResultOf(id);
  }

  svc->Signal(SIGTERM);
  const RunResult r = svc->Wait();
  EXPECT_EQ(r.code, 0) << r.err;

  // The password is kept only in protected form: no file, log or post
  // holds it in clear.
  for (const fs::path& top : {fs::path(top_.path()), fs::path(host_.DataDir()).parent_path()}) {
    for (const auto& e : fs::recursive_directory_iterator(top)) {
      EXPECT_NE(e.path().filename(), "etc") << e.path();
      if (!e.is_regular_file() || e.file_size() > 64 * kMiB) continue;
      EXPECT_EQ(Slurp(e.path().string()).find(kSecret), std::string::npos) << e.path();
    }
  }
  EXPECT_EQ(r.err.find(kSecret), std::string::npos);
  for (const managerfake::LivePost& p : manager_->LivePosts()) {
    EXPECT_EQ(p.body.find(kSecret), std::string::npos);
  }
  ExpectCleanState();
}

// The CPU time the process has used so far, user and system.
double CPUSeconds(int pid) {
  const std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
  // The fields after the command name, which ends with the last ")".
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::vector<std::string> f;
  for (std::string w; in >> w;) f.push_back(w);
  if (f.size() < 13) return -1;
  return static_cast<double>(std::stoull(f[11]) + std::stoull(f[12])) /
         static_cast<double>(::sysconf(_SC_CLK_TCK));
}

TEST_F(CommandServiceRunTest, IdleTheServiceSleeps) {
  std::unique_ptr<Background> svc = Start();
  ASSERT_TRUE(svc);
  ASSERT_TRUE(WaitFor([&] { return States().size() >= 2; }, 60s)) << ServiceLog();
  const double before = CPUSeconds(svc->pid());
  std::this_thread::sleep_for(20s);
  const double used = CPUSeconds(svc->pid()) - before;
  EXPECT_GE(States().size(), 15u);
  EXPECT_LT(used, 1.0);
  svc->Signal(SIGTERM);
  EXPECT_EQ(svc->Wait().code, 0);
}

// Waits until no live post has come for quiet, within limit; the number of
// posts then.
size_t QuietPosts(const managerfake::Fake& manager, Duration quiet, Duration limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  size_t seen = manager.LivePosts().size();
  auto since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(200ms);
    const size_t now = manager.LivePosts().size();
    if (now != seen) {
      seen = now;
      since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - since >= quiet) {
      break;
    }
  }
  return seen;
}

// The manager asks for a post every 600 s: the idle service posts no more
// often than that, its loop's ticks notwithstanding.
TEST_F(CommandServiceRunTest, AnIdleServicePostsAtTheManagersInterval) {
  manager_->SetLiveInterval(600);
  std::unique_ptr<Background> svc = Start();
  ASSERT_TRUE(svc);
  ASSERT_TRUE(WaitFor([&] { return !States().empty(); }, 60s)) << ServiceLog();
  // The start's own records and first refreshes wake the poster a few times.
  const size_t settled = QuietPosts(*manager_, 8s, 60s);
  // Longer than two of the loop's 15-second ticks.
  std::this_thread::sleep_for(35s);
  EXPECT_EQ(manager_->LivePosts().size(), settled) << ServiceLog();
  svc->Signal(SIGTERM);
  EXPECT_EQ(svc->Wait().code, 0);
}

// The loop is held at start by a slow VM listing while the manager sends
// sixteen commands and then the first one again: the full channel refuses
// a new id, but the copy of a taken one is ignored, and that command runs
// once and is answered with its run's own result.
TEST_F(CommandServiceRunTest, ACommandSentAgainWhileTheIntakeIsFullKeepsTheRunsResult) {
  host_.PowerShell().SetRules(
      json::array({{{"op", "ListVMs"}, {"times", 1}, {"sleep_ms", 45000}, {"exit", 1}}}));
  auto reply = [](const std::string& command) {
    managerfake::Answer a;
    a.body = R"({"ok":true,"interval_seconds":1,"command":)" + command + "}";
    return a;
  };
  manager_->Script(managerfake::kLive, reply(R"({"id":50,"action":"backup","vms":["web"]})"));
  for (int id = 51; id <= 66; ++id) {
    manager_->Script(managerfake::kLive, reply(fmt::format(R"({{"id":{},"action":"noop"}})", id)));
  }
  manager_->Script(managerfake::kLive, reply(R"({"id":50,"action":"backup","vms":["web"]})"));
  std::unique_ptr<Background> svc = Start();
  ASSERT_TRUE(svc);
  ASSERT_TRUE(WaitFor([&] { return !ResultOf(50).is_null() && !ResultOf(65).is_null(); }, 240s))
      << ServiceLog();
  // Sixteen waited in the channel; the seventeenth, a new id, was refused.
  EXPECT_EQ(ResultOf(66), (json{{"id", 66}, {"ok", false},
                                {"error", "the service was too busy to take this command"}}));
  EXPECT_EQ(ResultOf(65), (json{{"id", 65}, {"ok", false}, {"error", "unknown action: noop"}}));
  EXPECT_EQ(ResultOf(50), (json{{"id", 50}, {"ok", true}})) << ServiceLog();
  svc->Signal(SIGTERM);
  EXPECT_EQ(svc->Wait().code, 0);
  EXPECT_EQ(Summaries().size(), 1u);
}

// The manager keeps sending a backup command after another command was
// dispatched: while it runs, after it ended and before its result went out,
// and after the result was delivered. Every copy is the same request: one
// run, one report, one result.
TEST_F(CommandServiceRunTest, ACommandSentAgainAfterItsRunIsNotRunAgain) {
  auto reply = [](const std::string& command) {
    managerfake::Answer a;
    a.body = R"({"ok":true,"interval_seconds":1,"command":)" + command + "}";
    return a;
  };
  const std::string backup = R"({"id":920,"action":"backup","vms":["web"]})";
  manager_->Script(managerfake::kLive, reply(backup));
  manager_->Script(managerfake::kLive, reply(R"({"id":921,"action":"noop"})"));
  for (int i = 0; i < 400; ++i) manager_->Script(managerfake::kLive, reply(backup));
  // The result each live post carried (null when none), scripted replies
  // included.
  auto carried = [&] {
    std::vector<json> out;
    for (const managerfake::Seen& seen : manager_->Requests(managerfake::kLive)) {
      const json body = json::parse(seen.body, nullptr, false);
      const json* res = nullptr;
      if (body.is_object() && body.contains("state") && body["state"].contains("command_result")) {
        res = &body["state"]["command_result"];
      }
      out.push_back(res ? *res : json());
    }
    return out;
  };
  auto postsOf920 = [&] {
    std::vector<size_t> at;
    const std::vector<json> all = carried();
    for (size_t i = 0; i < all.size(); ++i) {
      if (all[i].is_object() && all[i]["id"] == 920) at.push_back(i);
    }
    return at;
  };
  std::unique_ptr<Background> svc = Start();
  ASSERT_TRUE(svc);
  // Delivered (three posts carried it), and three more posts went out,
  // each answered with the command again.
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::vector<size_t> at = postsOf920();
        return at.size() >= 3 && manager_->Requests(managerfake::kLive).size() > at[2] + 3;
      },
      240s))
      << ServiceLog();
  svc->Signal(SIGTERM);
  const RunResult r = svc->Wait();
  EXPECT_EQ(r.code, 0) << r.err;
  const std::vector<json> all = carried();
  for (size_t i : postsOf920()) EXPECT_EQ(all[i], (json{{"id", 920}, {"ok", true}})) << i;
  EXPECT_EQ(Summaries().size(), 1u) << ServiceLog();
  std::unique_ptr<pbsfake::Datastore> ds = Store();
  ASSERT_TRUE(ds);
  EXPECT_EQ(ds->SnapshotTimes({"", "vm", "web"}).size(), 1u);
}

// A two-level listing of 401 folders with 61 below each, all with long
// names: every post stays small, and the next command is taken.
TEST_F(CommandServiceRunTest, ADeepListingKeepsEveryPostSmall) {
  const std::string name(100, 'n');
  for (int i = 0; i < 401; ++i) {
    for (int j = 0; j < 61; ++j) {
      fs::create_directories(fmt::format("{}/tree/{}{:03}/{}{:02}", host_.ERoot(), name, i, name, j));
    }
  }
  std::unique_ptr<Background> svc = Start();
  ASSERT_TRUE(svc);
  manager_->QueueCommand(R"({"id":70,"action":"browse","browse_path":"E:\\tree","browse_depth":2})");
  ASSERT_TRUE(WaitFor([&] { return !ResultOf(70).is_null(); }, 120s)) << ServiceLog();
  manager_->QueueCommand(R"({"id":71,"action":"disks","vms":["web"],"exclude":[]})");
  ASSERT_TRUE(WaitFor([&] { return !ResultOf(71).is_null(); }, 120s)) << ServiceLog();
  EXPECT_EQ(ResultOf(71)["ok"], true) << ResultOf(71);
  svc->Signal(SIGTERM);
  EXPECT_EQ(svc->Wait().code, 0);

  // The listing's bound is 256 KiB; the rest of a post is small beside it.
  size_t largest = 0;
  bool listed = false;
  for (const managerfake::LivePost& p : manager_->LivePosts()) {
    largest = std::max(largest, p.body.size());
    const json body = json::parse(p.body, nullptr, false);
    if (!body.is_object() || !body["state"].contains("browse")) continue;
    const json& b = body["state"]["browse"];
    listed = listed || (b["path"] == "E:\\tree" && b["entries"].size() == 400 && b["truncated"] == true &&
                        b.contains("prefetch") && !b["prefetch"].empty());
  }
  EXPECT_TRUE(listed);
  EXPECT_LT(largest, 320u * 1024);
}

// The service stops while it downloads a release: the download ends, and
// that is neither a failed update nor a block of its version.
TEST_F(CommandServiceRunTest, AStopDuringAnUpdateDownloadIsNoFailure) {
  const std::string bytes(64 * 1024, 'x');
  const managerfake::SigningKey key = managerfake::MakeSigningKey(top_, "release");
  const managerfake::SignedRelease sig = managerfake::SignRelease(top_, key, "rel", bytes);
  manager_->AddRelease("/releases/vellbrim-0.2.1-e2e", bytes);
  managerfake::Answer drip;
  drip.body = bytes;
  drip.drip_bytes = 1024;
  drip.drip_every = 1s;
  manager_->Script(managerfake::kReleases, drip);
  manager_->OfferUpdate(json{{"version", "0.2.1-e2e"},
                             {"sha256", sig.sha256},
                             {"size", bytes.size()},
                             {"signature", sig.signature},
                             {"url", "/releases/vellbrim-0.2.1-e2e"}}
                            .dump());
  std::unique_ptr<Background> svc = Start();
  ASSERT_TRUE(svc);
  ASSERT_TRUE(WaitFor([&] { return !manager_->Requests(managerfake::kReleases).empty(); }, 60s))
      << ServiceLog();
  std::this_thread::sleep_for(2s);
  svc->Signal(SIGTERM);
  const RunResult r = svc->Wait();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("msg=\"self-update stopped; the service is stopping\" to=0.2.1-e2e"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("self-update failed"), std::string::npos) << r.err;
  for (const std::string& e : Events()) EXPECT_FALSE(e.starts_with("Update to vellbrim")) << e;
  const json state = json::parse(Slurp(pd_ + "/vellbrim/service-state.json"));
  EXPECT_EQ(state.value("update_failed_version", ""), "") << state.dump();
  // The last posts show no update in progress.
  const std::vector<json> states = States();
  ASSERT_FALSE(states.empty());
  EXPECT_FALSE(states.back().contains("update")) << states.back().dump();
}

// The PBS fake answers slowly, and the manager's commands come one per
// reply, each once.
class ConcurrentServiceRunTest : public ServiceRunTest {
 protected:
  void SetUp() override { Prepare({"-delay", "1s"}, false); }
};

TEST_F(ConcurrentServiceRunTest, CommandsWhileABackupRuns) {
  auto reply = [this](const char* command) {
    managerfake::Answer a;
    a.body = std::string(R"({"ok":true,"interval_seconds":1,"command":)") + command + "}";
    manager_->Script(managerfake::kLive, a);
  };
  reply(R"({"id":30,"action":"backup","vms":["web"]})");
  std::unique_ptr<Background> svc = Start();
  ASSERT_TRUE(svc);
  // The others come once 30 runs: on a loaded machine 30 could still wait
  // in the queue a second later, and 31 would then be its copy.
  ASSERT_TRUE(WaitFor([&] { return fs::exists(pd_ + "/vellbrim/backup-running.json"); }, 120s))
      << ServiceLog();
  for (const char* c : {R"({"id":31,"action":"backup","vms":["web"]})",
                        R"({"id":32,"action":"backup","vms":["web"]})",
                        R"({"id":33,"action":"disks","vms":["web"],"exclude":[]})"}) {
    reply(c);
  }
  ASSERT_TRUE(WaitFor([&] { return AllAnswered({30, 31, 32, 33}); }, 240s)) << ServiceLog();
  // 30 runs; 31 waits behind it; 32 is the same backup already waiting and
  // is answered at once, as the disks command is.
  EXPECT_EQ(ResultOf(32), (json{{"id", 32}, {"ok", true},
                                {"error", "already queued behind the running backup"}}));
  EXPECT_EQ(ResultOf(33)["ok"], true) << ResultOf(33);
  EXPECT_LT(FirstPostOf(32), FirstPostOf(30));
  EXPECT_LT(FirstPostOf(33), FirstPostOf(30));
  EXPECT_EQ(ResultOf(30), (json{{"id", 30}, {"ok", true}}));
  EXPECT_EQ(ResultOf(31), (json{{"id", 31}, {"ok", true}}));
  svc->Signal(SIGTERM);
  EXPECT_EQ(svc->Wait().code, 0);
}

// The manager sends a running backup command again on every reply until it
// has the result, the stop's posts included: those copies are neither
// queued nor refused, and the run's own result is the one answer.
TEST_F(ConcurrentServiceRunTest, ACommandSentAgainWhileStoppingKeepsTheRunsResult) {
  // The stopped run's checkpoint removal takes a while and fails, so that
  // the stop's posts come while the command is still open.
  host_.PowerShell().SetRules(json::array({{{"op", "DeleteViaWMI"}, {"sleep_ms", 4000}, {"exit", 1}},
                                            {{"op", "DeleteViaCmdlet"}, {"sleep_ms", 4000}, {"exit", 1}}}));
  std::unique_ptr<Background> svc = Start();
  ASSERT_TRUE(svc);
  manager_->QueueCommand(R"({"id":60,"action":"backup","vms":["web"]})");
  ASSERT_TRUE(WaitFor(
      [&] { return !host_.PowerShell().Host()["vms"][0].value("snapshots", json::array()).empty(); },
      120s))
      << ServiceLog();
  const size_t before = manager_->LivePosts().size();
  svc->Signal(SIGTERM);
  const RunResult r = svc->Wait();
  EXPECT_EQ(r.code, 0) << r.err;
  // Replies during the stop carried the command again.
  EXPECT_GT(manager_->LivePosts().size(), before + 4);
  const json res = ResultOf(60);
  ASSERT_FALSE(res.is_null()) << r.err;
  EXPECT_EQ(res["ok"], false) << res;
  EXPECT_TRUE(res.value("error", "").starts_with("stopped because the service is shutting down"))
      << res;
  EXPECT_EQ(r.err.find("not taking a command from the manager"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("ignoring a repeated command"), std::string::npos) << r.err;
  // One run: one report of it.
  EXPECT_LE(Summaries().size(), 1u);
}

// The PBS fake answers slowly and the jobs are not due.
class SlowCommandServiceRunTest : public ServiceRunTest {
 protected:
  void SetUp() override { Prepare({"-delay", "400ms"}, false); }
};

TEST_F(SlowCommandServiceRunTest, ManagerCancelsABackup) {
  std::unique_ptr<Background> svc = Start();
  ASSERT_TRUE(svc);
  manager_->QueueCommand(R"({"id":8,"action":"backup","vms":["web"]})");
  ASSERT_TRUE(WaitFor([&] { return fs::exists(pd_ + "/vellbrim/backup-running.json"); }, 120s))
      << ServiceLog();
  manager_->QueueCancel();
  ASSERT_TRUE(WaitFor([&] { return !ResultOf(8).is_null(); }, 120s)) << ServiceLog();
  EXPECT_EQ(ResultOf(8)["ok"], false);
  EXPECT_TRUE(ResultOf(8).value("error", "").starts_with("cancelled at the manager's request"))
      << ResultOf(8);
  svc->Signal(SIGTERM);
  EXPECT_EQ(svc->Wait().code, 0);
  ExpectCleanState();
}

TEST_F(SlowCommandServiceRunTest, KilledDuringAManagerBackup) {
  const auto checkpoints = [&] {
    return host_.PowerShell().Host()["vms"][0].value("snapshots", json::array()).size();
  };
  // The run has taken its checkpoint and recorded it as its own, so that a
  // later run knows it for a leftover of this agent.
  const auto recorded = [&] {
    const json snaps = host_.PowerShell().Host()["vms"][0].value("snapshots", json::array());
    if (snaps.empty()) return false;
    std::string guid = snaps[0].value("guid", "");
    std::string registry = Slurp(host_.DataDir() + "/checkpoints.json");
    for (std::string* t : {&guid, &registry}) {
      std::transform(t->begin(), t->end(), t->begin(), [](unsigned char c) { return std::tolower(c); });
    }
    return !guid.empty() && registry.find(guid) != std::string::npos;
  };
  std::unique_ptr<Background> svc = Start();
  ASSERT_TRUE(svc);
  manager_->QueueCommand(R"({"id":21,"action":"backup","vms":["web"]})");
  ASSERT_TRUE(WaitFor(recorded, 120s)) << ServiceLog();
  svc->Signal(SIGKILL);
  svc->Wait();
  ASSERT_TRUE(ResultOf(21).is_null());
  ASSERT_GT(checkpoints(), 0u);
  // The server frees the killed run's backup lock only once it sees the
  // dropped connection, which a slowed server may take a while to do; the
  // repeat must not meet the lock of the run it repeats.
  ASSERT_TRUE(WaitFor(
      [&] {
        auto client = pbs::NewClient(host_.Config().PBS);
        if (!client) return false;
        auto probe = pbs::StartBackup(*client, Context::Background(), "vm", "web",
                                      Now() - std::chrono::hours(1));
        if (!probe) return false;
        (*probe)->Abort();
        return true;
      },
      60s));

  // The manager sends command 21 again; the new process runs it, and that
  // backup removes the checkpoint the killed one left.
  svc = Start();
  ASSERT_TRUE(svc);
  ASSERT_TRUE(WaitFor([&] { return !ResultOf(21).is_null(); }, 240s)) << ServiceLog();
  EXPECT_EQ(ResultOf(21), (json{{"id", 21}, {"ok", true}})) << ServiceLog();
  EXPECT_EQ(checkpoints(), 0u) << host_.PowerShell().Host().dump();
  ExpectVMSnapshot();
  svc->Signal(SIGTERM);
  EXPECT_EQ(svc->Wait().code, 0);
  ExpectCleanState();
}

TEST_F(ServiceRunTest, KilledDuringTheScheduledFileJob) {
  const std::string fileRuns = host_.DataDir() + "/file_runs.json";
  const std::string held = host_.DataDir() + "/vss-held.json";
  // Both jobs run once; Docs leaves its record.
  std::unique_ptr<Background> svc = Start();
  ASSERT_TRUE(svc);
  ASSERT_TRUE(WaitFor([&] { return Summaries().size() >= 3 && fs::exists(fileRuns); }, 240s))
      << ServiceLog();
  svc->Signal(SIGTERM);
  ASSERT_EQ(svc->Wait().code, 0);
  const json earlier = json::parse(Slurp(fileRuns));
  ASSERT_FALSE(earlier.empty());

  // Docs is due again, against a slow PBS server on the same datastore.
  pbs_.reset();
  pbs_ = std::make_unique<FakeServer>(top_ / "datastore", std::vector<std::string>{"-delay", "400ms"});
  host_.Config().PBS = pbs_->ClientConfig();
  ASSERT_FALSE(host_.Save());
  json state = json::parse(Slurp(pd_ + "/vellbrim/service-state.json"));
  state["job_slots"]["Docs"] = UTCText(slot_ - 48h);
  std::ofstream(pd_ + "/vellbrim/service-state.json") << state.dump(2);
  svc = Start();
  ASSERT_TRUE(svc);
  const auto heldCopies = [&] {
    json h = json::parse(Slurp(held), nullptr, false);
    return h.is_array() ? h.size() : 0;
  };
  ASSERT_TRUE(WaitFor([&] { return heldCopies() > 0; }, 120s)) << ServiceLog();
  svc->Signal(SIGKILL);
  svc->Wait();
  ASSERT_GT(heldCopies(), 0u);
  const auto deletes = [&] {
    const std::vector<powershellfake::Call> calls = host_.PowerShell().Calls();
    return std::count_if(calls.begin(), calls.end(),
                         [](const powershellfake::Call& c) { return c.op == "DeleteShadow"; });
  };
  const std::ptrdiff_t deletesBefore = deletes();

  // The new process deletes the copy at set-up; the history still reads.
  svc = Start();
  ASSERT_TRUE(svc);
  ASSERT_TRUE(WaitFor([&] { return heldCopies() == 0; }, 60s)) << ServiceLog();
  EXPECT_GT(deletes(), deletesBefore);
  for (const auto& e : fs::directory_iterator(host_.DevicesDir())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("Harddisk")) << e.path();
  }
  const json now = json::parse(Slurp(fileRuns));
  for (const json& run : earlier) {
    EXPECT_NE(std::find(now.begin(), now.end(), run), now.end()) << run.dump();
  }
  svc->Signal(SIGTERM);
  EXPECT_EQ(svc->Wait().code, 0);
  ExpectCleanState(true);
}

TEST_F(ServiceRunTest, UnderTheServiceManager) {
  std::unique_ptr<platform::Service> svc = Install();
  ASSERT_TRUE(svc);
  ASSERT_TRUE(StartService(*svc));
  const std::string finished = "Scheduled job Nightly ([PBS store1]) finished OK";
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::vector<std::string> ev = Events();
        return std::find(ev.begin(), ev.end(), finished) != ev.end();
      },
      240s))
      << ServiceLog();
  ASSERT_TRUE(svc->Stop());
  auto stopped = testsupport::WaitServiceState(*svc, platform::ServiceState::kStopped, 120s);
  ASSERT_TRUE(stopped) << stopped.error().Message();
  EXPECT_EQ(stopped->exit_code, 0u);

  // StartPending, Running accepting stop and shutdown, StopPending with a
  // growing checkpoint, then Stopped with exit code 0.
  std::vector<platform::ServiceStatus> st;
  for (const std::string& l : Lines(platform::serviceFolder("vellbrim") + "/status.jsonl")) {
    auto s = platform::decodeStatus(l);
    ASSERT_TRUE(s) << l;
    st.push_back(*s);
  }
  ASSERT_GE(st.size(), 4u);
  EXPECT_EQ(st[0].state, platform::ServiceState::kStartPending);
  EXPECT_EQ(st[0].accepts, 0u);
  EXPECT_EQ(st[1].state, platform::ServiceState::kRunning);
  EXPECT_EQ(st[1].accepts, 5u);
  uint32_t checkpoint = 0;
  size_t i = 2;
  for (; i < st.size() && st[i].state == platform::ServiceState::kStopPending; ++i) {
    EXPECT_EQ(st[i].checkpoint, ++checkpoint);
    EXPECT_EQ(st[i].wait_hint_ms, 30000u);
    EXPECT_EQ(st[i].accepts, 0u);
  }
  EXPECT_GE(checkpoint, 1u);
  ASSERT_LT(i, st.size());
  for (; i < st.size(); ++i) {
    EXPECT_EQ(st[i].state, platform::ServiceState::kStopped);
    EXPECT_EQ(st[i].exit_code, 0u);
  }

  const std::vector<std::string> ev = Events();
  ASSERT_GE(ev.size(), 3u);
  EXPECT_EQ(ev.front(), "vellbrim 0.2.0-dev service started");
  EXPECT_EQ(ev.back(), "vellbrim service stopped");
  EXPECT_NE(ServiceLog().find("msg=\"service stopping\" reason=stop"), std::string::npos);
  ExpectCleanState();
}

}  // namespace
}  // namespace vellbrim::e2e
