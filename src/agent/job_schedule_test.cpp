/*
 * Turns small job lists into schedules and checks the error text, the parsed values and the arming
 * of each job. The plain tests each build their own jobs and share nothing. The fixture tests run
 * under a set clock in UTC and hand ArmJobs the same slot and fingerprint maps again and again, so
 * each call starts from what the one before it left and the order of the calls inside a test
 * matters.
 */
#include "agent/job_schedule.h"

#include <gtest/gtest.h>

#include "core/gotext.h"
#include "testing/support/env.h"

namespace vellbrim::agent {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

config::Job FileJob(std::string name, std::vector<std::string> times) {
  config::Job j;
  j.Name = std::move(name);
  j.Times = std::move(times);
  j.Paths = {"D:\\data"};
  return j;
}

config::Job VMJob(std::string name, std::vector<std::string> times) {
  config::Job j;
  j.Name = std::move(name);
  j.Times = std::move(times);
  j.VMs = {"vm1"};
  return j;
}

// Gives "<ok>" for a list that is accepted, so a case that should have failed shows up as a plain
// text mismatch.
std::string Failure(std::vector<config::Job> jobs) {
  config::ScheduleConfig sc;
  sc.Jobs = std::move(jobs);
  Result<std::vector<JobSchedule>> r = JobSchedules(sc);
  return r ? "<ok>" : r.error().Message();
}

TEST(JobSchedules, FirstFailureInOrder) {
  struct Case {
    const char* what;
    config::Job job;
    std::string want;
  };
  // Breaks two rules at once, an empty name and both kinds of source. The wanted message is the
  // one about the sources, which pins that check before the name check.
  config::Job both = FileJob("", {"02:00"});
  both.VMs = {"vm1"};
  config::Job excl = VMJob("a", {"02:00"});
  excl.ExcludePaths = {"D:\\tmp"};
  config::Job vm_format = VMJob("a", {"02:00"});
  vm_format.PackFormat = 2;
  config::Job format3 = FileJob("a", {"02:00"});
  format3.PackFormat = 3;
  config::Job vm_seal = VMJob("a", {"02:00"});
  vm_seal.SealGiB = 4;
  config::Job seal = FileJob("a", {"02:00"});
  seal.SealGiB = -1;
  config::Job weekday = FileJob("a", {"02:00"});
  weekday.Weekdays = {"mo"};
  config::Job blank_day = FileJob("a", {"02:00"});
  blank_day.Weekdays = {""};
  config::Job null_times = FileJob("a", {});
  // An unset list and an empty one are different states of the field, yet both have to end in "has
  // no times".
  null_times.Times.reset();
  const Case cases[] = {
      {"paths and VMs, even without a name", both,
       "job \"\" names both VMs and paths; it has to be one or the other"},
      {"exclusions without paths", excl, "job \"a\" leaves directories out but names none to back up"},
      {"a VM job with a pack format", vm_format,
       "job \"a\" asks for pack format 2 but backs up no directories"},
      {"format 3", format3, "job \"a\" asks for pack format 3; this agent writes format 1 or 2"},
      {"a VM job with a seal size", vm_seal,
       "job \"a\" asks for a 4 GiB seal size but backs up no directories"},
      {"negative seal", seal, "job \"a\" asks for a -1 GiB seal size; the smallest is 1 GiB"},
      {"blank name", FileJob("  ", {"02:00"}), "a scheduled job has no name"},
      {"no times", FileJob("a", {}), "job \"a\" has no times"},
      {"null times", null_times, "job \"a\" has no times"},
      {"24:00", FileJob("a", {"24:00"}), "job \"a\": schedule.times: \"24:00\" is not HH:MM"},
      {"7:5", FileJob("a", {"7:5"}), "job \"a\": schedule.times: \"7:5\" is not HH:MM"},
      {"seconds", FileJob("a", {"07:05:00"}), "job \"a\": schedule.times: \"07:05:00\" is not HH:MM"},
      {"a point", FileJob("a", {"7.05"}), "job \"a\": schedule.times: \"7.05\" is not HH:MM"},
      {"empty time", FileJob("a", {""}), "job \"a\": schedule.times: \"\" is not HH:MM"},
      {"weekday mo", weekday, "job \"a\": schedule.weekdays: unknown day \"mo\""},
      {"empty weekday", blank_day, "job \"a\": schedule.weekdays: unknown day \"\""},
  };
  // The tested job stands second, behind a valid one, so the message has to come from a later job
  // and not just from the first.
  for (const Case& c : cases) EXPECT_EQ(Failure({FileJob("ok", {"01:00"}), c.job}), c.want) << c.what;

  // The id clash is judged after every job passed its own checks.
  EXPECT_EQ(Failure({FileJob("My Files", {"01:00"}), FileJob("my-files", {"01:00"}), FileJob("", {"x"})}),
            "a scheduled job has no name");
  // The VM job in the middle has the same name but is not counted, so the message pairs the first
  // job with the third.
  EXPECT_EQ(Failure({FileJob("My Files", {"01:00"}), VMJob("my-files", {"01:00"}),
                     FileJob("my-files", {"01:00"})}),
            "jobs \"My Files\" and \"my-files\" would share the backup id \"my-files\"; rename one");
  // Ids that differ but name one job folder.
  EXPECT_EQ(Failure({FileJob("Proj.A", {"01:00"}), FileJob("Proj A", {"01:00"})}),
            "jobs \"Proj.A\" and \"Proj A\" would share the backup id \"proj-a\"; rename one");
}

TEST(JobSchedules, ParsesEachJobWithTheSectionsWindow) {
  config::ScheduleConfig sc;
  sc.CatchUpHours = 2;
  // The name keeps its blanks in the result, while the times are trimmed and padded: " 7:05 " is
  // shown as "07:05". The days are lower-cased and stay in the order mon, fri.
  config::Job padded = FileJob("  Nightly  ", {" 7:05 ", "14:30"});
  padded.Weekdays = {"Mon", "fri"};
  sc.Jobs = {padded, VMJob("vms", {"02:00"})};
  Result<std::vector<JobSchedule>> r = JobSchedules(sc);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].Name, "  Nightly  ");
  EXPECT_TRUE(IsFile((*r)[0]));
  EXPECT_FALSE(IsFile((*r)[1]));
  EXPECT_EQ((*r)[0].Schedule->String(), "07:05, 14:30 on mon, fri");
  EXPECT_EQ((*r)[0].Schedule->CatchUp, hours(2));
}

// A job without a destination still has a chain of one entry, the empty string, and a blank
// destination counts as none. A name that is not blank is passed on with its blanks.
TEST(Targets, ChainOfAJob) {
  config::Job j = VMJob("a", {"01:00"});
  EXPECT_EQ(Targets(j), std::vector<std::string>{""});
  j.Destination = "   ";
  EXPECT_EQ(Targets(j), std::vector<std::string>{""});
  j.Destination = " usb ";
  EXPECT_EQ(Targets(j), std::vector<std::string>{" usb "});
  // Once the list is set, the single " usb " no longer appears, and an empty entry inside the list
  // keeps its place.
  j.Destinations = {"", "offsite"};
  EXPECT_EQ(Targets(j), (std::vector<std::string>{"", "offsite"}));
}

TEST(ScheduleFingerprint, NormalisedTimesAndDays) {
  // Three spellings of two o'clock collapse into one "02:00", and the times come out sorted. The
  // days are trimmed, lower-cased, freed of duplicates and sorted as text, so fri comes before
  // mon.
  config::Job j = FileJob("a", {"14:30", "2:00", "02:00", " 2:00 "});
  j.Weekdays = {"Fri", " mon", "fri"};
  EXPECT_EQ(ScheduleFingerprint(j), "times=02:00,14:30;weekdays=fri,mon");
  // A long day name is not shortened, so "mon" and "Monday" give different fingerprints.
  j.Weekdays = {"Monday"};
  EXPECT_EQ(ScheduleFingerprint(j), "times=02:00,14:30;weekdays=monday");
  // Only the hour is padded. " 7:5 " has a one-digit minute, so it loses its blanks and is
  // otherwise left as it was.
  EXPECT_EQ(normalTime(" 7:5 "), "7:5");
  EXPECT_EQ(normalTime("  "), "");
  EXPECT_EQ(normalTime("9:30"), "09:30");
}

class ArmJobsTest : public ::testing::Test {
 protected:
  // The parse result is dereferenced unchecked, so t has to be a valid RFC 3339 time.
  static Clock::time_point At(const char* t) { return *ParseRFC3339(t); }

  // Takes the parsed value directly, so only lists that pass the checks of JobSchedules belong
  // here.
  static std::vector<JobSchedule> Jobs(std::vector<config::Job> jobs) {
    config::ScheduleConfig sc;
    sc.Jobs = std::move(jobs);
    return JobSchedules(sc).value();
  }

  // Schedule times carry no zone. With local time pinned to UTC, "10:00" is the same instant as
  // the 10:00Z the tests expect.
  testsupport::ScopedTZ tz_{"UTC0"};
  ScopedClock clock_{At("2025-03-05T12:00:00Z")};  // a Wednesday
  SlotMap slots_;
  FingerprintMap fps_;
};

TEST_F(ArmJobsTest, NewJobWaitsForItsNextSlot) {
  const std::vector<JobSchedule> jobs = Jobs({FileJob("daily", {"10:00"})});
  std::vector<ArmedJob> armed = ArmJobs(jobs, &slots_, &fps_, Now());
  ASSERT_EQ(armed.size(), 1u);
  EXPECT_EQ(armed[0].Name, "daily");
  EXPECT_TRUE(armed[0].New);
  EXPECT_EQ(armed[0].Next, At("2025-03-06T10:00:00Z"));
  // At 12:00 today's 10:00 has passed. Storing it as the last slot marks it as dealt with, so a
  // new job does not start at once but waits for 10:00 tomorrow.
  EXPECT_EQ(slots_.at("daily"), At("2025-03-05T10:00:00Z"));
  EXPECT_EQ(fps_.at("daily"), "times=10:00;weekdays=");

  EXPECT_FALSE(jobs[0].Schedule->Due(Now(), slots_.at("daily")).second);
  // One minute before the slot the job is not due, and exactly on the slot it is, so the bound is
  // inclusive.
  clock_.Set(At("2025-03-06T09:59:00Z"));
  EXPECT_FALSE(jobs[0].Schedule->Due(Now(), slots_.at("daily")).second);
  clock_.Set(At("2025-03-06T10:00:00Z"));
  EXPECT_TRUE(jobs[0].Schedule->Due(Now(), slots_.at("daily")).second);
  // Armed once: the same list leaves everything alone.
  EXPECT_TRUE(ArmJobs(jobs, &slots_, &fps_, Now()).empty());
}

TEST_F(ArmJobsTest, OnlyAScheduleChangeReArms) {
  config::Job j = FileJob(" padded ", {"02:00"});
  j.Weekdays = {"mon"};
  ASSERT_EQ(ArmJobs(Jobs({j}), &slots_, &fps_, Now()).size(), 1u);
  EXPECT_TRUE(slots_.contains(" padded "));  // the key keeps its blanks

  // "2:00" normalises to the "02:00" already recorded, and the paths are no part of the
  // fingerprint, so nothing is armed again.
  j.Times = {"2:00"};
  j.Paths = {"E:\\other"};
  EXPECT_TRUE(ArmJobs(Jobs({j}), &slots_, &fps_, Now()).empty());

  // The day is the same but the fingerprint text changes, so the job is reported, though not as
  // new. From Wednesday 5 March the next Monday is 10 March.
  j.Weekdays = {"Monday"};
  std::vector<ArmedJob> armed = ArmJobs(Jobs({j}), &slots_, &fps_, Now());
  ASSERT_EQ(armed.size(), 1u);
  EXPECT_FALSE(armed[0].New);
  EXPECT_EQ(armed[0].Next, At("2025-03-10T02:00:00Z"));

  // A retimed job whose last slot is older than the stored one keeps it.
  const Clock::time_point later = At("2025-03-05T11:00:00Z");
  // The last Monday slot at 03:00 is 3 March, older than the stored 5 March 11:00. Arming must not
  // move a stored slot backwards.
  slots_[" padded "] = later;
  j.Times = {"03:00"};
  ASSERT_EQ(ArmJobs(Jobs({j}), &slots_, &fps_, Now()).size(), 1u);
  EXPECT_EQ(slots_.at(" padded "), later);
}

TEST_F(ArmJobsTest, SlotsStoredBeforeFingerprintsAreKept) {
  const Clock::time_point stored = At("2025-03-01T10:00:00Z");
  // The slot has no fingerprint beside it. The job then counts as known: its fingerprint is filled
  // in, and the slot stays at 1 March rather than moving to today's 10:00.
  slots_["daily"] = stored;
  EXPECT_TRUE(ArmJobs(Jobs({FileJob("daily", {"10:00"})}), &slots_, &fps_, Now()).empty());
  EXPECT_EQ(slots_.at("daily"), stored);
  EXPECT_EQ(fps_.at("daily"), "times=10:00;weekdays=");
}

TEST_F(ArmJobsTest, ForgetsRemovedJobsAndNullMapsOnlyReport) {
  ArmJobs(Jobs({FileJob("a", {"10:00"}), VMJob("b", {"11:00"})}), &slots_, &fps_, Now());
  ASSERT_EQ(slots_.size(), 2u);
  // Each stray key sits in one map only, so both maps have to be pruned on their own until just
  // "b" is left.
  slots_["stale"] = Now();
  fps_["gone"] = "times=01:00;weekdays=";
  EXPECT_TRUE(ArmJobs(Jobs({VMJob("b", {"11:00"})}), &slots_, &fps_, Now()).empty());
  EXPECT_EQ(slots_.size(), 1u);
  EXPECT_EQ(fps_.size(), 1u);
  EXPECT_TRUE(slots_.contains("b") && fps_.contains("b"));
  ArmJobs({}, &slots_, &fps_, Now());
  EXPECT_TRUE(slots_.empty() && fps_.empty());

  // Without maps there is nothing to compare with, so the job is reported as new.
  const std::vector<ArmedJob> armed = ArmJobs(Jobs({FileJob("a", {"10:00"})}), nullptr, nullptr, Now());
  ASSERT_EQ(armed.size(), 1u);
  EXPECT_TRUE(armed[0].New);
  EXPECT_EQ(ArmJobs(Jobs({FileJob("a", {"10:00"})}), &slots_, nullptr, Now()).size(), 1u);
  EXPECT_EQ(slots_.size(), 1u);  // the slot map given is kept up to date
}

}  // namespace
}  // namespace vellbrim::agent
