// The ownership of recovery checkpoints against the fake's host model:
// the start-of-run sweep, the per-VM step and the foreign-checkpoint
// warnings, with the fake's call log as the evidence of what ran.
#include "agent/owned_checkpoints.h"

#include <unistd.h>

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "agent/checkpoint_fixture_test.h"
#include "checkpoint/registry.h"
#include "core/files.h"
#include "core/gotext.h"
#include "hyperv/checkpoints.h"

namespace vellbrim::agent {
namespace {

using nlohmann::json;
using std::chrono::hours;

constexpr const char* kVM = kFixtureVM;
constexpr char kOtherVM[] = "9c0ffee0-0000-4000-8000-000000000002";
// Appears in the registry only; no host built here has a VM with this id.
constexpr char kGoneVM[] = "deadbeef-0000-4000-8000-000000000003";

// faults maps an operation's name to what the fake does instead, such as {"throw", "WMI said no"};
// the default empty object lets every operation through.
json VMRecord(const std::string& id, const std::string& name, json faults = json::object()) {
  return {{"id", id},
          {"name", name},
          {"disks", json::array({"D:\\VMs\\" + name + ".vhdx"})},
          {"faults", faults}};
}

// Adds to the checkpoint fixture a settable host, leftovers that exist both on that host and in
// the registry, and a backup-running marker. SetHost has to come before Leftover, which creates
// its checkpoint on a VM of the host.
class Owned : public CheckpointFixture {
 protected:
  void SetUp() override {
    CheckpointFixture::SetUp();
    // processStartTime is a global that outlives the test, so the original is saved here and put
    // back in TearDown.
    saved_start_ = processStartTime;
    // Unknown by default, so no result depends on when the test program was started. The test
    // about reused pids installs a time of its own.
    processStartTime = [] { return std::optional<Clock::time_point>(); };
  }
  void TearDown() override {
    CheckpointFixture::TearDown();
    processStartTime = saved_start_;
  }

  void SetHost(json vms) { fake.SetHost({{"host", "HV01"}, {"next", 1}, {"vms", vms}}); }

  // Creates a checkpoint on vm_id and records it as made by pid at created.
  hyperv::Checkpoint Leftover(const std::string& vm_id, int64_t pid,
                              Clock::time_point created = Now() - hours(2)) {
    auto cp = hyperv::CreateRecoveryCheckpoint(Context::Background(), vm_id,
                                               hyperv::AppConsistent, "copy");
    EXPECT_TRUE(cp) << cp.error().Message();
    // EXPECT_TRUE does not leave the function, so this return keeps a failed creation from being
    // dereferenced below.
    if (!cp) return {};
    // The name is "web01" for every vm_id, also for kOtherVM, so entries made here have to be told
    // apart by their ids.
    checkpoint::Owner o{.VMID = vm_id,
                        .VM = "web01",
                        .InstanceID = cp->InstanceID,
                        .WMIPath = cp->WMIPath,
                        .Created = created,
                        .PID = pid};
    EXPECT_FALSE(checkpoint::Record(checkpointsPath(&cfg), o));
    return *cp;
  }
  // Holds the calls of the setup too, such as the creations made by Leftover; a test that looks at
  // order has to cut those off first.
  std::vector<std::string> Ops() {
    std::vector<std::string> ops;
    for (const auto& c : fake.Calls()) ops.push_back(c.op);
    return ops;
  }
  std::vector<hyperv::StaleCheckpoint> Listed(const std::string& vm_id) {
    auto l = hyperv::ListRecoveryCheckpoints(Context::Background(), vm_id);
    EXPECT_TRUE(l) << l.error().Message();
    return l ? *l : std::vector<hyperv::StaleCheckpoint>{};
  }
  void WriteMarker(int64_t pid) {
    // One fresh time serves as start and heartbeat, so the marker counts as live.
    const std::string now = FormatRFC3339(Now(), true);
    ASSERT_FALSE(WriteFileAtomic(
        dir.path() + "/backup-running.json",
        json{{"pid", pid}, {"started", now}, {"heartbeat", now}}.dump(), 0644));
  }

 private:
  std::function<std::optional<Clock::time_point>()> saved_start_;
};

// Runs once with no registry file and once with a file holding an empty array. Both must succeed,
// and neither may reach the host.
TEST_F(Owned, SweepOfAnEmptyRegistryListsNothing) {
  SetHost(json::array({VMRecord(kVM, "web01")}));
  EXPECT_FALSE(CleanupOwnedCheckpoints(Context::Background(), &cfg, log));
  ASSERT_FALSE(WriteFileAtomic(checkpointsPath(&cfg), "[]", 0644));
  EXPECT_FALSE(CleanupOwnedCheckpoints(Context::Background(), &cfg, log));
  EXPECT_TRUE(fake.Calls().empty());
}

TEST_F(Owned, SweepDestroysFormerLeftoversAndForgetsGoneOnes) {
  // Set to show that the sweep does not follow it: had it done so, a reference point would remain,
  // and the check on reference_points would fail.
  cfg.HyperV.CheckpointRemoval = "reference_point_keep";
  SetHost(json::array({VMRecord(kVM, "web01"), VMRecord(kOtherVM, "db01")}));
  Leftover(kVM, 1);  // a former process
  hyperv::Checkpoint vanished = Leftover(kOtherVM, 1);
  // The third of three rows with different fates: web01's checkpoint is destroyed, db01's is found
  // missing in the listing, and this one goes because ListVMs does not name its VM.
  ASSERT_FALSE(checkpoint::Record(
      checkpointsPath(&cfg),
      {.VMID = kGoneVM, .VM = "gone", .InstanceID = "Microsoft:GONE", .PID = 1}));
  json host = fake.Host();
  // Edited in the host model directly, so the call log shows no removal for it and the count of
  // one DeleteViaWMI below belongs to the sweep.
  host["vms"][1]["snapshots"] = json::array();  // removed by somebody else
  fake.SetHost(host);
  const size_t before = fake.Calls().size();

  EXPECT_FALSE(CleanupOwnedCheckpoints(Context::Background(), &cfg, log));
  EXPECT_TRUE(Registry().empty());
  json after = fake.Host();
  EXPECT_TRUE(after["vms"][0]["snapshots"].empty());
  EXPECT_TRUE(after["vms"][0]["reference_points"].empty()) << "destroyed, never kept";
  std::vector<std::string> ops = Ops();
  // Drops the calls made by the setup, so that the front is the sweep's own first call.
  ops.erase(ops.begin(), ops.begin() + static_cast<long>(before));
  EXPECT_EQ(ops.front(), "ListVMs");
  for (const auto& c : fake.Calls()) {
    // Holds because the sweep reloads the registry after forgetting the entries of deleted VMs.
    EXPECT_FALSE(c.op == "ListRecoveryCheckpoints" && c.Var("id") == kGoneVM);
    if (c.op == "DeleteViaWMI") {
      EXPECT_EQ(c.Var("mode"), "destroy");
      EXPECT_NE(c.Var("p"), vanished.WMIPath) << "a vanished checkpoint is not removed";
    }
  }
  EXPECT_EQ(CallsOf("DeleteViaWMI"), 1u);
  const std::string text = logs->Text();
  EXPECT_NE(text.find("forgetting a checkpoint entry for a VM that no longer exists"),
            std::string::npos);
  EXPECT_NE(text.find("checkpoint from an earlier run is already gone"), std::string::npos);
}

// One entry passes through three states. This process's own fresh row is kept; with a failed
// attempt on it, the marker of another run still keeps it; once that marker is gone, the failed
// attempt lets the sweep destroy it.
TEST_F(Owned, SweepKeepsThisProcessAndOtherRuns) {
  SetHost(json::array({VMRecord(kVM, "web01")}));
  hyperv::Checkpoint mine = Leftover(kVM, ::getpid(), Now());
  EXPECT_FALSE(CleanupOwnedCheckpoints(Context::Background(), &cfg, log));
  EXPECT_EQ(Registry().size(), 1u);
  EXPECT_NE(logs->Text().find("recorded by this process, whose deferred merge has not run yet"),
            std::string::npos);

  // Any pid other than the own one will do, since otherRunInProgress ignores a marker that carries
  // this process's pid.
  WriteMarker(::getpid() + 100000);  // a fresh marker of another process
  ASSERT_FALSE(checkpoint::MarkFailed(checkpointsPath(&cfg), mine.InstanceID,
                                      Error::New("busy")));
  EXPECT_FALSE(CleanupOwnedCheckpoints(Context::Background(), &cfg, log));
  EXPECT_EQ(Registry().size(), 1u);
  EXPECT_NE(logs->Text().find("another backup run of this agent is in progress"),
            std::string::npos);
  // Covers both sweeps so far, so the single removal counted at the end is the third sweep's.
  EXPECT_EQ(CallsOf("DeleteViaWMI"), 0u);

  ASSERT_EQ(::unlink((dir.path() + "/backup-running.json").c_str()), 0);
  EXPECT_FALSE(CleanupOwnedCheckpoints(Context::Background(), &cfg, log));
  EXPECT_TRUE(Registry().empty()) << "one failed attempt lifts the protection";
  EXPECT_EQ(CallsOf("DeleteViaWMI"), 1u);
}

TEST_F(Owned, PerVMStepKeepsWhatIsNotOurs) {
  // 26 hours and 30 minutes ago, which the warning has to show as 26.5 h; the same string is
  // expected in its text.
  const std::string created = FormatRFC3339(Now() - hours(26) - std::chrono::minutes(30), false);
  json rec = VMRecord(kVM, "web01");
  rec["snapshots"] = json::array({{{"guid", "00000077-0000-4000-8000-000000000001"},
                                   {"kind", "recovery"},
                                   {"name", "foreign"},
                                   {"created", created},
                                   {"disks", json::array({"D:\\VMs\\web01.vhdx"})}}});
  SetHost(json::array({rec}));
  hyperv::Checkpoint other = Leftover(kVM, 1);
  // Records the instance id of web01's checkpoint again, now under db01. The listing of web01 then
  // holds an id the registry knows, but for another VM, and that must not be enough to remove it.
  ASSERT_FALSE(checkpoint::Record(checkpointsPath(&cfg),
                                  {.VMID = kOtherVM, .VM = "db01", .InstanceID = other.InstanceID,
                                   .Created = Now() - hours(1), .PID = 1}));

  OwnedLeftovers r = ClearOwnedLeftovers(Context::Background(), cfg, vm, Listed(kVM), log);
  EXPECT_FALSE(r.err) << r.err.Message();
  // The foreign checkpoint without an entry and the one recorded for the other VM.
  ASSERT_EQ(r.kept.size(), 2u);
  EXPECT_EQ(CallsOf("DeleteViaWMI"), 0u);
  EXPECT_NE(logs->Text().find(fmt::format("recorded for VM {}, not {}", kOtherVM, kVM)),
            std::string::npos);
  // Only the first kept one is passed, which is the foreign one because kept follows the listed
  // order.
  std::vector<std::string> warnings =
      warnForeignCheckpoints({r.kept[0]}, log.With({{"vm", "web01"}}));
  ASSERT_EQ(warnings.size(), 1u);
  const std::string text = logs->Text();
  const size_t warned = text.find("existing recovery checkpoint was not removed");
  ASSERT_NE(warned, std::string::npos) << text;
  const std::string line = text.substr(warned, text.find('\n', warned) - warned);
  // The first and the last match are the same, so the name stands on the line once: it comes from
  // the logger, and the function must not add it again.
  EXPECT_EQ(line.find("vm=web01"), line.rfind("vm=web01")) << line;
  EXPECT_NE(line.find("vm=web01"), std::string::npos) << line;
  EXPECT_EQ(warnings[0], "a recovery checkpoint created at " + created +
                             " (26.5 h old) was not removed and is left in place; it may belong "
                             "to another backup product or to a run in progress");
}

TEST_F(Owned, PerVMStepFailedRemovalAndDamagedRegistry) {
  // Both ways of deleting are made to fail, so the cmdlet cannot make up for the WMI error and the
  // removal as a whole fails.
  SetHost(json::array({VMRecord(kVM, "web01",
                                {{"DeleteViaWMI", {{"throw", "WMI said no"}}},
                                 {"DeleteViaCmdlet", {{"throw", "cmdlet said no"}}}})}));
  Leftover(kVM, 1);
  OwnedLeftovers r = ClearOwnedLeftovers(Context::Background(), cfg, vm, Listed(kVM), log);
  EXPECT_TRUE(r.err);
  // The checkpoint is reported as kept and its row stays, with the attempt counted from 0 to 1.
  ASSERT_EQ(r.kept.size(), 1u);
  ASSERT_EQ(Registry().size(), 1u);
  EXPECT_EQ(Registry()[0].Attempts, 1);

  // JSON cut off in the middle, so the registry exists but cannot be parsed.
  ASSERT_FALSE(WriteFileAtomic(checkpointsPath(&cfg), "[{\"instance_id\":", 0644));
  r = ClearOwnedLeftovers(Context::Background(), cfg, vm, Listed(kVM), log);
  EXPECT_EQ(r.kept.size(), 1u);
  EXPECT_TRUE(r.err.Message().starts_with(
      "read this agent's checkpoint registry, so its own leftovers cannot be told apart from "
      "another product's: "))
      << r.err.Message();
  EXPECT_FALSE(CleanupOwnedCheckpoints(Context::Background(), &cfg, log).ok());
  // Compares the file's bytes after both the per-VM step and the sweep have met it; writing a new
  // registry over it would lose the record of what this agent owns.
  EXPECT_EQ(*ReadFile(checkpointsPath(&cfg)), "[{\"instance_id\":") << "nothing rewrites it";
}

// Listings are outside input: only an id that matches an entry (ignoring
// case) is ever removed, whatever else the listing lacks.
TEST_F(Owned, OddListingsAreJudgedByTheRules) {
  SetHost(json::array({VMRecord(kVM, "web01")}));
  hyperv::Checkpoint cp = Leftover(kVM, 1);
  std::string lower = cp.InstanceID;
  // The cast is needed because tolower is undefined for a negative char.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string guid = cp.InstanceID.substr(cp.InstanceID.find(':') + 1);
  // An empty id, the bare guid in braces without its prefix, and the full id in lower case with a
  // time that does not parse. Only the last one matches the entry, so the first two are kept in
  // this order.
  std::vector<hyperv::StaleCheckpoint> existing = {
      {.WMIPath = "", .InstanceID = "", .Name = "", .CreationTime = "", .AgeHours = 0},
      {.WMIPath = "", .InstanceID = "{" + guid + "}", .Name = "", .CreationTime = "x",
       .AgeHours = 0},
      {.WMIPath = cp.WMIPath, .InstanceID = lower, .Name = "", .CreationTime = "not a time",
       .AgeHours = 0},
  };
  OwnedLeftovers r = ClearOwnedLeftovers(Context::Background(), cfg, vm, existing, log);
  EXPECT_FALSE(r.err) << r.err.Message();
  ASSERT_EQ(r.kept.size(), 2u);
  EXPECT_EQ(r.kept[1].InstanceID, "{" + guid + "}");
  EXPECT_TRUE(Registry().empty());
  EXPECT_EQ(CallsOf("DeleteViaWMI"), 1u);
}

// A VM name is only ever a value: it reaches PowerShell as nothing but a
// message, and the log quotes it.
TEST_F(Owned, HostileVMNameStaysAValue) {
  const std::string name = "we\"b$(Remove-Item C:\\)\n01";
  // Both deletions fail, so the name also passes through the error messages and the log lines of a
  // failed removal.
  SetHost(json::array({VMRecord(kVM, "web01",
                                {{"DeleteViaWMI", {{"throw", "WMI said no"}}},
                                 {"DeleteViaCmdlet", {{"throw", "cmdlet said no"}}}})}));
  hyperv::Checkpoint cp = Leftover(kVM, 1);
  checkpoint::Owner o{.VMID = kVM, .VM = name, .InstanceID = cp.InstanceID,
                      .WMIPath = cp.WMIPath, .Created = Now() - hours(1), .PID = 1};
  // Same instance id as the row Leftover wrote, this time with the odd name.
  ASSERT_FALSE(checkpoint::Record(checkpointsPath(&cfg), o));
  Error err = CleanupOwnedCheckpoints(Context::Background(), &cfg, log);
  EXPECT_TRUE(err);
  EXPECT_EQ(Registry()[0].Attempts, 1);
  for (const auto& c : fake.Calls()) {
    EXPECT_EQ(c.script.find("Remove-Item"), std::string::npos) << c.op;
    for (const auto& [k, v] : c.vars) EXPECT_EQ(v.find("Remove-Item"), std::string::npos) << k;
  }
  // The quote, the backslash and the newline are escaped, so the name cannot end its value or
  // start a log line of its own.
  EXPECT_NE(logs->Text().find(R"(vm="we\"b$(Remove-Item C:\\)\n01")"), std::string::npos)
      << logs->Text();
}

// A process id is reused across a restart: a row this pid wrote before the
// process started is a former process's leftover.
TEST_F(Owned, SamePidBeforeThisProcessStarted) {
  SetHost(json::array({VMRecord(kVM, "web01")}));
  // With the start one hour ago, the first row is six hours old and the second 55 minutes. Both
  // carry this pid, but only the first predates the process and is removed.
  const Clock::time_point started = Now() - hours(1);
  processStartTime = [started] { return std::optional<Clock::time_point>(started); };
  Leftover(kVM, ::getpid(), started - hours(5));
  Leftover(kVM, ::getpid(), started + std::chrono::minutes(5));
  OwnedLeftovers r = ClearOwnedLeftovers(Context::Background(), cfg, vm, Listed(kVM), log);
  EXPECT_FALSE(r.err) << r.err.Message();
  ASSERT_EQ(r.kept.size(), 1u);
  ASSERT_EQ(Registry().size(), 1u);
  // The counts alone would not show which one survived; this ties the remaining row to the kept
  // checkpoint.
  EXPECT_TRUE(checkpoint::SameInstance(Registry()[0].InstanceID, r.kept[0].InstanceID));
}

// Needs no fixture, because checkMerge works on the result it is given and touches neither host
// nor registry.
TEST(CheckMerge, Outcomes) {
  Logger log;
  auto result = [](bool verified, bool merged, std::vector<std::string> leaked, double secs,
                   std::string note) {
    hyperv::MergeResult r;
    r.Verified = verified;
    r.Merged = merged;
    r.Leaked = std::move(leaked);
    r.Seconds = secs;
    r.Note = std::move(note);
    return r;
  };
  // Merged is false here too, yet no text comes back, because an unverified merge is not reported
  // as a failed one.
  EXPECT_EQ(checkMerge(result(false, false, {}, 0, "gone"), log), "");
  EXPECT_EQ(checkMerge(result(true, true, {}, 1, ""), log), "");
  EXPECT_EQ(checkMerge(result(true, false, {"a.avhdx"}, 12.4, "note"), log),
            "checkpoint AVHDX not merged after 12s: a.avhdx (note)");
  // Several files are joined with a comma, and the empty note leaves no parentheses.
  EXPECT_EQ(checkMerge(result(true, false, {"a.avhdx", "b.avhdx"}, 3, ""), log),
            "checkpoint AVHDX not merged after 3s: a.avhdx, b.avhdx");
}

}  // namespace
}  // namespace vellbrim::agent
