/*
 * Pins the exact wording of the schedule display and the next start times, going through the
 * config schedule parser, so the parser's messages and time format are part of what is expected.
 * The first test compares whole line lists from a table; the second works from one fixed Monday
 * morning in a fixed time zone.
 */
#include "schedjob/describe.h"

#include <gtest/gtest.h>

#include "testing/support/env.h"

namespace vellbrim::schedjob {
namespace {

using Lines = std::vector<std::string>;

TEST(DescribeSchedule, Lines) {
  struct Case {
    Schedule s;
    Lines want;
  };
  Job nightly{.Name = "Nightly", .Times = {"01:30"}, .VMs = {"Db", "Web"},
              .Destinations = {"", "store1"}};
  Job files{.Name = "Files", .Times = {"13:30", "01:30"}, .Weekdays = {"Sunday", "MON"},
            .Destination = "store1", .Paths = {R"(D:\Data)", R"(E:\x)"}};
  Job all{.Name = "All", .Times = {"07:05"}};
  // Has no times. It is listed after a valid job below, to show that the valid job's line is
  // dropped too.
  Job weekly{.Name = "Weekly"};
  Job bad_day{.Name = "Bad", .Times = {"01:00"}, .Weekdays = {"Mo"}};
  Job nameless{.Name = " ", .Times = {"01:00"}};
  // The flat cases show the canonical form: 19:00, 7:05, 19:00 comes out sorted, padded and
  // without the duplicate as "07:05, 19:00", and Sunday, MON as "mon, sun".
  for (const Case& c : std::vector<Case>{
           {{.Times = {"19:00", "7:05", "19:00"}}, {"07:05, 19:00 daily (from config)"}},
           {{.Times = {"07:05"}, .Weekdays = {"Sunday", "MON"}}, {"07:05 on mon, sun (from config)"}},
           {{.Times = {"07:05"}, .Weekdays = {"Mo"}},
            {R"(invalid (schedule.weekdays: unknown day "Mo"))"}},
           {{.Times = {"7.05"}}, {R"(invalid (schedule.times: "7.05" is not HH:MM))"}},
           {{.Source = "manager"}, {"none configured (no scheduled backups)"}},
           {{.Source = "manager", .Jobs = {nightly}},
            {"1 job (from manager)", "Nightly: 01:30 daily; VMs: Db, Web; to PBS then store1"}},
           {{.Jobs = {files, all}},
            {"2 jobs (from config)",
             R"(Files: 01:30, 13:30 on mon, sun; folders: D:\Data, E:\x; to store1)",
             "All: 07:05 daily; every selected VM; to PBS"}},
           {{.Jobs = {nightly, weekly}}, {R"(invalid (job "Weekly" has no times))"}},
           {{.Jobs = {bad_day}}, {R"(invalid (job "Bad": schedule.weekdays: unknown day "Mo"))"}},
           {{.Jobs = {nameless}}, {"invalid (a scheduled job has no name)"}},
       }) {
    EXPECT_EQ(DescribeSchedule(c.s), c.want) << c.want.front();
  }
}

TEST(NextScheduled, NineDaysInLocalTime) {
  // Fixes the local zone at UTC+1 in January, so 09:00 local is 08:00 UTC on whatever machine runs
  // the test.
  testsupport::ScopedTZ tz("CET-1CEST,M3.5.0,M10.5.0/3");
  using namespace std::chrono;
  // Monday 2026-01-05 10:00 local is 09:00 UTC.
  const Clock::time_point monday_10 = sys_days(2026y / 1 / 5) + hours(9);
  const Clock::time_point tuesday_9 = sys_days(2026y / 1 / 6) + hours(8);
  const Clock::time_point next_monday_9 = sys_days(2026y / 1 / 12) + hours(8);

  EXPECT_EQ(NextScheduled({.Times = {"09:00"}}, monday_10), tuesday_9);
  // Monday 09:00 is already an hour past, so a schedule for Mondays only moves on a full week.
  EXPECT_EQ(NextScheduled({.Times = {"09:00"}, .Weekdays = {"mon"}}, monday_10), next_monday_9);
  // A slot equal to now does not count as next: 10:00 is passed over and 12:00 is returned.
  EXPECT_EQ(NextScheduled({.Times = {"10:00", "12:00"}}, monday_10), monday_10 + hours(2));
  EXPECT_EQ(NextScheduled({}, monday_10), Clock::time_point{});

  Job a{.Name = "A", .Times = {"11:00"}};
  Job b{.Name = "B", .Times = {"10:30"}};
  Job broken{.Name = "C", .Times = {"99:00"}};
  EXPECT_EQ(NextScheduled({.Jobs = {a, b}}, monday_10), monday_10 + minutes(30));
  // Job A alone would give 11:00, but the unreadable time in the other job turns the whole answer
  // into the zero time.
  EXPECT_EQ(NextScheduled({.Jobs = {a, broken}}, monday_10), Clock::time_point{});
}

}  // namespace
}  // namespace vellbrim::schedjob
