/*
 * Checks schedule parsing and slot arithmetic under one known time zone. MustParse builds a
 * Schedule from text, Utc builds the instants, and the tests compare what Last, Next, Due and
 * String give. Inputs and expected instants are in UTC while the schedule's times are local, so
 * expected values differ from the configured times by one hour in winter and two in summer.
 */
#include "config/schedule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/support/env.h"

namespace vellbrim::config {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Central European time with its daylight-saving rules, independent of the
// zone files on the machine.
constexpr const char* kZone = "CET-1CEST,M3.5.0,M10.5.0/3";

// The zone string is in POSIX form: UTC+1 in winter and UTC+2 from the last Sunday of March to the
// last Sunday of October. Tests that compute slots need this fixture, because the schedule code
// reads the process's time zone.
class ScheduleTest : public ::testing::Test {
 protected:
  testsupport::ScopedTZ tz_{kZone};
};

// A catch-up of 0 leaves the default of 12 hours in place. If parsing fails, the failure is
// recorded and an empty schedule is returned.
Schedule MustParse(std::vector<std::string> times, std::vector<std::string> weekdays = {},
                   double catch_up_hours = 0) {
  ScheduleConfig c;
  c.Times = std::move(times);
  c.Weekdays = std::move(weekdays);
  c.CatchUpHours = catch_up_hours;
  auto s = c.Parse();
  EXPECT_TRUE(s.has_value()) << s.error().Message();
  return s.value_or(Schedule{});
}

// A UTC instant.
Clock::time_point Utc(year_month_day d, minutes tod, Duration extra = 0ns) {
  return Clock::time_point(sys_days(d)) + tod + extra;
}

TEST_F(ScheduleTest, ParseReadsTimesAndWeekdays) {
  struct Case {
    std::vector<std::string> times;
    std::vector<std::string> weekdays;
    std::string want;
  };
  // The first row's three spellings all parse to minute 425 and collapse into one. The others show
  // sorting by time, not by text, weekdays listed from Monday whatever the input order, and
  // "Monsoon" accepted for its first three letters. Without times the weekdays are not printed.
  const Case cases[] = {
      {{"7:05", "07:05", " 07:05\t"}, {}, "07:05 daily"},
      {{"14:30", "2:00", "0:00", "23:59"}, {}, "00:00, 02:00, 14:30, 23:59 daily"},
      {{"2:00", "14:30"}, {"fri", "mon"}, "02:00, 14:30 on mon, fri"},
      {{"02:00"}, {"Monday", "MON", " mon ", "Monsoon"}, "02:00 on mon"},
      {{"02:00"}, {"sun", "Saturday", "wednesday"}, "02:00 on wed, sat, sun"},
      {{}, {"mon"}, "none"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MustParse(c.times, c.weekdays).String(), c.want);
  }
}

TEST(ParseTimeOfDay, ClockTimesOnly) {
  // 7 * 60 + 30 = 450 minutes after midnight.
  EXPECT_EQ(ParseTimeOfDay("7:30"), minutes(450));
  EXPECT_EQ(ParseTimeOfDay("00:00"), minutes(0));
  EXPECT_EQ(ParseTimeOfDay("23:59"), minutes(23 * 60 + 59));
  // The function itself trims nothing, so " 7:30" fails here although Parse, which trims first,
  // would accept it. The hour may have one digit but the minute needs two. The last entry uses
  // characters that are not ASCII digits.
  for (const char* bad : {"24:00", "22:0", "7:30 ", " 7:30", "", ":30", "123:00", "7:5", "07:05:00",
                          "7.05", "+7:30", "\xd9\xa7:\xd9\xa3\xd9\xa0"}) {
    EXPECT_FALSE(ParseTimeOfDay(bad)) << bad;
  }
}

TEST_F(ScheduleTest, ParseRefusals) {
  struct Case {
    std::vector<std::string> times;
    std::vector<std::string> weekdays;
    std::string want;
  };
  // The message quotes the entry as it was written, spaces included, and names the first bad one
  // even when valid entries come before it. "dimanche" is quoted whole although only its first
  // three letters are compared.
  const Case cases[] = {
      {{"7:5"}, {}, R"(schedule.times: "7:5" is not HH:MM)"},
      {{"01:00", "24:00"}, {}, R"(schedule.times: "24:00" is not HH:MM)"},
      {{"07:05:00"}, {}, R"(schedule.times: "07:05:00" is not HH:MM)"},
      {{"7.05"}, {}, R"(schedule.times: "7.05" is not HH:MM)"},
      {{" 12:60 "}, {}, R"(schedule.times: " 12:60 " is not HH:MM)"},
      {{"007:00"}, {}, R"(schedule.times: "007:00" is not HH:MM)"},
      {{"+7:00"}, {}, R"(schedule.times: "+7:00" is not HH:MM)"},
      {{""}, {}, R"(schedule.times: "" is not HH:MM)"},
      {{"02:00"}, {"mon", "mo"}, R"(schedule.weekdays: unknown day "mo")"},
      {{"02:00"}, {""}, R"(schedule.weekdays: unknown day "")"},
      {{"02:00"}, {"dimanche"}, R"(schedule.weekdays: unknown day "dimanche")"},
  };
  for (const Case& c : cases) {
    ScheduleConfig cfg;
    cfg.Times = c.times;
    cfg.Weekdays = c.weekdays;
    auto s = cfg.Parse();
    ASSERT_FALSE(s.has_value()) << c.want;
    EXPECT_EQ(s.error().Message(), c.want);
  }
}

TEST_F(ScheduleTest, CatchUpAndPollSpans) {
  struct Case {
    double catch_up_hours;
    double poll_minutes;
    Duration catch_up;
    Duration poll;
  };
  // Zero keeps both defaults. A negative catch-up becomes zero, but a negative poll interval falls
  // back to 15 minutes. A poll of 0.25 minutes is raised to one, 2.5 gives 150 seconds, and huge
  // values stop at the largest duration instead of overflowing.
  const Case cases[] = {
      {0, 0, 12h, 15min},
      {-4, -3, 0s, 15min},
      {0.5, 0.25, 30min, 1min},
      {1.5, 2.5, 90min, 150s},
      {1e300, 1e300, Duration::max(), Duration::max()},
  };
  for (const Case& c : cases) {
    ScheduleConfig cfg;
    cfg.CatchUpHours = c.catch_up_hours;
    cfg.PollMinutes = c.poll_minutes;
    auto s = cfg.Parse();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->CatchUp, c.catch_up) << c.catch_up_hours;
    EXPECT_EQ(s->Poll, c.poll) << c.poll_minutes;
  }
}

TEST_F(ScheduleTest, EmptyScheduleHasNoSlots) {
  // An unset list and a list set to nothing must behave the same: parsing succeeds, and the
  // schedule is merely not enabled.
  for (const OptionalList& times : {OptionalList(), OptionalList(std::vector<std::string>{})}) {
    ScheduleConfig cfg;
    cfg.Times = times;
    auto s = cfg.Parse();
    ASSERT_TRUE(s.has_value());
    EXPECT_FALSE(s->Enabled());
    Clock::time_point now = Utc(2025y / 1 / 15, 12h);
    EXPECT_EQ(s->Last(now), kZeroTime);
    EXPECT_EQ(s->Next(now), kZeroTime);
    EXPECT_EQ(s->Due(now, kZeroTime), std::make_pair(kZeroTime, false));
  }
}

TEST_F(ScheduleTest, LastAndNext) {
  // January: CET is UTC+1. 2025-01-15 is a Wednesday.
  struct Case {
    std::string name;
    std::vector<std::string> times;
    std::vector<std::string> weekdays;
    Clock::time_point now;
    Clock::time_point last;
    Clock::time_point next;
  };
  // At UTC+1 the local times 02:00 and 14:30 are 01:00 and 13:30 UTC. Last includes now and Next
  // excludes it, so a slot exactly at now is reported once. In the Saturday row, asked on
  // Wednesday the 15th, the answers are 22:00 on the 11th and 03:00 on the 18th. In the Tuesday
  // row now is already Wednesday locally, so the next slot is a week after the last.
  const Case cases[] = {
      {"before the first time of the day",
       {"02:00", "14:30"},
       {},
       Utc(2025y / 1 / 15, 0h),
       Utc(2025y / 1 / 14, 13h + 30min),
       Utc(2025y / 1 / 15, 1h)},
      {"slot exactly at now is last, not next",
       {"02:00", "14:30"},
       {},
       Utc(2025y / 1 / 15, 1h),
       Utc(2025y / 1 / 15, 1h),
       Utc(2025y / 1 / 15, 13h + 30min)},
      {"midnight slot at local midnight",
       {"00:00"},
       {},
       Utc(2025y / 1 / 14, 23h),
       Utc(2025y / 1 / 14, 23h),
       Utc(2025y / 1 / 15, 23h)},
      {"one minute before local midnight",
       {"00:00"},
       {},
       Utc(2025y / 1 / 14, 22h + 59min),
       Utc(2025y / 1 / 13, 23h),
       Utc(2025y / 1 / 14, 23h)},
      {"local date differs from the UTC date",
       {"00:30"},
       {},
       Utc(2025y / 1 / 14, 23h + 15min),
       Utc(2025y / 1 / 13, 23h + 30min),
       Utc(2025y / 1 / 14, 23h + 30min)},
      {"saturdays asked on a wednesday",
       {"03:00", "22:00"},
       {"sat"},
       Utc(2025y / 1 / 15, 12h),
       Utc(2025y / 1 / 11, 21h),
       Utc(2025y / 1 / 18, 2h)},
      {"weekday ends at local midnight",
       {"23:30"},
       {"tue"},
       Utc(2025y / 1 / 14, 23h),
       Utc(2025y / 1 / 14, 22h + 30min),
       Utc(2025y / 1 / 21, 22h + 30min)},
      {"nanosecond before a slot",
       {"02:00"},
       {},
       Utc(2025y / 1 / 15, 1h) - 1ns,
       Utc(2025y / 1 / 14, 1h),
       Utc(2025y / 1 / 15, 1h)},
  };
  for (const Case& c : cases) {
    Schedule s = MustParse(c.times, c.weekdays);
    EXPECT_EQ(s.Last(c.now), c.last) << c.name;
    EXPECT_EQ(s.Next(c.now), c.next) << c.name;
  }
}

TEST_F(ScheduleTest, DaylightSavingChanges) {
  Schedule s = MustParse({"02:30"});
  // 2025-03-30: 02:00 CET jumps to 03:00 CEST, so 02:30 does not exist and
  // the slot falls at 03:30 CEST.
  EXPECT_EQ(s.Next(Utc(2025y / 3 / 29, 23h)), Utc(2025y / 3 / 30, 1h + 30min));
  // 2025-10-26: 03:00 CEST goes back to 02:00 CET, so 02:30 happens twice;
  // the slot is the first one, and the second one is not another slot.
  Clock::time_point first = Utc(2025y / 10 / 26, 30min);
  // 22:00 UTC on the 25th is local midnight at the start of the 26th, still in summer time, so the
  // first 02:30 falls at 00:30 UTC.
  EXPECT_EQ(s.Next(Utc(2025y / 10 / 25, 22h)), first);
  // 01:45 UTC is 02:45 in winter time, after the second 02:30, yet the answer is still the first.
  // Otherwise a job would run twice that night.
  EXPECT_EQ(s.Last(Utc(2025y / 10 / 26, 1h + 45min)), first);
  // The following slot is in winter time, so 02:30 is now 01:30 UTC, 25 hours after the one
  // before.
  EXPECT_EQ(s.Next(first), Utc(2025y / 10 / 27, 1h + 30min));
}

TEST_F(ScheduleTest, DueWindow) {
  Clock::time_point slot = Utc(2025y / 1 / 15, 1h);  // 02:00 local
  struct Case {
    std::string name;
    double catch_up_hours;
    Clock::time_point now;
    Clock::time_point last_ran;
    Clock::time_point want_slot;
    bool want_due;
  };
  // The end of the window is inclusive: with half an hour, 30 minutes late is due and one
  // nanosecond more is missed. A missed slot is still returned, whereas one that already ran gives
  // kZeroTime. In the last row the latest slot is yesterday's, 23 hours and 59 minutes old, which
  // is beyond the default 12 hours.
  const Case cases[] = {
      {"at the slot", 0.5, slot, kZeroTime, slot, true},
      {"at the window's end", 0.5, slot + 30min, kZeroTime, slot, true},
      {"just past the window", 0.5, slot + 30min + 1ns, kZeroTime, slot, false},
      {"already ran", 0.5, slot + 1min, slot, kZeroTime, false},
      {"earlier slot ran", 0.5, slot + 1min, slot - 24h, slot, true},
      {"negative window is raised to five minutes", -4, slot + 5min, kZeroTime, slot, true},
      {"past the raised window", -4, slot + 5min + 1ns, kZeroTime, slot, false},
      {"default window", 0, slot + 12h, slot - 24h, slot, true},
      {"before the day's slot, yesterday's is missed", 0, slot - 1min, kZeroTime, slot - 24h,
       false},
  };
  for (const Case& c : cases) {
    Schedule s = MustParse({"02:00"}, {}, c.catch_up_hours);
    auto [got_slot, due] = s.Due(c.now, c.last_ran);
    EXPECT_EQ(got_slot, c.want_slot) << c.name;
    EXPECT_EQ(due, c.want_due) << c.name;
  }
  // A late-evening slot is still caught up after local midnight, within its
  // window and not beyond it.
  Schedule late = MustParse({"23:30"}, {"tue"}, 1);
  Clock::time_point tuesday = Utc(2025y / 1 / 14, 22h + 30min);
  // 40 minutes after 23:30 is 00:10 on Wednesday. The weekday limit applies to the day of the
  // slot, not to the day of now, so Tuesday's slot is still due.
  EXPECT_EQ(late.Due(tuesday + 40min, kZeroTime), std::make_pair(tuesday, true));
  EXPECT_EQ(late.Due(tuesday + 1h, kZeroTime), std::make_pair(tuesday, true));
  EXPECT_EQ(late.Due(tuesday + 1h + 1ns, kZeroTime), std::make_pair(tuesday, false));
}

}  // namespace
}  // namespace vellbrim::config
