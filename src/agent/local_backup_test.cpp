// A VM of the fake host model backed up into a local store on a mapped
// volume: generations, change sets, audits, the checkpoint's removal and
// the failures that must leave the store as it was.
#include "agent/local_backup.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "agent/owned_checkpoints.h"
#include "agent/web01_host_test.h"
#include "checkpoint/registry.h"
#include "core/context.h"
#include "core/gotext.h"
#include "hyperv/checkpoints.h"
#include "hyperv/removal.h"
#include "local/vm.h"
#include "local/volume_target.h"
#include "platform/volumes.h"
#include "testing/powershell_fake/fixture.h"
#include "testing/recording_observer/recorder.h"
#include "testing/support/data.h"
#include "testing/support/env.h"
#include "testing/support/temp_dir.h"
#include "vdisk/disk.h"

namespace vellbrim::agent {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;


// Every test gets one VM with two disks on a mapped D: and an empty store on a mapped E:, both
// backed by temporary folders. Tests change host, cfg or opts and then call Run, as often as they
// need to build up generations.
class LocalBackup : public ::testing::Test {
 public:
  // Map reads disks_ and store_, so those two members have to stay declared before volumes_.
  LocalBackup() : volumes_(Map()) {
    std::ofstream(dir_.path() + "/volumes.json")
        << json::array({{{"volume", "D:"}, {"path", disks_.path()}},
                        {{"volume", "E:"}, {"path", store_.path()}}})
               .dump();
    env_.Set(platform::kVolumesSetting, dir_.path() + "/volumes.json");
    // This is a global, so the destructor puts it back to two seconds for the tests that follow.
    hyperv::removalPause = std::chrono::milliseconds(1);
    cfg.DataDir = data_.path();
    // 0.001 minutes is 60 ms, which keeps the wait for a merge short.
    cfg.HyperV.MergeWaitMinutes = 0.001;
    cfg.HyperV.CheckpointRemoval = "destroy";
    opts.Root = "E:\\store";
    fs::create_directories(store_.path() + "/store");
    MakeDisk(kDiskA, 10 * kMiB);
    MakeDisk(kDiskB, 12 * kMiB);
    // The model is kept in host, so a test can edit it and send it again with SetHost.
    host = Web01Host(kVM, kDiskA, kDiskB);
    fake.SetHost(host);
  }
  ~LocalBackup() override { hyperv::removalPause = std::chrono::seconds(2); }

  platform::VolumeMap Map() {
    platform::VolumeMap m;
    EXPECT_FALSE(m.Put({"D:", disks_.path(), "NTFS", 1}));
    EXPECT_FALSE(m.Put({"E:", store_.path(), "NTFS", 1}));
    return m;
  }
  void MakeDisk(const std::string& path, uint64_t size) {
    fs::create_directories(disks_.path() + "/VMs/web01");
    auto c = vdisk::CreateAttached(path, size);
    ASSERT_TRUE(c) << c.error().Message();
    // The random data covers all but the first 4 MiB, which is 6 MiB on the first disk and 8 MiB
    // on the second.
    std::string data = testsupport::RandomBytes(size - 4 * kMiB, 7);
    ASSERT_FALSE(c->disk->WriteAt(testsupport::Bytes(data), 4 * kMiB));  // block 0 stays zero
    ASSERT_FALSE(c->finish(true));
  }
  LocalVMRun Run(const Context& ctx = Context::Background()) {
    // BackupVMLocal finds its observer through the context, so the recorder has to be attached
    // here. rec is read on each call, which lets a test swap it between runs.
    return BackupVMLocal(WithObserver(ctx, rec), cfg, vm, opts, log);
  }
  // Searches the records of every run the test has made so far, so a check that something was not
  // logged has to come before the run that logs it.
  bool Logged(std::string_view msg) {
    for (const auto& r : logs->Records()) {
      if (r.message == msg) return true;
    }
    return false;
  }
  json StoreJSON(const std::string& rel) {
    // Parsing with exceptions off gives a discarded value for a missing or broken file instead of
    // throwing.
    std::ifstream f(store_.path() + "/store/" + rel);
    return json::parse(f, nullptr, false);
  }

  testsupport::TempDir disks_, store_, dir_, data_;
  testsupport::EnvOverride env_;
  platform::ScopedVolumeMap volumes_;
  powershellfake::Fixture fake;
  json host;
  config::Config cfg;
  LocalOptions opts;
  std::shared_ptr<recordingobserver::Recorder> rec = std::make_shared<recordingobserver::Recorder>();
  std::shared_ptr<CaptureHandler> logs = std::make_shared<CaptureHandler>(Level::kDebug);
  Logger log{logs};
  hyperv::VMSummary vm{.Name = "web01", .ID = kVM, .State = "Running", .Generation = 2,
                       .Version = "10.0"};
};

TEST_F(LocalBackup, FullThenChangeSet) {
  LocalVMRun r1 = Run();
  ASSERT_FALSE(r1.Err) << r1.Err.Message();
  EXPECT_EQ(r1.Res.Consistency, "application");
  ASSERT_EQ(r1.Res.Disks.size(), 2u);
  for (const auto& d : r1.Res.Disks) {
    EXPECT_EQ(d.Generation, 1u);
    EXPECT_EQ(d.ReadMode, "full");
  }
  // 10 MiB in chunks of 4 MiB rounds up to 3 chunks, the same number as for the 12 MiB disk.
  EXPECT_EQ(r1.Res.Disks[0].TotalChunks, 3u);
  // Block 0 was never written, so exactly one block is either zeroed or skipped.
  EXPECT_EQ(r1.Res.Disks[0].BlocksZeroed + r1.Res.Disks[0].BlocksSkipped, 1);
  EXPECT_TRUE(Logged("no baseline in the local store, reading every block"));
  const std::string vm_dir = "vms/" + storeName(kVM);
  EXPECT_EQ(StoreJSON(vm_dir + "/vm.json")["format"], 1);
  EXPECT_TRUE(fs::is_directory(store_.path() + "/store/" + vm_dir + "/SCSI-0-0"));
  EXPECT_TRUE(fs::is_directory(store_.path() + "/store/" + vm_dir + "/SCSI-0-1"));
  // Two disks were written, but the run records one point for the whole VM.
  EXPECT_EQ(StoreJSON(vm_dir + "/points.json")["generations"].size(), 1u)
      << StoreJSON(vm_dir + "/points.json").dump();
  // The 10 MiB disk ends its progress at 12 MiB of 12 MiB.
  auto progress = rec->Lines("DiskProgress");
  ASSERT_FALSE(progress.empty());
  bool ended = false;
  for (const auto& l : progress) {
    // Progress counts whole blocks, and a single matching line for the first disk is enough.
    json j = json::parse(l);
    if (j["archive"] == r1.Res.Disks[0].Archive && j["done"] == 12 * kMiB && j["total"] == 12 * kMiB)
      ended = true;
  }
  EXPECT_TRUE(ended);
  // The phase is announced once per VM, not once per disk.
  EXPECT_EQ(rec->Lines("Phase").size(), 1u);
  EXPECT_FALSE(fs::exists(data_.path() + "/backup-running.json"));

  // Touches the three blocks of the first disk only. The second run therefore writes 3 blocks
  // there, and the second disk has an empty change set and reuses its 3 chunks.
  WriteDiskBlocks(kDiskA, {0, 1, 2});
  LocalVMRun r2 = Run();
  ASSERT_FALSE(r2.Err) << r2.Err.Message();
  ASSERT_EQ(r2.Res.Disks.size(), 2u);
  EXPECT_EQ(r2.Res.Disks[0].Generation, 2u);
  EXPECT_EQ(r2.Res.Disks[0].ReadMode, "rct");
  EXPECT_EQ(r2.Res.Disks[0].BlocksWritten, 3);
  EXPECT_EQ(r2.Res.Disks[1].ReadMode, "rct");
  EXPECT_EQ(r2.Res.Disks[1].BytesRead, 0);  // an empty change set reads nothing
  EXPECT_EQ(r2.Res.Disks[1].ReusedChunks, 3u);
  EXPECT_TRUE(r2.Res.Warnings.empty()) << r2.Res.Warnings[0];

  // An empty array means that the checkpoint's entry was taken out of the registry again.
  std::ifstream reg(checkpointsPath(&cfg));
  EXPECT_EQ(json::parse(reg), json::array());
}

TEST_F(LocalBackup, ForeignCheckpointRefused) {
  // The checkpoint is in the host model but has no entry in this agent's registry, so it cannot be
  // taken over. 26 * 60 + 30 minutes is the 26.5 h of the message.
  host["vms"][0]["snapshots"] = json::array(
      {{{"guid", "11111111-2222-3333-4444-555555555555"}, {"kind", "recovery"},
        {"name", "other"},
        {"created", FormatRFC3339(Clock::now() - std::chrono::minutes(26 * 60 + 30), true)}}});
  fake.SetHost(host);
  LocalVMRun r = Run();
  EXPECT_EQ(r.Err.Message(),
            "this VM already has 1 recovery checkpoint(s), oldest 26.5 h, that this agent did not "
            "create or could not take over: refusing to take another");
  EXPECT_TRUE(r.Res.Disks.empty());
  // The refusal returns early, yet the observer still hears the end, because that is reported by
  // the closing steps.
  EXPECT_EQ(rec->Lines("VMFinished").size(), 1u);
}

TEST_F(LocalBackup, CancelCommitsNothingAndTheNextRunWritesTheSameGeneration) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  opts.Keep = -1;
  // Cancel once the first block of the first disk is done.
  struct Canceller : recordingobserver::Recorder {
    std::function<void()> f;
    // Replaces the recorder's own method, so progress is not recorded here. The cancel fires on
    // the first call, while the first disk is still being written.
    void DiskProgress(const std::string&, const std::string&, uint64_t, uint64_t, uint64_t) override {
      if (f) f();
    }
  };
  auto c = std::make_shared<Canceller>();
  c->f = [cancel] { cancel(Error{}); };
  LocalVMRun r = BackupVMLocal(WithObserver(ctx, c), cfg, vm, opts, log);
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(r.Res.Disks.empty());
  // Either there is no points.json or it has no entry with a "gen"; both mean that no point was
  // recorded.
  EXPECT_FALSE(fs::exists(store_.path() + "/store/vms/" + storeName(kVM) + "/points.json") &&
               StoreJSON("vms/" + storeName(kVM) + "/points.json").dump().find("\"gen\"") !=
                   std::string::npos);
  std::ifstream reg(checkpointsPath(&cfg));
  EXPECT_EQ(json::parse(reg), json::array());  // removed under its own context

  LocalVMRun again = Run();
  ASSERT_FALSE(again.Err) << again.Err.Message();
  // The cancelled attempt has not used up a number, so the next run starts at generation 1.
  EXPECT_EQ(again.Res.Disks[0].Generation, 1u);
}

TEST_F(LocalBackup, CompareAndStoppedVM) {
  host["vms"][0]["state"] = "Off";
  fake.SetHost(host);
  // Both the host model and the summary passed to the backup have to say that the VM is off. The
  // run is then crash-consistent by plan, without a warning.
  vm.State = "Off";
  LocalVMRun r1 = Run();
  ASSERT_FALSE(r1.Err) << r1.Err.Message();
  EXPECT_EQ(r1.Res.Consistency, "crash");
  EXPECT_TRUE(r1.Res.Warnings.empty()) << r1.Res.Warnings[0];

  // The option alone makes every run an audit. It is set for the second run, when a baseline
  // exists that could be compared.
  opts.Compare = true;
  LocalVMRun r2 = Run();
  ASSERT_FALSE(r2.Err) << r2.Err.Message();
  for (const auto& d : r2.Res.Disks) EXPECT_EQ(d.ReadMode, "compare");
  EXPECT_TRUE(Logged("audit: ignoring the change set and reading every block"));
  EXPECT_TRUE(r2.Res.Warnings.empty()) << r2.Res.Warnings[0];  // the schedule, not provenance
}

TEST_F(LocalBackup, HostFaults) {
  struct Case {
    const char* name;
    json faults;
    json rules;
    std::string err;      // the VM's error ends so; empty: none
    std::string warning;  // a warning starting so; empty: none
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"listing fails", json::object(),
       json::array({{{"op", "ListRecoveryCheckpoints"}, {"times", 1}, {"throw", "WMI is down"}}}),
       "", "",
       "could not list existing recovery checkpoints"},
      {"removal fails",
       {{"DeleteViaWMI", {{"throw", "busy"}}}, {"DeleteViaCmdlet", {{"throw", "busy"}}}},
       json::array(), "busy", "left on a delta: ",
       "FAILED to remove recovery checkpoint; the VM is running on a delta until it is"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case edits its own copy, so the faults of one do not reach the next. The store and the
    // log are shared, and the second case runs on the generations left by the first.
    json h = host;
    h["vms"][0]["faults"] = c.faults;
    fake.SetHost(h);
    fake.SetRules(c.rules);
    LocalVMRun r = Run();
    if (c.err.empty()) {
      EXPECT_FALSE(r.Err) << r.Err.Message();
    } else {
      // A checkpoint that cannot be removed becomes the VM's error, although both disks are in the
      // store.
      EXPECT_TRUE(r.Err.Message().find(c.err) != std::string::npos) << r.Err.Message();
      EXPECT_EQ(r.Res.Disks.size(), 2u);  // the disks were written before the removal
    }
    // Starts as true when no warning is expected, so only cases that name one depend on the loop.
    bool warned = c.warning.empty();
    for (const auto& w : r.Res.Warnings) warned |= w.starts_with(c.warning);
    EXPECT_TRUE(warned);
    EXPECT_TRUE(Logged(c.logged));
  }
}

// One run after a first full one, with the host or the store changed in
// between.
class LocalBaseline;
struct BaselineCase {
  const char* name;
  // Runs after the first full backup and before the run that is judged.
  std::function<void(LocalBaseline&)> change;
  std::string err;       // the run's error contains it; empty: none
  std::string mode;      // the first disk's read mode
  size_t warnings;
  const char* logged;    // a record with this message and level
  Level level;
  // Further checks on the judged run; null when the case has none.
  std::function<void(LocalBaseline&, const LocalVMRun&)> check;
};

// Lets GoogleTest print the case by its name rather than as raw bytes.
void PrintTo(const BaselineCase& c, std::ostream* os) { *os << c.name; }

class LocalBaseline : public LocalBackup, public ::testing::WithParamInterface<BaselineCase> {
 public:
  std::string baseline;  // a stored RCT id a case keeps
  // Gives the level of the first record with this message, counted from the first run. A message
  // that was never logged fails the test and the returned level has no meaning.
  Level LevelOf(std::string_view msg) {
    for (const auto& r : logs->Records()) {
      if (r.message == msg) return r.level;
    }
    ADD_FAILURE() << "not logged: " << msg;
    return Level::kDebug;
  }
  json DiskMeta(const std::string& folder) {
    return StoreJSON("vms/" + storeName(kVM) + "/" + folder + "/store.json");
  }
};

// The GetVM answer with the disks at paths, in slots SCSI 0:0 onwards.
json vmWithDisks(const std::vector<std::string>& paths) {
  // The position in the list is the slot, so the third path sits at SCSI 0:2.
  json disks = json::array();
  for (size_t i = 0; i < paths.size(); i++) {
    disks.push_back({{"ControllerType", "SCSI"}, {"ControllerNumber", 0},
                     {"ControllerLocation", i}, {"Path", paths[i]}});
  }
  return {{"Name", "web01"}, {"Id", kVM},         {"State", "Running"},
          {"Generation", 2}, {"Version", "10.0"}, {"Path", "D:\\VMs\\web01"},
          {"Disks", disks}};
}

const BaselineCase kBaselineCases[] = {
    {"LeftoverOfAFormerProcess",
     [](LocalBaseline& t) {
       // Replaces a global function with one that knows no start time. The test body saves the
       // original beforehand and puts it back after the run.
       processStartTime = [] { return std::optional<Clock::time_point>(); };
       auto cp = hyperv::CreateRecoveryCheckpoint(Context::Background(), kVM,
                                                  hyperv::AppConsistent, "copy");
       ASSERT_TRUE(cp) << cp.error().Message();
       // A checkpoint on the host and a matching registry entry together look like what an earlier
       // process would leave behind. The run has to remove both.
       checkpoint::Owner former{.VMID = kVM, .VM = "web01", .InstanceID = cp->InstanceID,
                                .WMIPath = cp->WMIPath,
                                .Created = Now() - std::chrono::hours(2), .PID = 1};
       ASSERT_FALSE(checkpoint::Record(checkpointsPath(&t.cfg), former));
     },
     "", "rct", 0, "removing a recovery checkpoint left by an earlier run of this agent",
     Level::kWarn,
     [](LocalBaseline& t, const LocalVMRun&) {
       EXPECT_EQ(t.fake.Host()["vms"][0].value("snapshots", json::array()), json::array());
       std::ifstream reg(checkpointsPath(&t.cfg));
       EXPECT_EQ(json::parse(reg), json::array());
     }},
    {"DiskNotCoveredButCaseDifferenceIs",
     [](LocalBaseline& t) {
       // The answer adds c.vhdx, which the checkpoint does not include, and spells the first drive
       // letter in lower case. The first two disks have to pass and the third has to stop the run.
       t.fake.SetRules(json::array(
           {{{"op", "GetVM"},
             {"json", vmWithDisks({"d:\\VMs\\web01\\a.vhdx", kDiskB, "D:\\VMs\\web01\\c.vhdx"})}}}));
     },
     "disk SCSI:0:2 (D:\\VMs\\web01\\c.vhdx) is not covered by the checkpoint", "rct", 0,
     "checkpoint created", Level::kInfo,
     [](LocalBaseline&, const LocalVMRun& r) { EXPECT_EQ(r.Res.Disks.size(), 2u); }},
    {"MovedDiskKey",
     [](LocalBaseline& t) {
       const std::string path = t.store_.path() + "/store/vms/" + storeName(kVM) + "/SCSI-0-0/store.json";
       json meta = json::parse(std::ifstream(path));
       // The folder is still that of slot 0:0, but the key stored inside now names another slot.
       // The baseline no longer fits the disk, so the run reads everything.
       meta["disk_key"] = "SCSI:0:7";
       std::ofstream(path) << meta.dump();
     },
     "", "full", 0,
     "stored change-tracking baseline belongs to a different disk location; reading every block",
     Level::kWarn, nullptr},
    {"CompareEveryThirdRun",
     [](LocalBaseline& t) {
       // With the two extra runs, the judged run is the third after the full one, and that is the
       // one read as an audit.
       t.cfg.HyperV.RCTCompareEvery = 3;
       ASSERT_FALSE(t.Run().Err);
       ASSERT_FALSE(t.Run().Err);
     },
     "", "compare", 0, "audit run: reading every block to check the change set", Level::kInfo,
     nullptr},
    {"HostRebootWithTwoDisks",
     [](LocalBaseline& t) {
       // Another boot time makes both disks audit their change sets, yet the reason is raised once
       // for the VM, hence one warning for two disks.
       t.host["boot"] = "2026-12-02T00:00:00Z";
       t.fake.SetHost(t.host);
     },
     "", "compare", 1, "audit run: reading every block to check the change set", Level::kWarn,
     [](LocalBaseline&, const LocalVMRun& r) {
       ASSERT_EQ(r.Res.Disks.size(), 2u);
       EXPECT_EQ(r.Res.Disks[1].ReadMode, "compare");
     }},
    {"ChangeTrackingDisabledKeepsTheBaseline",
     [](LocalBaseline& t) {
       // Hyper-V keeps tracking off through a checkpoint; the stand-in's
       // checkpoint turns it on, so it goes off once the checkpoint exists.
       struct TrackingOff : recordingobserver::Recorder {
         std::string sidecar;
         void Phase(const std::string& unit, const std::string& phase) override {
           // The base method runs first, so the phase is still recorded.
           Recorder::Phase(unit, phase);
           // The backup announces "disk" right after the checkpoint is made and before a disk is
           // read, which is the moment to switch the tracking off.
           if (phase != "disk") return;
           json state = json::parse(std::ifstream(sidecar));
           state["enabled"] = false;
           std::ofstream(sidecar) << state.dump();
         }
       };
       auto off = std::make_shared<TrackingOff>();
       off->sidecar = t.disks_.path() + "/VMs/web01/a.vhdx.vbstate";
       t.rec = off;
       // Read before the judged run, so the check can tell whether that run replaced the stored
       // id.
       t.baseline = t.DiskMeta("SCSI-0-0")["rct_id"];
     },
     "", "full", 0, "change tracking unavailable, reading every block", Level::kWarn,
     [](LocalBaseline& t, const LocalVMRun& r) {
       // The full read still makes generation 2, while the stored id stays as it was.
       EXPECT_EQ(r.Res.Disks[0].Generation, 2u);
       EXPECT_FALSE(t.baseline.empty());
       EXPECT_EQ(t.DiskMeta("SCSI-0-0")["rct_id"], t.baseline);
     }},
};

TEST_P(LocalBaseline, AfterAFirstRun) {
  const BaselineCase& c = GetParam();
  auto saved_start = processStartTime;
  LocalVMRun first = Run();
  ASSERT_FALSE(first.Err) << first.Err.Message();
  c.change(*this);
  LocalVMRun r = Run();
  // Put back before the first assertion on the judged run, since a failing ASSERT would leave the
  // test at once.
  processStartTime = saved_start;
  if (c.err.empty()) {
    EXPECT_FALSE(r.Err) << r.Err.Message();
  } else {
    EXPECT_NE(r.Err.Message().find(c.err), std::string::npos) << r.Err.Message();
  }
  // This holds for the failing case too: its first two disks were stored before the third was
  // refused, so index 0 exists.
  ASSERT_FALSE(r.Res.Disks.empty());
  EXPECT_EQ(r.Res.Disks[0].ReadMode, c.mode);
  EXPECT_EQ(r.Res.Warnings.size(), c.warnings) << (r.Res.Warnings.empty() ? "" : r.Res.Warnings[0]);
  EXPECT_EQ(LevelOf(c.logged), c.level);
  if (c.check) c.check(*this, r);
}

// The case names become parts of test names, so they have to be unique and free of blanks and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, LocalBaseline, ::testing::ValuesIn(kBaselineCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Forwards to a volume target, except that points.json cannot be replaced.
class noPoints final : public local::Target {
 public:
  explicit noPoints(std::shared_ptr<local::Target> t) : t_(std::move(t)) {}
  Result<std::unique_ptr<local::File>> Create(std::string_view n) override { return t_->Create(n); }
  bool Exists(std::string_view n) override { return t_->Exists(n); }
  Result<std::vector<std::string>> List(std::string_view n) override { return t_->List(n); }
  Error MkdirAll(std::string_view n) override { return t_->MkdirAll(n); }
  Result<std::unique_ptr<local::File>> Open(std::string_view n) override { return t_->Open(n); }
  Error Remove(std::string_view n) override { return t_->Remove(n); }
  Error Rename(std::string_view o, std::string_view n) override {
    // Everything but this one rename is passed on, so the disks are written normally and just the
    // recording of the point fails.
    if (n.ends_with("points.json")) return Error::New("access denied");
    return t_->Rename(o, n);
  }

 private:
  std::shared_ptr<local::Target> t_;
};

TEST_F(LocalBackup, OptionsAndStoreFailures) {
  // Every disk excluded: a checkpoint, no generation, no point, no error.
  cfg.HyperV.ExcludeDisks = {"web01/a.vhdx", "web01/b.vhdx"};
  LocalVMRun none = Run();
  EXPECT_FALSE(none.Err) << none.Err.Message();
  EXPECT_EQ(none.Res.Consistency, "application");
  EXPECT_TRUE(none.Res.Disks.empty());
  // Accepts a missing points.json as well as one with an empty list of generations.
  EXPECT_FALSE(fs::exists(store_.path() + "/store/vms/" + storeName(kVM) + "/points.json") &&
               !StoreJSON("vms/" + storeName(kVM) + "/points.json")["generations"].empty());
  cfg.HyperV.ExcludeDisks.clear();

  // A points.json that cannot be written: the generations stand, one
  // warning; the opener's release runs once.
  int released = 0;
  opts.OpenTarget = [&] {
    auto v = local::OpenVolumeTarget(opts.Root);
    EXPECT_TRUE(v);
    // The release counts its calls, which shows that the closing steps run it exactly once.
    return OpenedTarget{std::make_shared<noPoints>(*v), [&] { released++; }, {}};
  };
  LocalVMRun r = Run();
  EXPECT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(released, 1);
  ASSERT_EQ(r.Res.Disks.size(), 2u);
  ASSERT_EQ(r.Res.Warnings.size(), 1u);
  EXPECT_TRUE(r.Res.Warnings[0].starts_with("could not record the point in points.json: "))
      << r.Res.Warnings[0];
  EXPECT_TRUE(Logged("local target"));

  // Keep 0 removes every rollback file after the commit; a negative Keep
  // none.
  opts.OpenTarget = nullptr;
  opts.Keep = -1;
  LocalVMRun kept = Run();
  ASSERT_FALSE(kept.Err) << kept.Err.Message();
  // Has to be checked before the run with Keep at 0, because the log is searched across all runs.
  EXPECT_FALSE(Logged("pruned old generations"));
  opts.Keep = 0;
  LocalVMRun pruned = Run();
  ASSERT_FALSE(pruned.Err) << pruned.Err.Message();
  // The run with the failing points.json made generation 1 and the one with a negative Keep
  // generation 2, so this is the third.
  EXPECT_EQ(pruned.Res.Disks[0].Generation, 3u);
  EXPECT_TRUE(Logged("pruned old generations"));

  // A damaged vm.json ends the VM with the store's error, nothing written.
  std::ofstream(store_.path() + "/store/vms/" + storeName(kVM) + "/vm.json") << "{";
  LocalVMRun bad = Run();
  EXPECT_TRUE(bad.Err);
  EXPECT_TRUE(bad.Res.Disks.empty());
}

TEST(StoreName, Rules) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SCSI:0:1", "SCSI-0-1"}, {"a\\b/c*?\"<>|", "a-b-c------"}, {"  ", "unknown"},
      {"", "unknown"},          {".", "-"},                     {"..", "--"},
      {" x.y ", "x.y"},         {"...a", "...a"}};
  // Among the cases, a name of dots alone turns into dashes, while "...a" is kept because it has
  // another character.
  for (const auto& [in, want] : cases) EXPECT_EQ(storeName(in), want) << in;
}

TEST(StoreName, RandomIdFallsBackToTheTime) {
  // 8 random bytes written as hex give 16 digits.
  EXPECT_EQ(randomStoreID().size(), 16u);
  auto saved = randomBytes;
  randomBytes = [](unsigned char*, int) { return false; };
  // The clock is set to this many nanoseconds after the epoch, so the fallback id can be compared
  // exactly.
  ScopedClock clock([] { return Clock::time_point(std::chrono::nanoseconds(1234567890123)); });
  EXPECT_EQ(randomStoreID(), "store-1234567890123");
  // The random source is a global, so it has to be restored for the tests that follow.
  randomBytes = saved;
}

}  // namespace
}  // namespace vellbrim::agent
