// Local-store stages on the volumes of the service fixture (E: NTFS, X:
// exFAT, the share \\nas\store) with VMs of the fake PowerShell's host
// model and the summaries taken by a fake manager.
#include <filesystem>
#include <mutex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/observer.h"
#include "cmd/vellbrim/backup_lock_test.h"
#include "cmd/vellbrim/service_chain.h"
#include "cmd/vellbrim/service_fixture_test.h"
#include "cmd/vellbrim/service_runctx_test.h"
#include "local/secret.h"
#include "testing/powershell_fake/fixture.h"
#include "testing/recording_observer/recorder.h"
#include "testing/support/data.h"
#include "update/marker.h"
#include "vdisk/disk.h"

namespace vellbrim::cli {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr uint64_t kMiB = 1 << 20;

// Describes a running VM with working VSS to the fake host. Each disk gets a SCSI slot whose
// location is its index in the list, so an empty list gives a VM without slots.
json VM(const std::string& id, const std::string& name, json disks) {
  json slots = json::array();
  for (size_t i = 0; i < disks.size(); ++i) {
    slots.push_back({{"type", "SCSI"}, {"number", 0}, {"location", i}});
  }
  return {{"id", id},
          {"name", name},
          {"path", "E:\\VMs\\" + name},
          {"created", "2026-01-01T00:00:00Z"},
          {"state", "Running"},
          {"vss", {{"present", true}, {"enabled", true}, {"ok", true}, {"status", json::array({"OK"})}}},
          {"disks", disks},
          {"slots", slots}};
}

// Cancels its run once the first VM is finished.
class CancelAfterFirst : public recordingobserver::Recorder {
 public:
  explicit CancelAfterFirst(CancelFunc cancel) : cancel_(std::move(cancel)) {}
  void VMFinished(const std::string& unit, vmresult::VMResult r) override {
    // The recorder notes the finished VM before the cancel, so the test can still count its lines.
    // The stage notices the cancel at its check before the next VM.
    Recorder::VMFinished(unit, std::move(r));
    cancel_(Error{});
  }

 private:
  CancelFunc cancel_;
};

// Sets up three destinations, three VMs and a fake manager for the stage tests. cfg_ is only
// filled here and not written to disk: each test saves it, changed or not, and the one about a
// missing configuration relies on it not being there.
class LocalStageTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    link_ = std::make_unique<ManagerLink>((dir_ / "manager.pem").string(), reporter_);
    cfg_.LogDir = (dir_ / "logs").string();
    cfg_.Report.URL = link_->fake->URL();
    cfg_.Report.Token = "report-token";
    // One destination for each way through storeOptions: a volume the store accepts, a volume
    // whose file system it refuses, and a share with an account.
    cfg_.Targets["store1"] = {.Type = "", .Root = "E:\\Backups", .Keep = 0, .Username = "", .Secret = ""};
    cfg_.Targets["usb"] = {.Type = "", .Root = "X:\\b", .Keep = 0, .Username = "", .Secret = ""};
    cfg_.Targets["nas"] = {.Type = "smb", .Root = kShareRoot, .Keep = 0, .Username = "svc",
                           .Secret = Protect("pw")};
    Mkdir("e/Backups");
    Mkdir("e/VMs/A");
    // VM A has a real 8 MiB disk with 1 MiB of random bytes at offset 1 MiB, so its backup has
    // data to read. B and C have no disks.
    auto disk = vdisk::CreateAttached("E:\\VMs\\A\\a.vhdx", 8 * kMiB);
    ASSERT_TRUE(disk) << disk.error().Message();
    // An Error is true when it holds a failure, so ASSERT_FALSE here means that the write
    // succeeded.
    ASSERT_FALSE(disk->disk->WriteAt(testsupport::Bytes(testsupport::RandomBytes(kMiB, 3)), kMiB));
    ASSERT_FALSE(disk->finish(true));
    ps_.SetHost({{"host", "HV01"},
                 {"next", 1},
                 {"boot", "2026-12-01T00:00:00Z"},
                 {"vmms", "2026-12-01T00:01:00Z"},
                 {"vms", json::array({VM("11111111-0000-0000-0000-00000000000a", "A",
                                         json::array({"E:\\VMs\\A\\a.vhdx"})),
                                      VM("11111111-0000-0000-0000-00000000000b", "B", json::array()),
                                      VM("11111111-0000-0000-0000-00000000000c", "C", json::array())})}});
    // Runs as the fake manager receives a request, while the stage is still waiting for its post
    // to be answered. That is the moment to see whether the lock and the marker are already gone;
    // mu_ guards the list against the test's own reads.
    link_->fake->OnRequest([this](const managerfake::Seen& seen) {
      if (seen.route != managerfake::kReports) return;
      std::lock_guard lock(mu_);
      at_post_.push_back({other_.TryLock(), fs::exists(dir_ / "backup-running.json")});
    });
  }
  void TearDown() override {
    // The manager link goes first, since it was built on the base fixture's reporter and a file in
    // its folder.
    link_.reset();
    ServiceTest::TearDown();
  }

  Error Run(const std::string& dest, std::vector<std::string> vms,
            const Context& ctx = Context::Background()) {
    live::Command c;
    c.Action = "backup";
    c.VMs = std::move(vms);
    c.Destination = dest;
    // Runs the stage as a single command, with no chain reference, against the configuration file
    // last saved.
    return runLocalBackup(ctx, cfg_path_, c, std::nullopt, log_);
  }
  std::vector<json> Posted() const {
    std::vector<json> out;
    for (const auto& seen : link_->fake->Requests(managerfake::kReports)) {
      out.push_back(json::parse(seen.body));
    }
    return out;
  }
  json LastRun() const { return json::parse(testsupport::ReadText((dir_ / "last-run.json").string())); }
  // Counts records whose message is exactly msg; the fields are not compared.
  size_t Logged(const std::string& msg) const {
    size_t n = 0;
    for (const Record& r : logs_->Records()) n += r.message == msg;
    return n;
  }

  std::unique_ptr<ManagerLink> link_;
  powershellfake::Fixture ps_;
  config::Config cfg_;
  OtherProcess other_{dir_.string()};
  std::mutex mu_;
  // At each summary post: what another process got from the lock, and
  // whether the marker file was there.
  std::vector<std::pair<std::string, bool>> at_post_;
  std::shared_ptr<CaptureHandler> logs_ = std::make_shared<CaptureHandler>();
  Logger log_{logs_};
};

// Each case fails at a different point before the first VM and must still return an error, write
// last-run.json and post the same summary. The cases go from an unknown destination through the
// store checks to the VM selection.
TEST_F(LocalStageTest, FailuresBeforeAnyVMAreReportedAfterTheStoreIsFree) {
  struct Case {
    const char* name;
    std::string dest;
    std::vector<std::string> vms;
    std::function<void(config::Config&)> change;
    std::string err;  // the start of the error
    std::optional<json> destination;
  };
  const json store1 = {{"name", "store1"}, {"type", "local"}};
  const std::vector<Case> cases = {
      {"a path", "C:\\Windows", {"A"}, nullptr,
       "this host has no destination called \"C:\\\\Windows\"", std::nullopt},
      {"a host path", "/etc", {"A"}, nullptr, "this host has no destination called \"/etc\"",
       std::nullopt},
      {"a climb", "..\\x", {"A"}, nullptr, "this host has no destination called \"..\\\\x\"",
       std::nullopt},
      {"another case", "Store1", {"A"}, nullptr, "this host has no destination called \"Store1\"",
       std::nullopt},
      {"exFAT", "usb", {"A"}, nullptr, "destination usb is on exFAT, which the store refuses",
       json{{"name", "usb"}, {"type", "local"}}},
      {"no stored password", "nas", {"A"}, [](config::Config& c) { c.Targets["nas"].Secret = ""; },
       "nas: the account svc has no stored password", json{{"name", "nas"}, {"type", "smb"}}},
      {"unreachable share", "nas", {"A"}, nullptr, "destination nas is not reachable: ",
       json{{"name", "nas"}, {"type", "smb"}}},
      {"missing VM", "store1", {"A", "Z"}, nullptr, "no VM called \"Z\" on this host", store1},
      {"empty selection", "store1", {},
       [](config::Config& c) { c.HyperV.Include = std::vector<std::string>{"nothing*"}; },
       "no VMs are selected in this host's config", store1},
  };
  // The scripted result makes the connection fail, which gives the "unreachable share" case its
  // error.
  fake_.Script("AddConnection", {53});
  size_t posts = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes its own copy, so the emptied secret or the include list does not reach the
    // next case.
    config::Config cfg = cfg_;
    if (c.change) c.change(cfg);
    SaveConfig(cfg);
    // Only the start is compared, because the text after "is not reachable: " comes from the
    // connection error.
    Error err = Run(c.dest, c.vms);
    EXPECT_TRUE(err.Message().starts_with(c.err)) << err.Message();
    const json last = LastRun();
    EXPECT_EQ(last["command"], "local-backup");
    EXPECT_EQ(last["ok"], false);
    EXPECT_EQ(last["error"], err.Message());
    // A missing key becomes nullopt, so the cases with an unknown destination check that the
    // summary names none.
    EXPECT_EQ(last.contains("destination") ? std::optional<json>(last["destination"]) : std::nullopt,
              c.destination);
    EXPECT_EQ(last.value("vm_count", 0), 0);
    // One more post per case, holding the same document as the file.
    ASSERT_EQ(Posted().size(), ++posts);
    EXPECT_EQ(Posted().back(), last);
  }
  // None of the cases got as far as creating a VM's folder in the store.
  EXPECT_FALSE(fs::exists(fx_.Host("e/Backups/vms")));
  // The share was tried once: not for an account without a password.
  EXPECT_EQ(fake_.Calls("AddConnection").size(), 1u);

  std::lock_guard lock(mu_);
  ASSERT_EQ(at_post_.size(), posts);
  for (const auto& [lock_err, marker] : at_post_) {
    // An empty string means the other process got the lock, so at every post the lock was free and
    // the marker removed.
    EXPECT_EQ(lock_err, "");
    EXPECT_FALSE(marker);
  }
}

TEST_F(LocalStageTest, SecretOfAnotherMachineKeyIsRefused) {
  // The secret is protected under one key and the service then runs with another, so it cannot be
  // opened.
  UseKey("other.key");
  cfg_.Targets["nas"].Secret = Protect("pw");
  UseKey("machine.key");
  SaveConfig(cfg_);
  Error err = Run("nas", {"A"});
  // The expected text is taken from UnprotectSecret itself, which shows that the stage passes the
  // error on unchanged.
  auto want = local::UnprotectSecret(cfg_.Targets["nas"].Secret);
  ASSERT_FALSE(want);
  EXPECT_EQ(err.Message(), want.error().Message());
  EXPECT_TRUE(fake_.Calls("AddConnection").empty());
  EXPECT_EQ(Posted().size(), 1u);
}

TEST_F(LocalStageTest, MissingConfigurationIsWrittenNotPosted) {
  // No configuration has been saved, so loading fails. The summary file is still written, but
  // without a configuration there is no manager to post to.
  Error err = Run("store1", {"A"});
  EXPECT_TRUE(err.Message().starts_with("cannot read the config: ")) << err.Message();
  EXPECT_EQ(LastRun()["error"], err.Message());
  EXPECT_FALSE(LastRun().contains("destination"));
  EXPECT_TRUE(Posted().empty());
}

TEST_F(LocalStageTest, CancelAfterTheFirstVMStopsTheStage) {
  SaveConfig(cfg_);
  auto [parent, cancel] = WithCancel(Context::Background());
  auto obs = std::make_shared<CancelAfterFirst>(cancel);
  Error err = Run("store1", {"A", "B", "C"}, agent::WithObserver(parent, obs));
  // The returned error is the plain count. The summary checked below puts the reason for the stop
  // in front of it.
  EXPECT_EQ(err.Message(), "1 of 3 VM backups failed");
  EXPECT_EQ(Logged("local backup finished"), 1u) << logs_->Text();
  EXPECT_EQ(Logged("run cancelled before this VM"), 1u);
  // B was counted as failed without being started.
  EXPECT_EQ(obs->Lines("VMStarted").size(), 1u);
  EXPECT_EQ(obs->Lines("RunStarted").size(), 1u);
  ASSERT_EQ(obs->Lines("RunFinished").size(), 1u);

  const json last = LastRun();
  EXPECT_EQ(last["error"],
            "stopped because the service is shutting down; the run stopped at: 1 of 3 VM backups failed");
  EXPECT_EQ(last["destination"], (json{{"name", "store1"}, {"type", "local"}}));
  // Only A has a run entry, so the count is 1 although three VMs were selected.
  EXPECT_EQ(last["vm_count"], 1);
  const std::string vm_dir = fx_.Host("e/Backups/vms");
  ASSERT_TRUE(fs::is_directory(vm_dir));
  // A's backup finished before the cancel and left a store with its list of points; B and C left
  // no folder.
  int stores = 0;
  for (const auto& e : fs::directory_iterator(vm_dir)) {
    ++stores;
    EXPECT_TRUE(fs::exists(e.path() / "points.json"));
  }
  EXPECT_EQ(stores, 1);
}

}  // namespace
}  // namespace vellbrim::cli
