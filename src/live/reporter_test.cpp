#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/gotext.h"
#include "live/reporter.h"
#include "live/wake_test.h"

namespace vellbrim::live {
namespace {

using testing::Quiet;
using testing::Woke;

using std::chrono::seconds;

constexpr uint64_t MiB = 1024 * 1024;

Clock::time_point at(const char* text) { return *ParseRFC3339(text); }

TEST(ReporterTest, Round1RoundsHalvesUp) {
  EXPECT_DOUBLE_EQ(round1(1.25), 1.3);
  EXPECT_DOUBLE_EQ(round1(1.24), 1.2);
  EXPECT_DOUBLE_EQ(round1(0), 0);
}

TEST(ReporterTest, DiskProgressSmoothsRatesEveryTwoSeconds) {
  const Clock::time_point t0 = at("2026-03-01T02:00:00Z");
  ScopedClock clock(t0);
  auto r = New("service");
  r->RunStarted("backup", {"web"});
  struct Step {
    int at_s;
    uint64_t done, total, sent;
    double pct;
    uint64_t done_bytes, sent_bytes;
    double read, sent_rate;
  };
  const Step steps[] = {
      // The first report sets done_bytes and leaves the rates 0.
      {0, 10 * MiB, 100 * MiB, 5 * MiB, 10, 10 * MiB, 5 * MiB, 0, 0},
      // Within 2 s of the sample: only pct and total change.
      {1, 20 * MiB, 100 * MiB, 8 * MiB, 20, 10 * MiB, 5 * MiB, 0, 0},
      // 4 s later: half of 40 MiB / 4 s and half of 20 MiB / 4 s.
      {4, 50 * MiB, 100 * MiB, 25 * MiB, 50, 50 * MiB, 25 * MiB, 5, 2.5},
      // Backwards progress counts 0 bytes: the old rates halve.
      {6, 40 * MiB, 100 * MiB, 25 * MiB, 40, 40 * MiB, 25 * MiB, 2.5, 1.3},
      // A total of 0 leaves pct.
      {7, 60 * MiB, 0, 30 * MiB, 40, 40 * MiB, 25 * MiB, 2.5, 1.3},
      // Done equal to total zeroes the rates.
      {8, 100 * MiB, 100 * MiB, 90 * MiB, 100, 100 * MiB, 90 * MiB, 0, 0},
  };
  for (const Step& s : steps) {
    clock.Set(t0 + seconds(s.at_s));
    r->DiskProgress("db", "drive-scsi0.img.fidx", s.done, s.total, s.sent);
    State st = r->Snapshot();
    ASSERT_EQ(st.VMs.size(), 2u);
    // A VM that RunStarted did not list is added as pending.
    EXPECT_EQ(st.VMs[1].Name, "db");
    EXPECT_EQ(st.VMs[1].Status, "pending");
    ASSERT_EQ(st.VMs[1].Disks.size(), 1u);
    const DiskState& d = st.VMs[1].Disks[0];
    EXPECT_DOUBLE_EQ(d.Pct, s.pct) << s.at_s;
    EXPECT_EQ(d.DoneBytes, s.done_bytes) << s.at_s;
    EXPECT_EQ(d.SentBytes, s.sent_bytes) << s.at_s;
    EXPECT_EQ(d.TotalBytes, s.total) << s.at_s;
    EXPECT_DOUBLE_EQ(d.ReadMiBs, s.read) << s.at_s;
    EXPECT_DOUBLE_EQ(d.SentMiBs, s.sent_rate) << s.at_s;
  }
  // Progress and phases never wake the poster; RunStarted did, once.
  r->Phase("db", "disk");
  EXPECT_TRUE(Woke(*r));
  EXPECT_TRUE(Quiet(*r));
  EXPECT_EQ(r->Snapshot().VMs[1].Phase, "disk");
}

TEST(ReporterTest, RunAndVMLifecycle) {
  const Clock::time_point t0 = at("2026-03-01T02:00:00Z");
  ScopedClock clock(t0);
  auto r = New("cli");

  // Without RunStarted, the finish time is the start and "backup" the command.
  clock.Set(t0 + seconds(5));
  r->RunFinished(Error::New("no vms"));
  State st = r->Snapshot();
  ASSERT_TRUE(st.LastRun);
  EXPECT_EQ(st.LastRun->Command, "backup");
  EXPECT_EQ(st.LastRun->StartedAt, t0 + seconds(5));
  EXPECT_EQ(st.LastRun->FinishedAt, t0 + seconds(5));
  EXPECT_FALSE(st.LastRun->OK);
  EXPECT_EQ(st.LastRun->Error, "no vms");

  r->RunStarted("files", {"D:\\a", "D:\\b"});
  r->VMStarted("D:\\a");
  r->Phase("D:\\a", "scan");
  clock.Set(t0 + seconds(10));
  vmresult::VMResult ok;
  ok.Consistency = "application";
  ok.Warnings = {"slow"};
  ok.Duration = std::chrono::milliseconds(61'250);
  r->VMFinished("D:\\a", ok);
  vmresult::VMResult failed;
  failed.Err = Error::New("export failed");
  r->VMFinished("D:\\b", failed);
  st = r->Snapshot();
  EXPECT_EQ(st.Status, "running");
  ASSERT_EQ(st.VMs.size(), 2u);
  EXPECT_EQ(st.VMs[0].Status, "ok");
  EXPECT_EQ(st.VMs[0].Phase, "");
  EXPECT_EQ(st.VMs[0].StartedAt, t0 + seconds(5));
  EXPECT_EQ(st.VMs[0].Consistency, "application");
  EXPECT_EQ(st.VMs[0].Warnings, std::vector<std::string>{"slow"});
  EXPECT_DOUBLE_EQ(st.VMs[0].Seconds, 61.3);
  EXPECT_EQ(st.VMs[1].Status, "failed");
  EXPECT_EQ(st.VMs[1].Error, "export failed");

  clock.Set(t0 + seconds(20));
  r->RunFinished(Error{});
  st = r->Snapshot();
  EXPECT_EQ(st.Status, "idle");
  EXPECT_FALSE(st.StartedAt.has_value());
  EXPECT_EQ(st.Command, "files");
  EXPECT_EQ(st.VMs.size(), 2u);
  EXPECT_EQ(st.LastRun->Command, "files");
  EXPECT_EQ(st.LastRun->StartedAt, t0 + seconds(5));
  EXPECT_EQ(st.LastRun->FinishedAt, t0 + seconds(20));
  EXPECT_TRUE(st.LastRun->OK);
}

// A setter wakes the poster when it changed the state; the same value set
// again changes nothing and wakes nothing, but for the members that hold a
// new record on every call.
TEST(ReporterTest, EverySetterButScheduleWakesOnChange) {
  auto r = New("service");
  ScheduleJob job;
  job.Name = "Nightly";
  struct Case {
    const char* name;
    std::function<void()> call;
    bool again_wakes = false;
  };
  const std::vector<Case> setters = {
      {"file volumes", [&] { r->SetFileVolumes({FileVolume{"D:", "active", 0}}); }},
      {"file runs", [&] { r->SetFileRuns({}); }},
      {"file progress", [&] { r->SetFileProgress(std::make_unique<progress::FileProgress>()); },
       true},
      {"file progress none", [&] { r->SetFileProgress(nullptr); }, true},
      {"hyperv", [&] { r->SetHyperV(false); }},
      {"file destinations", [&] { r->SetFileDestinations(true); }},
      {"file exclusions", [&] { r->SetFileExclusions(true); }},
      {"pack v2", [&] { r->SetFilePackV2(true); }},
      {"browse", [&] { r->SetBrowse(Browse{}); }},
      {"update",
       [&] {
         Update u;
         u.Version = "2";
         r->SetUpdate(u);
       }},
      {"update none", [&] { r->SetUpdate(std::nullopt); }},
      {"inventory", [&] { r->SetInventory({}); }},
      {"volumes", [&] { r->SetVolumes({}); }},
      {"destinations", [&] { r->SetDestinations({}); }},
      {"local runs", [&] { r->SetLocalRuns({}); }},
      {"schedule jobs", [&] { r->SetScheduleJobs({job}); }},
      {"command result", [&] { r->SetCommandResult(cmdresults::Result{1, true, ""}); }, true},
      {"vm started", [&] { r->VMStarted("web"); }, true},
      {"vm finished", [&] { r->VMFinished("web", {}); }, true},
  };
  for (const Case& c : setters) {
    c.call();
    EXPECT_TRUE(Woke(*r)) << c.name;
    EXPECT_TRUE(Quiet(*r)) << c.name;
    c.call();
    if (c.again_wakes) {
      EXPECT_TRUE(Woke(*r)) << c.name << " again";
    }
    EXPECT_TRUE(Quiet(*r)) << c.name << " again";
  }
  // A changed list wakes again.
  job.Times = std::vector<std::string>{"02:00"};
  r->SetScheduleJobs({job});
  EXPECT_TRUE(Woke(*r));
  // One pending wake absorbs a burst.
  r->SetHyperV(true);
  r->SetVolumes({});
  r->SetFilePackV2(false);
  EXPECT_TRUE(Woke(*r));
  EXPECT_TRUE(Quiet(*r));

  // None does nothing; an id already waiting adds nothing.
  r->SetCommandResult(std::nullopt);
  EXPECT_TRUE(Quiet(*r));
  EXPECT_EQ(r->PendingResults(), 1);
  // The result rides on posts, never in the state itself.
  JsonWriter w;
  r->Snapshot().WriteJson(w);
  EXPECT_EQ(w.str().find("command_result"), std::string::npos);
  EXPECT_EQ(r->ResultHead(), (cmdresults::Result{1, true, ""}));
}

TEST(ReporterTest, SetScheduleKeepsTheInstantAndNeverWakes) {
  auto r = New("service");
  const Clock::time_point next = at("2026-03-02T02:00:00Z");
  r->SetSchedule(next, std::nullopt);
  EXPECT_EQ(r->Snapshot().NextRun, next);
  // The same instant written in another zone.
  r->SetSchedule(at("2026-03-02T03:00:00+01:00"), LastRun{"backup", next, next, true, ""});
  State st = r->Snapshot();
  EXPECT_EQ(st.NextRun, next);
  ASSERT_TRUE(st.LastRun);
  // None leaves last_run; a zero time clears next_run.
  r->SetSchedule(Clock::time_point{}, std::nullopt);
  st = r->Snapshot();
  EXPECT_FALSE(st.NextRun.has_value());
  EXPECT_TRUE(st.LastRun);
  EXPECT_TRUE(Quiet(*r));
}

TEST(ReporterTest, VMNamesAfterInventoryOnly) {
  auto r = New("service");
  EXPECT_FALSE(r->VMNames().has_value());
  r->SetInventory({});
  ASSERT_TRUE(r->VMNames().has_value());
  EXPECT_TRUE(r->VMNames()->empty());
  r->SetInventory({VM{"Web", "Running", true, 2, "", {}}, VM{"ÄDB", "Off", false, 1, "", {}}});
  EXPECT_EQ(r->VMNames(), (std::set<std::string>{"web", "ädb"}));
}

}  // namespace
}  // namespace vellbrim::live
