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
const json::json_pointer kUpdateVersion("/state/update/version");
const json::json_pointer kUpdateError("/state/update/error");
constexpr char kTooLarge[] =
    "the build is larger, as a sanitizer build is, than a release may be";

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

// Whether a release of the build at path may be offered; a sanitizer
// build is larger than a release may be.
bool Offerable(const std::string& path) {
  return static_cast<int64_t>(fs::file_size(path)) <= update::MaxSize;
}

// The offer of version: bytes signed with the key the test builds carry,
// published on the manager at path.
json PublishRelease(managerfake::Fake& manager, const std::string& version,
                    const std::string& bytes, const std::string& path) {
  TempDir keys;
  const managerfake::SigningKey key{.pem = VB_E2E_RELEASE_KEY, .public_b64 = ""};
  const managerfake::SignedRelease sig = managerfake::SignRelease(keys, key, "release", bytes);
  manager.AddRelease(path, bytes);
  return {{"version", version},
          {"sha256", sig.sha256},
          {"size", bytes.size()},
          {"signature", sig.signature},
          {"url", path}};
}

// Requests for the release at path.
size_t Downloads(const managerfake::Fake& manager, const std::string& path) {
  size_t n = 0;
  for (const managerfake::Seen& s : manager.Requests(managerfake::kReleases)) n += s.target == path;
  return n;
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
  // Whether an event says text, or with prefix begins with it.
  bool EventLogged(const std::string& text, bool prefix = false) const {
    std::ifstream in(home_ / "eventlog/Application.jsonl");
    for (std::string line; std::getline(in, line);) {
      json ev = json::parse(line, nullptr, false);
      if (!ev.is_object() || !ev["strings"].is_array()) continue;
      for (const json& s : ev["strings"]) {
        if (!s.is_string()) continue;
        const std::string said = s.get<std::string>();
        if (prefix ? said.starts_with(text) : said == text) return true;
      }
    }
    return false;
  }

  // The 0.2.0-dev build copied to Program Files; its path.
  std::string InstallOld() const {
    const std::string folder = home_ / "Program Files/vellbrim";
    fs::create_directories(folder);
    const std::string exe = folder + "/vellbrim";
    fs::copy_file(VB_VELLBRIM_OLD_EXE, exe);
    return exe;
  }
  static bool UpdatedToTheGoodBuild(const managerfake::Fake& manager) {
    return Posted(manager, [](const json& p) {
      return p.value("agent_version", "") == "0.2.1-e2e" && p.value(kUpdateStatus, "") == "ok";
    });
  }

  // A bad release is offered and fails the way check sees it; it is tried
  // once and then blocked, and the good build offered next is taken.
  void BadReleaseThenGood(const std::string& version, const std::string& bytes,
                          const std::function<bool(const managerfake::Fake&)>& failed) {
    const std::string exe = InstallOld();
    std::unique_ptr<managerfake::Fake> manager = StartManager();
    ASSERT_TRUE(manager);
    const std::string path = "/releases/vellbrim-" + version;
    manager->OfferUpdate(PublishRelease(*manager, version, bytes, path).dump());
    Configure(manager->URL());
    const RunResult install = Service(exe, {"install", "-start", "-config", config_});
    ASSERT_EQ(install.code, 0) << install.err;
    ASSERT_TRUE(WaitUntil(std::chrono::seconds(180), [&] { return failed(*manager); }))
        << Slurp(home_ / "vellbrim/logs/service.log");
    // Still offered on every reply, the version is not taken again.
    const size_t posts = manager->LivePosts().size();
    ASSERT_TRUE(WaitUntil(std::chrono::seconds(60),
                          [&] { return manager->LivePosts().size() >= posts + 10; }));
    EXPECT_EQ(Downloads(*manager, path), 1u);
    const json state = json::parse(Slurp(home_ / "vellbrim/service-state.json"), nullptr, false);
    EXPECT_EQ(state.value("update_failed_version", ""), version) << state.dump();

    manager->OfferUpdate(
        PublishRelease(*manager, "0.2.1-e2e", Slurp(VB_VELLBRIM_NEW_EXE), kReleasePath).dump());
    EXPECT_TRUE(WaitUntil(std::chrono::seconds(180), [&] { return UpdatedToTheGoodBuild(*manager); }))
        << Slurp(home_ / "vellbrim/logs/service.log");
    EXPECT_EQ(Downloads(*manager, path), 1u);
    EXPECT_EQ(Service(exe, {"uninstall"}).code, 0);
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
  if (!Offerable(VB_VELLBRIM_NEW_EXE)) GTEST_SKIP() << kTooLarge;
  const std::string exe = InstallOld();
  const std::string old_bytes = Slurp(VB_VELLBRIM_OLD_EXE);
  const std::string new_bytes = Slurp(VB_VELLBRIM_NEW_EXE);

  std::unique_ptr<managerfake::Fake> manager = StartManager();
  ASSERT_TRUE(manager);
  manager->OfferUpdate(PublishRelease(*manager, "0.2.1-e2e", new_bytes, kReleasePath).dump());
  Configure(manager->URL());

  const RunResult install = Service(exe, {"install", "-start", "-config", config_});
  ASSERT_EQ(install.code, 0) << install.err;
  EXPECT_TRUE(WaitUntil(std::chrono::seconds(180), [&] { return UpdatedToTheGoodBuild(*manager); }))
      << "no live post from the updated service reports the update";
  EXPECT_TRUE(EventLogged("Updating vellbrim 0.2.0-dev -> 0.2.1-e2e"));
  EXPECT_TRUE(EventLogged("vellbrim updated 0.2.0-dev -> 0.2.1-e2e"));
  EXPECT_TRUE(Slurp(exe) == new_bytes) << "the installed file is not the offered build";
  EXPECT_TRUE(Slurp(exe + ".old") == old_bytes) << "the .old file is not the replaced build";

  const RunResult removed = Service(exe, {"uninstall"});
  EXPECT_EQ(removed.code, 0) << removed.err;
}

// A release whose service exits as it starts: the helper rolls back, and
// the restored service blocks the version rather than take it again.
TEST_F(ServiceRoadTest, ABadReleaseThatDiesAfterStartIsBlocked) {
  if (!Offerable(VB_VELLBRIM_DIES_EXE) || !Offerable(VB_VELLBRIM_NEW_EXE)) GTEST_SKIP() << kTooLarge;
  BadReleaseThenGood("0.2.2-dies", Slurp(VB_VELLBRIM_DIES_EXE), [&](const managerfake::Fake& m) {
    return Posted(m, [](const json& p) {
      return p.value("agent_version", "") == "0.2.0-dev" && p.value(kUpdateStatus, "") == "rolled_back" &&
             p.value(kUpdateVersion, "") == "0.2.2-dies";
    }) && EventLogged("vellbrim update to 0.2.2-dies rolled back: new version did not stay running: ",
                      true);
  });
}

// A release that reports its version but whose helper exits at once: the
// service that started it reports the update failed and takes offers again.
TEST_F(ServiceRoadTest, ABadReleaseWhoseHelperExitsEarlyIsBlocked) {
  if (!Offerable(VB_VELLBRIM_NEW_EXE)) GTEST_SKIP() << kTooLarge;
  const std::string script =
      "#!/bin/sh\nif [ \"$1\" = version ]; then echo 0.2.2-early; exit 0; fi\nexit 3\n";
  const std::string why = "the upgrade helper ended (exit code 3) without leaving a result";
  BadReleaseThenGood("0.2.2-early", script, [&](const managerfake::Fake& m) {
    return Posted(m, [&](const json& p) {
      return p.value(kUpdateStatus, "") == "failed" && p.value(kUpdateVersion, "") == "0.2.2-early" &&
             p.value(kUpdateError, "") == why;
    }) && EventLogged("Update to vellbrim 0.2.2-early failed: " + why);
  });
}

}  // namespace
}  // namespace vellbrim::e2e
