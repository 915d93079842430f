// A VM of the fake host model backed up to the fake PBS server in process:
// the snapshot's archives and blobs, change sets across runs, consistency,
// session restarts, and the checkpoint's removal on every way out.
#include "agent/vm_backup.h"

#include <array>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "agent/owned_checkpoints.h"
#include "agent/state.h"
#include "agent/web01_host_test.h"
#include "core/context.h"
#include "core/gotext.h"
#include "hyperv/removal.h"
#include "pbs/blob.h"
#include "pbs/retry.h"
#include "platform/volumes.h"
#include "testing/pbs_fake/fake.h"
#include "testing/pbs_fake/verify.h"
#include "testing/powershell_fake/fixture.h"
#include "testing/recording_observer/recorder.h"
#include "testing/support/data.h"
#include "testing/support/env.h"
#include "testing/support/fake_pbs.h"
#include "testing/support/temp_dir.h"
#include "vdisk/disk.h"

namespace vellbrim::agent {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;


// Sets up a fresh host for each test: two disks and a .vmcx in a temporary directory mapped as D:,
// a fake PBS server and a fake PowerShell host. A test changes cfg, vm or the host's JSON and then
// calls Run. What a run leaves on the server carries over to the next run of the same test, which
// is how change sets are tested.
class VMBackup : public ::testing::Test {
 protected:
  VMBackup() : volumes_(Map()), pbs_(testsupport::StartFake()) {
    // The temporary stream is destroyed at the end of the statement, so the file is written out
    // and closed before the setting names it.
    std::ofstream(dir_.path() + "/volumes.json")
        << json::array({{{"volume", "D:"}, {"path", disks_.path()}}}).dump();
    env_.Set(platform::kVolumesSetting, dir_.path() + "/volumes.json");
    hyperv::removalPause = std::chrono::milliseconds(1);
    // The fake frees a dropped session's backup lock when it notices the closed
    // connection; a loaded machine needs more than a few milliseconds for that.
    pbs::sessionBackoff = std::chrono::milliseconds(500);
    pbs::uploadBackoff = std::chrono::milliseconds(10);
    cfg.DataDir = data_.path();
    // A thousandth of a minute is 60 ms, which keeps a wait for a merge short.
    cfg.HyperV.MergeWaitMinutes = 0.001;
    cfg.HyperV.CheckpointRemoval = "destroy";
    cfg.HyperV.RCT = true;
    cfg.HyperV.WritePVEConfig = true;
    // With 4 MiB blocks, 10 MiB makes two whole blocks and one of 2 MiB, and 12 MiB makes three
    // whole ones, so a short last block and a full one are both covered.
    MakeDisk(kDiskA, 10 * kMiB);
    MakeDisk(kDiskB, 12 * kMiB);
    fs::create_directories(disks_.path() + "/VMs/web01/Virtual Machines");
    std::ofstream(disks_.path() + "/VMs/web01/Virtual Machines/" + Upper(kVM) + ".vmcx") << "cfg";
    host = Web01Host(kVM, kDiskA, kDiskB);
    fake.SetHost(host);
    auto c = pbs::NewClient(pbs_->ClientConfig());
    EXPECT_TRUE(c) << c.error().Message();
    client_.emplace(std::move(*c));
  }
  // The pauses are globals shared by the whole test process. They go back to these fixed values,
  // not to saved ones, so a change of the defaults has to be made here too.
  ~VMBackup() override {
    hyperv::removalPause = std::chrono::seconds(2);
    pbs::sessionBackoff = std::chrono::seconds(30);
    pbs::uploadBackoff = std::chrono::seconds(2);
  }

  static std::string Upper(std::string s) {
    // std::toupper is undefined for a negative char, hence the cast to unsigned char.
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }
  platform::VolumeMap Map() {
    platform::VolumeMap m;
    // An Error converts to true when it holds a failure, so EXPECT_FALSE on one checks for
    // success, here and in the rest of the tests.
    EXPECT_FALSE(m.Put({"D:", disks_.path(), "NTFS", 1}));
    return m;
  }
  // Returns void because gtest's ASSERT macros need that. A failed one leaves this helper but not
  // the constructor that called it.
  void MakeDisk(const std::string& path, uint64_t size) {
    fs::create_directories(disks_.path() + "/VMs/web01");
    auto c = vdisk::CreateAttached(path, size);
    ASSERT_TRUE(c) << c.error().Message();
    // The random data runs from 4 MiB to the end of the disk, 6 MiB of it for a 10 MiB disk. The
    // seed depends on the size, so the two disks hold different data and do not share chunks.
    std::string data = testsupport::RandomBytes(size - 4 * kMiB, 7 + size);
    ASSERT_FALSE(c->disk->WriteAt(testsupport::Bytes(data), 4 * kMiB));  // block 0 stays zero
    ASSERT_FALSE(c->finish(true));
  }
  // The recorder travels in the context, where BackupVM looks it up with ObserverFrom. A test that
  // needs its own observer calls BackupVM directly.
  vmresult::VMResult Run(const Context& ctx = Context::Background()) {
    return BackupVM(WithObserver(ctx, rec), cfg, *client_, vm, log);
  }
  bool Logged(std::string_view msg) {
    for (const auto& r : logs->Records()) {
      if (r.message == msg) return true;
    }
    return false;
  }
  // Takes the time from the result and not from the clock, so it finds the right snapshot even
  // when a restarted session moved to a later time.
  pbsfake::SnapshotKey Snap(const vmresult::VMResult& r) {
    return {{"", "vm", r.BackupID}, std::chrono::duration_cast<std::chrono::seconds>(
                                        r.BackupTime.time_since_epoch())
                                        .count()};
  }
  // The VM description blob of the run's snapshot, decoded; "" when absent.
  std::string Description(const vmresult::VMResult& r) {
    auto blob = pbs_->datastore().ReadFile(pbsfake::Datastore::SnapshotDir(Snap(r)) +
                                           "/hyperv-vm.json.blob");
    // Decoding replaces the read result, so one check below covers a failed read and a failed
    // decode.
    if (blob) blob = pbs::DecodeBlob(*blob);
    EXPECT_TRUE(blob) << blob.error().Message();
    return blob ? *blob : std::string();
  }
  // Reads from the backup group as runVM does, so it shows what the next run would start from.
  std::optional<State> StateOf() {
    return ReadState(Context::Background(), *client_, "vm", "web01", log);
  }
  // An empty array means that no checkpoint is registered any more. With exceptions off, a missing
  // or broken file parses to a discarded value, which differs from an empty array, so the
  // comparison fails without a throw.
  json Registry() {
    std::ifstream reg(checkpointsPath(&cfg));
    return json::parse(reg, nullptr, false);
  }
  // Counts from the start of the test, so a test with several runs compares the count before and
  // after.
  size_t CallsOf(const std::string& op) {
    size_t n = 0;
    for (const auto& c : fake.Calls()) n += c.op == op;
    return n;
  }

  // disks_ has to be declared before volumes_, whose initialiser calls Map and reads
  // disks_.path().
  testsupport::TempDir disks_, dir_, data_;
  testsupport::EnvOverride env_;
  platform::ScopedVolumeMap volumes_;
  std::unique_ptr<pbsfake::Fake> pbs_;
  std::optional<pbs::Client> client_;
  powershellfake::Fixture fake;
  // The unaltered host. Tests change a copy and pass that to fake.SetHost, so one change does not
  // leak into the next.
  json host;
  config::Config cfg;
  std::shared_ptr<recordingobserver::Recorder> rec = std::make_shared<recordingobserver::Recorder>();
  std::shared_ptr<CaptureHandler> logs = std::make_shared<CaptureHandler>(Level::kDebug);
  Logger log{logs};
  hyperv::VMSummary vm{.Name = "web01", .ID = kVM, .State = "Running", .Generation = 2,
                       .Version = "10.0"};
};

// The first run finds no state, reads both disks in full and stores a baseline. The second run
// must read by change set from that baseline.
TEST_F(VMBackup, FullThenChangeSet) {
  vmresult::VMResult r1 = Run();
  ASSERT_FALSE(r1.Err) << r1.Err.Message();
  EXPECT_EQ(r1.Consistency, "application");
  EXPECT_TRUE(r1.Warnings.empty()) << r1.Warnings[0];
  ASSERT_EQ(r1.Disks.size(), 2u);
  for (const auto& d : r1.Disks) {
    EXPECT_EQ(d.ReadMode, "full");
    EXPECT_FALSE(d.RCTID.empty());
  }
  // Two images, four blobs and the manifest index.json.blob, with change tracking and the PVE
  // configuration both switched on by the fixture.
  EXPECT_EQ(pbs_->datastore().SnapshotFiles(Snap(r1)),
            (std::vector<std::string>{"drive-sata0.img.fidx", "drive-sata1.img.fidx",
                                      "hyperv-config.zip.blob", "hyperv-vm.json.blob",
                                      "index.json.blob", "qemu-server.conf.blob",
                                      "vellbrim-state.json.blob"}));
  EXPECT_FALSE(pbsfake::Verify(pbs_->datastore(), Snap(r1)));
  const std::string desc = Description(r1);
  EXPECT_NE(desc.find("\"Consistency\": \"application\""), std::string::npos);
  // 12 MiB in bytes, the size of the second disk. backupDisk fills it in, so it is there only if
  // the description is written after the disks.
  EXPECT_NE(desc.find("\"VirtualSize\": 12582912"), std::string::npos);

  // The observer's calls in order; progress at most about twice a second.
  std::vector<std::string> phases;
  for (const auto& l : rec->Lines("Phase")) phases.push_back(json::parse(l)["phase"]);
  // There is one "disk" for each of the two disks. "merge" comes last because the checkpoint is
  // removed after the sessions have ended.
  EXPECT_EQ(phases, (std::vector<std::string>{"export", "checkpoint", "disk", "disk", "finishing",
                                              "merge"}));
  std::map<std::string, std::vector<json>> progress;
  for (const auto& l : rec->Lines("DiskProgress")) {
    json j = json::parse(l);
    progress[j["archive"]].push_back(j);
  }
  ASSERT_EQ(progress.size(), 2u);
  for (const auto& [archive, calls] : progress) {
    // Callbacks that follow too closely are held back, but the final one is not, so the last call
    // has to show the whole disk as done.
    EXPECT_LE(calls.size(), 4u) << archive;
    EXPECT_EQ(calls.back()["done"], calls.back()["total"]);
  }
  // The total is the disk's size in bytes, not its three blocks times 4 MiB, which would be 12
  // MiB.
  EXPECT_EQ(progress["drive-sata0.img.fidx"].back()["total"], 10 * kMiB);

  auto s1 = StateOf();
  ASSERT_TRUE(s1);
  EXPECT_EQ(s1->Runs, 1);
  // The key records where the drive sits in the VM. planFor compares it with the present one
  // before it relies on the baseline.
  EXPECT_EQ(s1->Disks.at("drive-sata1.img.fidx").DiskKey, "SCSI:0:1");
  EXPECT_EQ(Registry(), json::array());

  WriteDiskBlocks(kDiskB, {1});
  std::this_thread::sleep_for(std::chrono::seconds(1));  // a new snapshot time
  vmresult::VMResult r2 = Run();
  ASSERT_FALSE(r2.Err) << r2.Err.Message();
  ASSERT_EQ(r2.Disks.size(), 2u);
  EXPECT_EQ(r2.Disks[0].ReadMode, "rct");
  EXPECT_EQ(r2.Disks[0].Stats->UploadedChunks, 0u);
  EXPECT_EQ(r2.Disks[1].ReadMode, "rct");
  // One of this disk's three blocks was written, so two are skipped and at most one chunk goes up.
  // The other disk is unchanged and uploads none.
  EXPECT_EQ(r2.Disks[1].Stats->SkippedChunks, 2u);
  EXPECT_LE(r2.Disks[1].Stats->UploadedChunks, 1u);
  EXPECT_FALSE(pbsfake::Verify(pbs_->datastore(), Snap(r2)));
  EXPECT_EQ(StateOf()->Runs, 2);
}

TEST_F(VMBackup, Consistency) {
  struct Case {
    const char* name;
    std::string state;
    // Null leaves the vss entry of the host as it is.
    json vss;
    bool event_10130;
    bool allow_crash;
    std::string err;      // the VM's error; empty: none
    std::string warning;  // its only warning; empty: none
    bool checkpoint;      // a checkpoint was asked for
  };
  // A refusal can come at two points. With backup integration disabled, runVM returns before it
  // asks for a checkpoint. Event 10130 shows up only after the checkpoint was made, so that case
  // expects one to be created and then removed. The stopped VM passes although crash consistency
  // is not allowed.
  const std::vector<Case> cases = {
      {"stopped", "Off", nullptr, false, false, "", "", true},
      {"no VSS, crash refused", "Running",
       {{"present", true}, {"enabled", false}, {"ok", true}, {"status", json::array({"OK"})}},
       false, false,
       "application-consistent backup not possible (guest VSS unavailable: backup integration "
       "service disabled) and allow_crash_consistent is false",
       "", false},
      {"no VSS, crash allowed", "Running",
       {{"present", true}, {"enabled", false}, {"ok", true}, {"status", json::array({"OK"})}},
       false, true, "", "crash-consistent: guest VSS unavailable: backup integration service disabled",
       true},
      {"event 10130, crash refused", "Running", nullptr, true, false,
       "application-consistent backup not possible (Hyper-V logged event 10130 (VSS not supported "
       "on this host)) and allow_crash_consistent is false",
       "", true},
      {"event 10130, crash allowed", "Running", nullptr, true, true, "",
       "crash-consistent: Hyper-V logged event 10130 (VSS not supported on this host)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json h = host;
    h["vms"][0]["state"] = c.state;
    if (!c.vss.is_null()) h["vms"][0]["vss"] = c.vss;
    h["vms"][0]["event_10130"] = c.event_10130;
    fake.SetHost(h);
    // The summary is handed to BackupVM separately from the host model, so both have to be given
    // the same state.
    vm.State = c.state;
    cfg.HyperV.AllowCrashConsistent = c.allow_crash;
    size_t before = CallsOf("CreateRecoveryCheckpoint");
    vmresult::VMResult r = Run();
    EXPECT_EQ(r.Err.Message(), c.err);
    EXPECT_EQ(r.Warnings, c.warning.empty() ? std::vector<std::string>{}
                                            : std::vector<std::string>{c.warning});
    EXPECT_EQ(CallsOf("CreateRecoveryCheckpoint") - before, c.checkpoint ? 1u : 0u);
    if (c.err.empty()) {
      // A stopped VM is recorded as crash-consistent too, but without a reason and so without a
      // warning.
      EXPECT_EQ(r.Consistency, c.state == "Off" || c.allow_crash ? "crash" : "application");
    }
    if (c.checkpoint) {
      EXPECT_EQ(Registry(), json::array());
    }
    // Snapshot times are whole seconds, so the next backup needs a later one. A refused case
    // returns before a session is opened and needs no wait.
    if (c.err.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  }
}

TEST_F(VMBackup, RestartsKeepOneWarningAndTheLastAttemptsDisks) {
  // One chunk upload retried in the first attempt, then two refused finishes.
  pbs_->faults().RefuseNext("fixed_chunk", 1, 503, "busy");
  // A finish is refused after both disks have been uploaded, so each refusal costs a whole
  // session: two fail and the third succeeds.
  pbs_->faults().RefuseNext("finish", 2, 503, "busy");
  vmresult::VMResult r = Run();
  ASSERT_FALSE(r.Err) << r.Err.Message();
  // The chunk retry was reported in the first attempt and dropped when the second one began, so
  // the restart warning stands alone.
  EXPECT_EQ(r.Warnings, std::vector<std::string>{pbs::RestartWarning(2)});
  // Three attempts at two disks would give six results if they were not cleared. The zero retries
  // show that these come from the last attempt.
  ASSERT_EQ(r.Disks.size(), 2u);
  for (const auto& d : r.Disks) EXPECT_EQ(d.Stats->UploadRetries, 0u);
  EXPECT_FALSE(pbsfake::Verify(pbs_->datastore(), Snap(r)));
}

// The server is killed during the upload and restarted on its port: it
// keeps the lost session's unfinished folder, so the reopening at the run's
// time is refused. The run opens at once at a later time, and the snapshot,
// its description and the result all carry that time.
TEST_F(VMBackup, ServerRestartedMidSessionTakesANewBackupTime) {
  struct Hook : recordingobserver::Recorder {
    std::function<void()> once;
    void DiskProgress(const std::string&, const std::string&, uint64_t, uint64_t,
                      uint64_t) override {
      // The hook is emptied before it is called, so later progress reports do not restart the
      // server again.
      if (once) std::exchange(once, {})();
    }
  };
  auto hook = std::make_shared<Hook>();
  hook->once = [&] { ASSERT_FALSE(pbs_->Restart()); };
  vmresult::VMResult r = BackupVM(WithObserver(Context::Background(), hook), cfg, *client_, vm, log);
  ASSERT_FALSE(r.Err) << r.Err.Message();
  EXPECT_EQ(r.Warnings, std::vector<std::string>{pbs::RestartWarning(1)});

  const pbsfake::GroupKey group{"", "vm", r.BackupID};
  const std::vector<int64_t> times = pbs_->datastore().SnapshotTimes(group);
  // The lost session's folder is still there, unfinished, under the earlier time. The result has
  // to point at the later one.
  ASSERT_EQ(times.size(), 2u);
  EXPECT_FALSE(pbs_->datastore().IsFinished({group, times[0]}));
  EXPECT_EQ(Snap(r).time, times[1]);
  EXPECT_FALSE(pbsfake::Verify(pbs_->datastore(), Snap(r)));
  const std::string desc = Description(r);
  // runVM chose its time before a session was open. The description matches the later time only
  // because attempt takes it from the session before serialising.
  EXPECT_NE(desc.find("\"BackupTime\": \"" +
                      FormatRFC3339Nano(Clock::time_point(std::chrono::seconds(times[1])), true)),
            std::string::npos)
      << desc;
  EXPECT_TRUE(Logged(
      "the server kept the lost session's unfinished snapshot; reopening at once at a new backup "
      "time"));
  // No wait behind a refusal that cannot clear, and the checkpoint is gone.
  EXPECT_FALSE(Logged("backup session could not be opened; retrying"));
  EXPECT_EQ(Registry(), json::array());
}

TEST_F(VMBackup, RemovalOnEveryWayOut) {
  // A cancel during the upload.
  auto [ctx, cancel] = WithCancel(Context::Background());
  struct Hook : recordingobserver::Recorder {
    std::function<void(const std::string&)> phase, progress;
    void DiskProgress(const std::string&, const std::string& a, uint64_t, uint64_t,
                      uint64_t) override {
      if (progress) progress(a);
    }
    void Phase(const std::string& u, const std::string& p) override {
      // Recorded before the hook runs, so a phase whose hook throws is still listed.
      Recorder::Phase(u, p);
      if (phase) phase(p);
    }
  };
  auto hook = std::make_shared<Hook>();
  // Cancels from inside the upload, when the checkpoint exists and a session is open.
  hook->progress = [cancel](const std::string&) { cancel(Error{}); };
  vmresult::VMResult r = BackupVM(WithObserver(ctx, hook), cfg, *client_, vm, log);
  EXPECT_TRUE(Is(r.Err, ErrCanceled)) << r.Err.Message();
  EXPECT_EQ(Registry(), json::array());
  // removeRunCheckpoint is given no context, so the cancel does not reach it. The sum of one shows
  // that a single delete was made, by either method.
  EXPECT_EQ(CallsOf("DeleteViaWMI") + CallsOf("DeleteViaCmdlet"), 1u);

  // A fault thrown inside the VM's work.
  hook = std::make_shared<Hook>();
  // The exception leaves attempt through the BackupRun and is caught in BackupVM, with the
  // checkpoint still in place when it is thrown.
  hook->phase = [](const std::string& p) {
    if (p == "disk") throw std::runtime_error("observer broke");
  };
  r = BackupVM(WithObserver(Context::Background(), hook), cfg, *client_, vm, log);
  // The text is exact because the removal succeeded and left no error of its own to join to it.
  EXPECT_EQ(r.Err.Message(), "panic: observer broke");
  EXPECT_EQ(Registry(), json::array());
  // The removal reports its phase while the exception unwinds, so "merge" is the last one even
  // though "finishing" was not reached.
  EXPECT_EQ(json::parse(hook->Lines("Phase").back())["phase"], "merge");
  EXPECT_GT(r.Duration.count(), 0);

  // A removal that fails after a good upload.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  json h = host;
  // Both ways of deleting are made to fail, so falling back from one to the other cannot rescue
  // the removal.
  h["vms"][0]["faults"] = {{"DeleteViaWMI", {{"throw", "busy"}}},
                           {"DeleteViaCmdlet", {{"throw", "busy"}}}};
  fake.SetHost(h);
  r = Run();
  EXPECT_TRUE(r.Err.Message().starts_with("remove checkpoint: ")) << r.Err.Message();
  // The upload itself was good, so both disks stay in the result although the VM ends with an
  // error.
  ASSERT_EQ(r.Disks.size(), 2u);
  ASSERT_FALSE(r.Warnings.empty());
  // The removal adds its warning after runVM has written back the session's warnings, so it is the
  // last one.
  EXPECT_TRUE(r.Warnings.back().starts_with("left on a delta: ")) << r.Warnings.back();
}

TEST_F(VMBackup, DiskFailures) {
  // A checkpoint that froze only the first disk (its path in another case).
  fake.SetRules(json::array(
      {{{"op", "CreateRecoveryCheckpoint"},
        {"times", 1},
        {"json",
         {{"WmiPath", "\\\\HV01\\root\\virtualization\\v2:Msvm_VirtualSystemSettingData."
                      "InstanceID=\"Microsoft:6B1C6A4E-2F0D-4C57-9A43-0E5D8F1A2B3C\""},
          {"InstanceId", "Microsoft:6B1C6A4E-2F0D-4C57-9A43-0E5D8F1A2B3C"},
          {"VmId", Upper(kVM)},
          {"DiskPaths", json::array({Upper(kDiskA)})}}}}}));
  // The first disk passes because paths are compared in lower case. The second is missing from the
  // checkpoint's DiskPaths and stops the session.
  vmresult::VMResult r = Run();
  EXPECT_TRUE(r.Err.Message().starts_with(
      "disk SCSI:0:1 (D:\\VMs\\web01\\b.vhdx) is not covered by the checkpoint"))
      << r.Err.Message();
  EXPECT_EQ(r.Disks.size(), 1u);  // the first disk went before the check failed
  // Clears the rule so that the next run gets the host model's ordinary checkpoint, which covers
  // both disks.
  fake.SetRules(json::array());

  // A disk that cannot be opened fails the VM in one session.
  std::ofstream(disks_.path() + "/VMs/web01/b.vhdx", std::ios::trunc) << "not a disk";
  r = Run();
  EXPECT_TRUE(r.Err.Message().starts_with("disk D:\\VMs\\web01\\b.vhdx: ")) << r.Err.Message();
  // A disk that cannot be opened is not a retryable failure, so no second session may be started
  // for it.
  EXPECT_FALSE(Logged("backup connection lost; reopening the session and uploading again"));
  EXPECT_EQ(Registry(), json::array());
}

// Without a baseline or a stored state both disks are read in full and carry no change-tracking
// id.
TEST_F(VMBackup, WithoutChangeTracking) {
  cfg.HyperV.RCT = false;
  cfg.HyperV.WritePVEConfig = false;
  vmresult::VMResult r = Run();
  ASSERT_FALSE(r.Err) << r.Err.Message();
  for (const auto& d : r.Disks) {
    EXPECT_EQ(d.ReadMode, "full");
    EXPECT_EQ(d.RCTID, "");
  }
  // Two blobs fewer than with the fixture's settings: the state blob goes with change tracking and
  // qemu-server.conf.blob with the PVE configuration.
  EXPECT_EQ(pbs_->datastore().SnapshotFiles(Snap(r)),
            (std::vector<std::string>{"drive-sata0.img.fidx", "drive-sata1.img.fidx",
                                      "hyperv-config.zip.blob", "hyperv-vm.json.blob",
                                      "index.json.blob"}));
  // The message belongs to reading the state, which runVM skips altogether when change tracking is
  // off.
  EXPECT_FALSE(Logged("no usable state blob in this backup group; this run reads every block"));
}

TEST(UploadProgress, HoldsBackCallbacksAndRecords) {
  // Time moves only when the test advances this clock, so the half-second and 30 s limits are
  // checked without waiting.
  ScopedClock clock(Clock::from_time_t(1'800'000'000));
  auto logs = std::make_shared<CaptureHandler>();
  std::vector<std::array<uint64_t, 3>> calls;
  // 10 blocks of a disk whose last block is short.
  uploadProgress p("drive-scsi0.img.fidx", 38 * kMiB,
                   [&](uint64_t done, uint64_t total, uint64_t sent) {
                     calls.push_back({done, total, sent});
                   },
                   Logger(logs));
  p(1, 10, kMiB);  // the first call goes through
  clock.Advance(std::chrono::milliseconds(300));
  p(2, 10, 2 * kMiB);  // held back
  clock.Advance(std::chrono::milliseconds(300));
  // 600 ms after the last callback that went through. The one held back at 300 ms does not restart
  // the interval.
  p(3, 10, 3 * kMiB);
  clock.Advance(std::chrono::seconds(30));
  p(4, 10, 4 * kMiB);  // also the 30 s record
  p(10, 10, 63 * kMiB);  // the end is never held back
  // Done is the block count times 4 MiB, cut off at the disk's size: 3 blocks give 12 MiB, while
  // 10 blocks would give 40 and are reported as 38.
  EXPECT_EQ(calls, (std::vector<std::array<uint64_t, 3>>{{4 * kMiB, 38 * kMiB, kMiB},
                                                         {12 * kMiB, 38 * kMiB, 3 * kMiB},
                                                         {16 * kMiB, 38 * kMiB, 4 * kMiB},
                                                         {38 * kMiB, 38 * kMiB, 63 * kMiB}}));
  std::vector<std::string> records;
  for (const auto& r : logs->Records()) records.push_back(FormatText(r).substr(30));
  // The first record comes 30.6 s in, with 4 of 10 blocks done, which is 40 percent. 16 MiB read
  // in that time is about 0.5 MiB/s, printed as 1, and 4 MiB sent is about 0.1. The second record
  // covers just the part since the first, not the whole upload.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_NE(records[0].find("msg=progress archive=drive-scsi0.img.fidx pct=40.0 read_mib_s=1 "
                            "sent_mib_s=0.1 sent_mib_total=4"),
            std::string::npos)
      << records[0];
  // The last 6 blocks and 59 MiB sent in the 0.001 s floor.
  EXPECT_NE(records[1].find("pct=100.0 read_mib_s=24000 sent_mib_s=59000.0 sent_mib_total=63"),
            std::string::npos)
      << records[1];
}

}  // namespace
}  // namespace vellbrim::agent
