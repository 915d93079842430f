// The service as an administrator meets it: installed and started through
// the service control manager stand-in, reporting to vb-manager-fake,
// stopped, removed, and updated to a newer build that the manager offers.
#include <signal.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/e2e.h"
#include "testing/manager_fake/fake.h"
#include "testing/manager_fake/signing.h"
#include "testing/support/services.h"
#include "update/release.h"

namespace vellbrim::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr char kAgentToken[] = "e2e-agent-token";
constexpr char kReleasePath[] = "/releases/vellbrim-0.2.1-e2e";
const json::json_pointer kMode("/state/mode");
const json::json_pointer kUpdateStatus("/state/update/status");

// Polls check every 100 ms until it holds or limit passes.
bool WaitUntil(std::chrono::seconds limit, const std::function<bool()>& check) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!check()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

bool Alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// The manager fake over plain HTTP, asking for a live post every second.
std::unique_ptr<managerfake::Fake> StartManager() {
  managerfake::Options opts;
  opts.http = true;
  opts.agent_tokens = {kAgentToken};
  auto fake = managerfake::Fake::Start(std::move(opts));
  if (!fake) {
    ADD_FAILURE() << fake.error().Message();
    return nullptr;
  }
  (*fake)->SetLiveInterval(1);
  return std::move(*fake);
}

// Whether a live post so far satisfies want.
bool Posted(const managerfake::Fake& manager, const std::function<bool(const json&)>& want) {
  for (const managerfake::LivePost& p : manager.LivePosts()) {
    json body = json::parse(p.body, nullptr, false);
    if (body.is_object() && want(body)) return true;
  }
  return false;
}

// A private machine: ProgramData, the service manager, the event log, the
// machine key, the fake PowerShell's host and the volumes in one folder.
class ServiceRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_ / "vellbrim");
    fs::create_directories(home_ / "powershell");
    fs::create_directories(home_ / "d");
    std::ofstream(home_ / "powershell/host.json")
        << R"({"host": "HV01", "vms": [{"id": "4abeda0c-5f20-4b7b-b1d3-bbff9a2fd5d7",
              "name": "web01", "disks": ["D:\\VMs\\web01.vhdx"]}]})";
    std::ofstream(home_ / "volumes.json")
        << json::array({{{"volume", "D:"}, {"path", home_ / "d"}, {"filesystem", "NTFS"}}}).dump();
    // The stand-in hands a service only the machine settings; the fake's
    // folder reaches it through this wrapper.
    const std::string ps = home_ / "powershell.sh";
    std::ofstream(ps) << fmt::format("#!/bin/sh\nVB_PS_FAKE_DIR='{}' exec '{}' \"$@\"\n",
                                     home_ / "powershell", VB_POWERSHELL_FAKE_EXE);
    fs::permissions(ps, fs::perms::owner_all);
    env_ = {{"VELLBRIM_SERVICE_MANAGER", home_ / "services"},
            {"VELLBRIM_EVENTLOG", home_ / "eventlog"},
            {"VELLBRIM_MACHINE_KEY", home_ / "machine.key"},
            {"VELLBRIM_POWERSHELL", ps},
            {"VELLBRIM_VOLUMES", home_ / "volumes.json"},
            {"VELLBRIM_SCHTASKS", "/bin/false"}};
  }
  // A service left running by a failed test ends with it.
  void TearDown() override { testsupport::KillServices(home_ / "services"); }

  platform::ProcessOptions Options(const std::string& exe, std::vector<std::string> args) const {
    platform::ProcessOptions opts;
    opts.program = exe;
    opts.args = std::move(args);
    opts.args.insert(opts.args.begin(), "service");
    opts.env = {{"ProgramData", home_.path()}, {"TZ", "UTC"}};
    opts.env.insert(opts.env.end(), env_.begin(), env_.end());
    opts.timeout = std::chrono::minutes(2);
    return opts;
  }
  // Runs "exe service args..." to its end.
  RunResult Service(const std::string& exe, std::vector<std::string> args) const {
    return RunToEnd(Options(exe, std::move(args)));
  }

  // A configuration that reports to url, with one daily slot six hours
  // ahead (so no slot is due while the test runs) and no local UI.
  void Configure(const std::string& url) const {
    const std::time_t ahead = std::time(nullptr) + 6 * 3600;
    std::tm tm{};
    ::gmtime_r(&ahead, &tm);
    const json cfg = {
        {"report", {{"url", url}}},
        {"agent_token", kAgentToken},
        {"local_ui", "off"},
        {"schedule", {{"times", {fmt::format("{:02}:{:02}", tm.tm_hour, tm.tm_min)}}}},
    };
    std::ofstream(config_) << cfg.dump(2);
  }

  // The running service's process id, from the stand-in's last status.
  int ServicePid() const {
    std::ifstream in(home_ / "services/vellbrim/status.jsonl");
    json last;
    for (std::string line; std::getline(in, line);) {
      json st = json::parse(line, nullptr, false);
      if (st.is_object()) last = std::move(st);
    }
    return last.is_object() && last.value("state", 0) == 4 ? last.value("pid", 0) : 0;
  }
  bool EventLogged(const std::string& text) const {
    std::ifstream in(home_ / "eventlog/Application.jsonl");
    for (std::string line; std::getline(in, line);) {
      json ev = json::parse(line, nullptr, false);
      if (!ev.is_object() || !ev["strings"].is_array()) continue;
      for (const json& s : ev["strings"]) {
        if (s.is_string() && s.get<std::string>() == text) return true;
      }
    }
    return false;
  }

  TempDir home_;
  std::string config_ = home_ / "vellbrim/config.json";
  EnvList env_;
};

TEST_F(ServiceRoadTest, InstallStartStatusStopUninstall) {
  // A config path that only survives the service's command line quoted.
  const fs::path folder = fs::path(home_.path()) / "my \"odd\"\tdir\\";
  fs::create_directories(folder);
  config_ = folder / "config.json";
  std::unique_ptr<managerfake::Fake> manager = StartManager();
  ASSERT_TRUE(manager);
  Configure(manager->URL());

  const RunResult install = Service(VB_VELLBRIM_EXE, {"install", "-start", "-config", config_});
  ASSERT_EQ(install.code, 0) << install.err;
  EXPECT_TRUE(install.out.ends_with("service started\n")) << install.out;
  int pid = 0;
  ASSERT_TRUE(WaitUntil(std::chrono::seconds(60), [&] { return (pid = ServicePid()) != 0; }));
  EXPECT_TRUE(Alive(pid)) << "the service process outlives the command";
  EXPECT_TRUE(WaitUntil(std::chrono::seconds(60), [&] {
    return Posted(*manager, [](const json& p) { return p.value(kMode, "") == "service"; });
  })) << "no live post from the service";
  EXPECT_TRUE(WaitUntil(std::chrono::seconds(30),
                        [&] { return EventLogged("vellbrim 0.2.0-dev service started"); }));

  // Status needs no administrator rights.
  for (bool admin : {true, false}) {
    if (!admin) std::ofstream(home_ / "services/faults.json") << R"({"not_admin": true})";
    const RunResult status = Service(VB_VELLBRIM_EXE, {"status", "-config", config_});
    EXPECT_EQ(status.code, 0) << status.err;
    EXPECT_TRUE(status.out.starts_with("service     : running\n")) << status.out;
    EXPECT_NE(status.out.find("\nschedule    : "), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("\nnext backup : "), std::string::npos) << status.out;
  }
  fs::remove(home_ / "services/faults.json");

  const RunResult stop = Service(VB_VELLBRIM_EXE, {"stop"});
  EXPECT_EQ(stop.code, 0) << stop.err;
  EXPECT_TRUE(stop.out.ends_with("service stopped\n")) << stop.out;
  EXPECT_TRUE(WaitUntil(std::chrono::seconds(10), [pid] { return !Alive(pid); }));
  EXPECT_TRUE(EventLogged("vellbrim service stopped"));
  const RunResult again = Service(VB_VELLBRIM_EXE, {"stop"});
  EXPECT_EQ(again.code, 1);
  EXPECT_TRUE(again.err.starts_with("error: stop service: ")) << again.err;
  EXPECT_TRUE(again.err.ends_with("The service has not been started.\n")) << again.err;

  // Uninstalling a running service stops it first and keeps its files.
  ASSERT_EQ(Service(VB_VELLBRIM_EXE, {"start"}).code, 0);
  ASSERT_TRUE(WaitUntil(std::chrono::seconds(60), [&] { return (pid = ServicePid()) != 0; }));
  const RunResult removed = Service(VB_VELLBRIM_EXE, {"uninstall"});
  EXPECT_EQ(removed.code, 0) << removed.err;
  EXPECT_TRUE(removed.out.ends_with("service \"vellbrim\" removed (config, logs and state are kept)\n"))
      << removed.out;
  EXPECT_TRUE(WaitUntil(std::chrono::seconds(10), [pid] { return !Alive(pid); }));
  EXPECT_TRUE(fs::exists(home_ / "vellbrim/service-state.json"));
  EXPECT_TRUE(fs::exists(home_ / "vellbrim/logs/service.log"));
}

// The installed 0.2.0-dev build takes the 0.2.1-e2e build the manager
// offers, signed with the key both builds carry.
TEST_F(ServiceRoadTest, SelfUpdateToTheOfferedBuild) {
  if (const auto size = static_cast<int64_t>(fs::file_size(VB_VELLBRIM_NEW_EXE)); size > update::MaxSize) {
    GTEST_SKIP() << "the build is larger (" << size << " bytes, as a sanitizer build is) than a "
                 << "release may be (" << update::MaxSize << " bytes)";
  }
  const std::string folder = home_ / "Program Files/vellbrim";
  fs::create_directories(folder);
  const std::string exe = folder + "/vellbrim";
  fs::copy_file(VB_VELLBRIM_OLD_EXE, exe);
  const std::string old_bytes = Slurp(VB_VELLBRIM_OLD_EXE);
  const std::string new_bytes = Slurp(VB_VELLBRIM_NEW_EXE);

  TempDir keys;
  const managerfake::SigningKey key{.pem = VB_E2E_RELEASE_KEY, .public_b64 = ""};
  const managerfake::SignedRelease signed_release =
      managerfake::SignRelease(keys, key, "release", new_bytes);
  const json offer = {{"version", "0.2.1-e2e"},
                      {"sha256", signed_release.sha256},
                      {"size", new_bytes.size()},
                      {"signature", signed_release.signature},
                      {"url", kReleasePath}};
  std::unique_ptr<managerfake::Fake> manager = StartManager();
  ASSERT_TRUE(manager);
  manager->AddRelease(kReleasePath, new_bytes);
  manager->OfferUpdate(offer.dump());
  Configure(manager->URL());

  const RunResult install = Service(exe, {"install", "-start", "-config", config_});
  ASSERT_EQ(install.code, 0) << install.err;
  EXPECT_TRUE(WaitUntil(std::chrono::seconds(180), [&] {
    return Posted(*manager, [](const json& p) {
      return p.value("agent_version", "") == "0.2.1-e2e" && p.value(kUpdateStatus, "") == "ok";
    });
  })) << "no live post from the updated service reports the update";
  EXPECT_TRUE(EventLogged("Updating vellbrim 0.2.0-dev -> 0.2.1-e2e"));
  EXPECT_TRUE(EventLogged("vellbrim updated 0.2.0-dev -> 0.2.1-e2e"));
  EXPECT_TRUE(Slurp(exe) == new_bytes) << "the installed file is not the offered build";
  EXPECT_TRUE(Slurp(exe + ".old") == old_bytes) << "the .old file is not the replaced build";

  const RunResult removed = Service(exe, {"uninstall"});
  EXPECT_EQ(removed.code, 0) << removed.err;
}

}  // namespace
}  // namespace vellbrim::e2e
