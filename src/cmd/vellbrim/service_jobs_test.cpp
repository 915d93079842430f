/*
 * Drives runDueJobs with fixed times and real schedules built by agent::JobSchedules, then looks
 * at the slot map, the recorded runs and the queue in runState. One test follows two due jobs
 * through a pass and repeats the pass a minute later; the other passes null maps and no save
 * callback.
 */
#include "cmd/vellbrim/service_jobs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <tuple>

#include "config/config.h"
#include "testing/support/env.h"

namespace vellbrim::cli {
namespace {

using namespace std::chrono_literals;

// Tuesday 2025-03-04 02:00 UTC, so the next daily slot is Wed 2025-03-05 02:00, as the log text in
// the second test expects.
const Clock::time_point kTwoAM = Clock::time_point(std::chrono::sys_days(std::chrono::year(2025) /
                                                                         3 / 4)) +
                                 2h;

// Paths make agent::IsFile take the job for a file job; without them it is a VM job. Both kinds
// run daily at 02:00.
config::Job NamedJob(const std::string& name, bool file) {
  config::Job j;
  j.Name = name;
  j.Times = std::vector<std::string>{"02:00"};
  if (file) {
    j.Paths = {"C:\\data"};
  } else {
    j.VMs = {"web"};
  }
  return j;
}

// A due job's run is recorded, then its slot stored and saved, before the
// run is queued under the job's run key and display name; a second pass at
// the same time queues nothing more.
TEST(RunDueJobs, SavesTheSlotBeforeQueueingTheRun) {
  // Schedule times are local, so the zone is pinned to make "02:00" equal kTwoAM on any machine.
  testsupport::ScopedTZ tz("UTC0");
  config::ScheduleConfig sc;
  sc.Jobs = {NamedJob("Nightly", false), NamedJob("Docs", true)};
  auto jobs = agent::JobSchedules(sc);
  ASSERT_TRUE(jobs.has_value()) << jobs.error().Message();

  runState rs;
  // The slots are a day old and the fingerprints match the jobs' times, so nothing is armed and
  // today's 02:00 is due.
  agent::SlotMap slots{{"Nightly", kTwoAM - 24h}, {"Docs", kTwoAM - 24h}};
  agent::FingerprintMap prints{{"Nightly", "times=02:00;weekdays="},
                               {"Docs", "times=02:00;weekdays="}};
  // Jobs at the slot, runs recorded, a run queued.
  std::vector<std::tuple<int, size_t, bool>> saves;
  // The callback photographs the state at each save. The first sees Nightly's slot and record with
  // nothing queued, {1, 1, false}; the second sees both jobs stored and Nightly already queued,
  // {2, 2, true}.
  auto save = [&] {
    int at_slot = 0;
    for (const auto& [name, slot] : slots) at_slot += slot == kTwoAM;
    saves.emplace_back(at_slot, rs.slots.list().size(), rs.q->Busy());
  };
  auto log = std::make_shared<CaptureHandler>();
  agent::SlotMap got = runDueJobs("C:\\cfg\\config.json", *jobs, &slots, &prints, save,
                                  kTwoAM + 1min, Logger(log), serviceHandler{}, rs);
  EXPECT_EQ(got, slots);
  EXPECT_EQ(slots.at("Nightly"), kTwoAM);
  EXPECT_EQ(slots.at("Docs"), kTwoAM);
  EXPECT_EQ(saves, (std::vector<std::tuple<int, size_t, bool>>{{1, 1, false}, {2, 2, true}}));
  const std::vector<slotRun> recorded = rs.slots.list();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[1], (slotRun{.Key = "filejob:docs", .Name = "file job Docs", .Job = "Docs",
                                  .Slot = kTwoAM, .Queued = kTwoAM + 1min, .Started = {}}));

  auto [first, ok1] = rs.q->Next(Context::Background());
  ASSERT_TRUE(ok1);
  EXPECT_EQ(first.Key, "job:nightly");
  EXPECT_EQ(first.Name, "job Nightly");
  rs.q->Finish();
  auto [second, ok2] = rs.q->Next(Context::Background());
  ASSERT_TRUE(ok2);
  EXPECT_EQ(second.Key, "filejob:docs");
  EXPECT_EQ(second.Name, "file job Docs");
  rs.q->Finish();

  // Both runs were taken and finished above, so a busy queue after this pass could only come from
  // a run queued again.
  saves.clear();
  runDueJobs("C:\\cfg\\config.json", *jobs, &slots, &prints, save, kTwoAM + 2min, Logger(log),
             serviceHandler{}, rs);
  EXPECT_TRUE(saves.empty());
  EXPECT_FALSE(rs.q->Busy());
}

// Without stored maps the pass arms every job and hands back their slots.
TEST(RunDueJobs, MissingMapsStartEmpty) {
  testsupport::ScopedTZ tz("UTC0");
  config::ScheduleConfig sc;
  sc.Jobs = {NamedJob("Nightly", false)};
  auto jobs = agent::JobSchedules(sc);
  ASSERT_TRUE(jobs.has_value());
  runState rs;
  auto log = std::make_shared<CaptureHandler>();
  agent::SlotMap got = runDueJobs("C:\\cfg\\config.json", *jobs, nullptr, nullptr, nullptr,
                                  kTwoAM + 1h, Logger(log), serviceHandler{}, rs);
  // The 02:00 slot counts as handled although no run was queued for it at 03:00.
  EXPECT_EQ(got, (agent::SlotMap{{"Nightly", kTwoAM}}));
  EXPECT_FALSE(rs.q->Busy());
  EXPECT_THAT(log->Text(), ::testing::HasSubstr(
                               "msg=\"job schedule set; its first run is at Wed 2025-03-05 02:00, "
                               "and earlier slots are not caught up\" job=Nightly change=new"));
}

}  // namespace
}  // namespace vellbrim::cli
