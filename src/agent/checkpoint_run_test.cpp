// The run's checkpoint against the fake PowerShell: the supervised creation
// and its fallback, the consistency plan, and the removal at the end of the
// VM's run.
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "agent/checkpoint_create.h"
#include "agent/checkpoint_fixture_test.h"
#include "agent/checkpoint_removal.h"
#include "agent/owned_checkpoints.h"
#include "cancelwatch/cancelwatch.h"
#include "checkpoint/registry.h"
#include "checkpoint/supervisor.h"
#include "core/gotext.h"
#include "hyperv/checkpoints.h"
#include "platform/machine.h"
#include "testing/support/env.h"

namespace vellbrim::agent {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

// Shared with the fixture, so that the VM in the fake host and the fixture's vm carry the same id.
constexpr const char* kVM = kFixtureVM;

// Builds a fake host with the single VM web01. faults is keyed by operation name, as in
// {"DeleteViaWMI", {{"throw", ...}}}. A null vss leaves the key out of the VM instead of storing a
// null there.
json Host(json faults = json::object(), json vss = nullptr) {
  json vm = {{"id", kVM},
             {"name", "web01"},
             {"disks", json::array({"D:\\VMs\\web01.vhdx"})},
             {"faults", faults}};
  if (!vss.is_null()) vm["vss"] = vss;
  return {{"host", "HV01"}, {"next", 1}, {"vms", json::array({vm})}};
}

// A creation reply for rules: what CreateRecoveryCheckpoint's script gives.
json Made(const std::string& instance) {
  // The identity stands twice in the reply, inside the WMI path and as InstanceId, so both come
  // from the one argument and cannot differ.
  return {{"WmiPath", "\\\\HV01\\root\\virtualization\\v2:Msvm_VirtualSystemSettingData."
                      "InstanceID=\"" + instance + "\""},
          {"InstanceId", instance},
          {"VmId", "4ABEDA0C-5F20-4B7B-B1D3-BBFF9A2FD5D7"},
          {"DiskPaths", json::array({"D:\\VMs\\web01.vhdx"})}};
}

// Runs each case with short creation waits and does not let a case end while a creation it started
// is still running.
class RunCheckpoint : public CheckpointFixture {
 protected:
  void SetUp() override {
    CheckpointFixture::SetUp();
    // Far beyond a fake PowerShell call on a loaded machine; a stuck
    // creation still fails the test within seconds.
    checkpointCreateTimeout = milliseconds(10000);
    // Kept well below the 600 ms and 300 ms that the slow creations sleep, so a wait cut short by
    // the grace can be told from one that ran to the end.
    checkpointStopGrace = milliseconds(50);
  }
  void TearDown() override {
    // A creation can outlive the call that started it. It has to finish before the base class
    // tears down what it still uses, so this wait comes first.
    EXPECT_TRUE(checkpoint::WaitCreations(std::chrono::seconds(10)));
    CheckpointFixture::TearDown();
    // Both settings live outside the fixture and would otherwise carry over into later tests of
    // the same process.
    checkpointCreateTimeout = {};
    checkpointStopGrace = {};
  }
  // Takes the context as an argument because the cases differ mainly in how and when it is
  // cancelled.
  checkpointAttempt Attempt(const Context& ctx, hyperv::Consistency c = hyperv::AppConsistent) {
    return createCheckpointForRun(ctx, cfg, vm, c, log);
  }
};

// The registry entry must carry the identity the attempt returned and this process's id. With
// nothing failed there is no fallback, although both flags would allow one.
TEST_F(RunCheckpoint, CreatedAndRecorded) {
  fake.SetHost(Host());
  checkpointAttempt a = Attempt(Context::Background());
  ASSERT_TRUE(a.Created) << a.Err.Message();
  ASSERT_TRUE(a.Checkpoint);
  EXPECT_EQ(a.Checkpoint->VMID, kVM);
  EXPECT_EQ(a.Checkpoint->DiskPaths, std::vector<std::string>{"D:\\VMs\\web01.vhdx"});
  ASSERT_EQ(Registry().size(), 1u);
  EXPECT_EQ(Registry()[0].InstanceID, a.Checkpoint->InstanceID);
  EXPECT_EQ(Registry()[0].PID, ::getpid());
  EXPECT_FALSE(a.shouldFallback(Context::Background(), true, true));
}

// A rejected request is a clean failure: the error is set, but nothing suggests that a checkpoint
// was left behind, so a second attempt is permitted. Each refusal that follows changes one
// condition of the permitted call: the crash permission, the level already tried, or the context.
TEST_F(RunCheckpoint, FallbackOnlyAfterACleanApplicationFailure) {
  fake.SetHost(Host({{"CreateRecoveryCheckpoint", {{"reject", 32775}}}}));
  checkpointAttempt a = Attempt(Context::Background());
  EXPECT_TRUE(a.Err);
  EXPECT_FALSE(a.Unknown);
  EXPECT_FALSE(Is(a.Err, checkpoint::ErrMayExist));
  EXPECT_TRUE(a.shouldFallback(Context::Background(), true, true));
  EXPECT_FALSE(a.shouldFallback(Context::Background(), true, false)) << "crash not allowed";
  EXPECT_FALSE(a.shouldFallback(Context::Background(), false, true)) << "already crash";
  auto [ended, cancel] = WithCancel(Context::Background());
  cancel(Error{});
  EXPECT_FALSE(a.shouldFallback(ended, true, true));

  // The crash-consistent attempt asks Hyper-V for level 2.
  checkpointAttempt crash = Attempt(Context::Background(), hyperv::CrashConsistent);
  // The fault is still set, so this attempt fails as well. It was already crash-consistent, which
  // leaves no lower level to try.
  EXPECT_FALSE(crash.shouldFallback(Context::Background(), false, true));
  std::vector<std::string> levels;
  // The fake keeps the calls of both attempts in order, so the first gives "1" and the second "2".
  for (const auto& c : fake.Calls()) {
    if (c.op == "CreateRecoveryCheckpoint") levels.push_back(c.Var("cl"));
  }
  EXPECT_EQ(levels, (std::vector<std::string>{"1", "2"}));
}

// An exception during creation leaves open whether a checkpoint exists. The VM's own recovery
// checkpoints settle it: with none there the fallback is allowed, with one there the result is
// Unknown and a second checkpoint must not be taken.
TEST_F(RunCheckpoint, DoubtfulFailureAndTheCandidates) {
  fake.SetHost(Host());
  fake.SetRules(json::array({{{"op", "CreateRecoveryCheckpoint"}, {"throw", "job failed"}}}));
  checkpointAttempt none = Attempt(Context::Background());
  EXPECT_TRUE(Is(none.Err, checkpoint::ErrMayExist));
  EXPECT_FALSE(none.Unknown) << "no recovery checkpoint on the VM";
  EXPECT_TRUE(none.shouldFallback(Context::Background(), true, true));

  // The throwing rule stays in force, but now a recovery checkpoint is on the VM. It cannot be
  // proved to come from this attempt, so it is named in the log and not handed back as the run's
  // checkpoint.
  json host = Host();
  host["vms"][0]["snapshots"] = json::array({{{"guid", "00000077-0000-4000-8000-000000000001"},
                                              {"kind", "recovery"},
                                              {"name", "web01 - Backup"},
                                              {"created", "2024-05-01T06:07:08.25+02:00"}}});
  fake.SetHost(host);
  checkpointAttempt left = Attempt(Context::Background());
  EXPECT_TRUE(left.Unknown);
  EXPECT_FALSE(left.Checkpoint);
  EXPECT_FALSE(left.shouldFallback(Context::Background(), true, true));
  EXPECT_NE(logs->Text().find("checkpoint=Microsoft:00000077-0000-4000-8000-000000000001"),
            std::string::npos)
      << logs->Text();

  // The script succeeds here, but its identity is two blanks. That counts as empty: the attempt
  // fails with the may-exist error, and nothing is recorded, since an entry without an identity
  // could not be matched to a checkpoint later.
  fake.SetRules(json::array({{{"op", "CreateRecoveryCheckpoint"}, {"json", Made("  ")}}}));
  checkpointAttempt blank = Attempt(Context::Background());
  EXPECT_NE(blank.Err.Message().find("checkpoint identity was empty"), std::string::npos);
  EXPECT_TRUE(Is(blank.Err, checkpoint::ErrMayExist));
  EXPECT_TRUE(Registry().empty());
}

// A context that has ended before the start is noticed before the first PowerShell call, so there
// can be no checkpoint to look for afterwards.
TEST_F(RunCheckpoint, EndedContextAsksNothing) {
  fake.SetHost(Host());
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel(Error{});
  checkpointAttempt a = Attempt(ctx);
  EXPECT_TRUE(a.Cancelled);
  EXPECT_TRUE(a.Err);
  EXPECT_TRUE(fake.Calls().empty());
}

// A service stop ends the wait after the grace; the creation goes on and
// still records its checkpoint.
TEST_F(RunCheckpoint, StopDuringASlowCreation) {
  fake.SetHost(Host());
  const std::string id = "Microsoft:0000AAAA-0000-4000-8000-000000000001";
  // The cancel comes after 50 ms and the grace is another 50 ms, so the attempt returns at about
  // 100 ms, while the creation replies only after 600 ms.
  fake.SetRules(
      json::array({{{"op", "CreateRecoveryCheckpoint"}, {"sleep_ms", 600}, {"json", Made(id)}}}));
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The thread holds its own copy of cancel and is joined when the test's scope ends.
  std::jthread stop([cancel] {
    std::this_thread::sleep_for(milliseconds(50));
    cancel(Error{});
  });
  checkpointAttempt a = Attempt(ctx);
  EXPECT_TRUE(a.Unknown);
  EXPECT_FALSE(a.Created);
  EXPECT_TRUE(Is(a.Err, checkpoint::ErrMayExist));
  // This has to be read before the wait below. The creation is still asleep for roughly 500 ms
  // more, and its entry appears only once it has its reply.
  EXPECT_TRUE(Registry().empty());
  ASSERT_TRUE(checkpoint::WaitCreations(std::chrono::seconds(10)));
  ASSERT_EQ(Registry().size(), 1u);
  EXPECT_EQ(Registry()[0].InstanceID, id);
}

// The manager's cancel is no service stop: the run waits for the creation.
TEST_F(RunCheckpoint, ManagerCancelWaitsForTheCreation) {
  fake.SetHost(Host());
  const std::string id = "Microsoft:0000BBBB-0000-4000-8000-000000000001";
  fake.SetRules(
      json::array({{{"op", "CreateRecoveryCheckpoint"}, {"sleep_ms", 300}, {"json", Made(id)}}}));
  // What sets this case apart is the cause: the cancel carries ErrManagerCancel, where the stop
  // test passes an empty error. The creation's 300 ms also exceed the 50 ms delay plus 50 ms
  // grace, so a cancel treated as a stop would return without the checkpoint.
  auto [watched, stop_watch] =
      cancelwatch::Watch(Context::Background(), nullptr, milliseconds(10));
  auto [run, cancel] = WithCancel(watched);
  std::jthread manager([cancel] {
    std::this_thread::sleep_for(milliseconds(50));
    cancel(cancelwatch::ErrManagerCancel);
  });
  checkpointAttempt a = Attempt(run);
  EXPECT_TRUE(a.Created) << a.Err.Message();
  // EXPECT_TRUE does not end the test, so an empty Checkpoint must not be dereferenced here.
  EXPECT_EQ(a.Checkpoint ? a.Checkpoint->InstanceID : "", id);
  stop_watch();
}

// The offset is applied: 06:07:08.25 at +02:00 is 04:07:08.25 UTC. A time that is not RFC 3339
// gives the zero time point instead of an error, and the rest of the identity is still usable.
TEST(IdentityOfStale, Times) {
  hyperv::StaleCheckpoint s{.WMIPath = "p", .InstanceID = "i", .Name = "n",
                            .CreationTime = "2024-05-01T06:07:08.25+02:00", .AgeHours = 1};
  checkpoint::Identity id = identityOfStale(s);
  EXPECT_EQ(id.InstanceID, "i");
  EXPECT_EQ(id.Created, *ParseRFC3339("2024-05-01T04:07:08.25Z"));
  s.CreationTime = "01/05/2024 06:07";
  EXPECT_EQ(identityOfStale(s).Created, Clock::time_point{});
}

// Covers the conditions that decide the level. A stopped VM goes crash-consistent without a
// reason, while a client OS or a disabled integration service gives one. A failed status read
// keeps the application-consistent plan. The lower-case "running" shows that case does not matter:
// taken as not running, that row would yield an empty reason.
TEST_F(RunCheckpoint, ConsistencyPlan) {
  struct Case {
    std::string name;
    std::string state;
    std::string product;
    json vss;
    json rules;
    hyperv::Consistency want;
    std::string reason;
  } cases[] = {
      {"stopped", "Off", "ServerNT", nullptr, json::array(), hyperv::CrashConsistent, ""},
      {"client OS", "Running", "WinNT", nullptr, json::array(), hyperv::CrashConsistent,
       "Hyper-V on a client OS does not run guest VSS"},
      {"integration disabled", "running", "ServerNT",
       {{"present", true}, {"enabled", false}, {"ok", true}}, json::array(),
       hyperv::CrashConsistent, "guest VSS unavailable: backup integration service disabled"},
      {"usable", "Running", "ServerNT", {{"present", true}, {"enabled", true}, {"ok", true}},
       json::array(), hyperv::AppConsistent, ""},
      {"read error", "Running", "ServerNT", nullptr,
       json::array({{{"op", "GuestVSSStatus"}, {"throw", "WMI broke"}}}), hyperv::AppConsistent,
       ""},
  };
  for (const Case& c : cases) {
    // The override lasts for one pass of the loop, so a product type does not leak into the next
    // row.
    testsupport::EnvOverride product(platform::kProductTypeSetting, c.product);
    fake.SetHost(Host(json::object(), c.vss));
    fake.SetRules(c.rules);
    // A copy, so that the fixture's vm keeps its own state.
    hyperv::VMSummary v = vm;
    v.State = c.state;
    consistencyPlan p = plannedConsistency(Context::Background(), v, log);
    EXPECT_EQ(p.consistency, c.want) << c.name;
    EXPECT_EQ(p.reason, c.reason) << c.name;
  }
  // The log gathers the output of all rows. The read error leaves no trace in the plan, so this
  // line is the only sign that it was noticed.
  EXPECT_NE(logs->Text().find(
                "could not read the guest backup integration service; trying application-consistent"),
            std::string::npos);
}

// Covers a removal that succeeds, which drops the registry entry, and one that fails, which keeps
// it.
TEST_F(RunCheckpoint, RemovalDestroyForgetsAndFailureIsJoined) {
  fake.SetHost(Host());
  checkpointAttempt a = Attempt(Context::Background());
  ASSERT_TRUE(a.Checkpoint);
  Error err;
  std::vector<std::string> warnings;
  auto observer = std::make_shared<nopObserver>();
  removeRunCheckpoint(cfg, vm, *a.Checkpoint, err, warnings, log, observer.get());
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(warnings.empty());
  EXPECT_TRUE(Registry().empty());
  EXPECT_TRUE(fake.Host()["vms"][0]["snapshots"].empty());

  // Both ways of deleting have to fail, since either one succeeding would remove the checkpoint.
  fake.SetHost(Host({{"DeleteViaWMI", {{"throw", "WMI said no"}}},
                     {"DeleteViaCmdlet", {{"throw", "cmdlet said no"}}}}));
  a = Attempt(Context::Background());
  ASSERT_TRUE(a.Checkpoint);
  // The run already carries an error. The removal's error must be added after it on a new line, so
  // that the first cause of the failure stays first.
  err = Error::New("disk SCSI:0:0: read failed");
  removeRunCheckpoint(cfg, vm, *a.Checkpoint, err, warnings, log, nullptr);
  const std::string text = err.Message();
  EXPECT_TRUE(text.starts_with("disk SCSI:0:0: read failed\nremove checkpoint: ")) << text;
  // The vector is the one the first removal left empty, so this single warning belongs to the
  // second.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("left on a delta: ")) << warnings[0];
  // The entry stays, with the failed removal counted, so the checkpoint is still known after the
  // run.
  ASSERT_EQ(Registry().size(), 1u);
  EXPECT_EQ(Registry()[0].Attempts, 1);
}

// In this mode the checkpoint goes but its reference point stays as the next baseline, and pruning
// then destroys the older one. The 10 minutes of merge wait are configured to show that they are
// not used.
TEST_F(RunCheckpoint, RemovalKeepsTheReferencePointAndPrunes) {
  cfg.HyperV.CheckpointRemoval = "reference_point_keep";
  cfg.HyperV.PruneReferencePoints = true;
  cfg.HyperV.MergeWaitMinutes = 10;
  json host = Host();
  host["vms"][0]["reference_points"] =
      json::array({{{"guid", "00000055-0000-4000-8000-000000000001"},
                    {"created", "2024-05-01T06:07:08Z"},
                    {"rct_ids", json::array({"rctX:old:00000001"})}}});
  fake.SetHost(host);
  checkpointAttempt a = Attempt(Context::Background());
  ASSERT_TRUE(a.Checkpoint);
  Error err;
  std::vector<std::string> warnings;
  removeRunCheckpoint(cfg, vm, *a.Checkpoint, err, warnings, log, nullptr);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(warnings.empty());
  EXPECT_TRUE(Registry().empty());
  json after = fake.Host()["vms"][0];
  EXPECT_TRUE(after["snapshots"].empty());
  ASSERT_EQ(after["reference_points"].size(), 1u);
  // One reference point is left and it is not the old one, so it must be the one this removal
  // made. Checking the count alone would miss a prune that kept the wrong one.
  EXPECT_NE(after["reference_points"][0]["guid"], "00000055-0000-4000-8000-000000000001");
  for (const auto& c : fake.Calls()) {
    if (c.op == "DeleteViaWMI") {
      EXPECT_EQ(c.Var("wait"), "0") << "no merge wait when kept";
    }
  }
  // One destroy call, for the old reference point; the new one was never a target.
  EXPECT_EQ(CallsOf("DestroyReferencePoint"), 1u);
}

}  // namespace
}  // namespace vellbrim::agent
