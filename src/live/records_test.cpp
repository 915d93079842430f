/*
 * Checks that the state document is written as exact text and that incoming records are read by
 * the stated key and type rules. The writer tests build a State, by hand or from a fresh reporter,
 * and compare its JSON with a literal or with a golden file, whose key order a python3 script then
 * checks. The decoder tests parse short JSON literals and look at the record or the error that
 * comes back. The golden tests need the test data directory and python3 at run time.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "core/context.h"
#include "core/files.h"
#include "core/gotext.h"
#include "core/json_read.h"
#include "live/reporter.h"
#include "platform/process.h"
#include "testing/support/temp_dir.h"

namespace vellbrim::live {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

// The text must be a valid time, since the parse result is dereferenced without a check.
Clock::time_point at(const char* text) { return *ParseRFC3339(text); }

std::string compact(const State& s) {
  JsonWriter w;
  s.WriteJson(w);
  return w.str();
}

// The golden files end with a newline, which the writer does not add itself.
std::string indented(const State& s) {
  JsonWriter w(true);
  s.WriteJson(w);
  return w.str() + "\n";
}

// VB_LIVE_TESTDATA has to be defined by the build as a string literal naming the directory.
std::string testdata(const std::string& name) { return std::string(VB_LIVE_TESTDATA) + "/" + name; }

// The document against its golden file, and its keys in declared order as
// python3's json reader sees them.
void expectGolden(const State& s, const std::string& name) {
  std::string doc = indented(s);
  auto golden = ReadFile(testdata(name));
  // A failed ASSERT leaves this helper but not the test that called it, so nothing that depends on
  // this step may follow the call in a test.
  ASSERT_TRUE(golden.has_value()) << name;
  EXPECT_EQ(doc, *golden) << name;

  // The script takes a path, so the document goes through a temporary file that must outlive the
  // process run below.
  testsupport::TempDir dir;
  std::string path = dir.Write("state.json", doc);
  platform::ProcessOptions o;
  o.program = "python3";
  o.args = {testdata("key_order.py"), path};
  auto r = platform::RunProcess(Context::Background(), o);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->exit_code, 0) << name << ": " << r->out << r->err;
}

// Every member of the document set.
State fullState() {
  State s;
  s.Status = "running";
  s.Mode = "service";
  s.Command = "backup";
  s.StartedAt = at("2026-03-01T02:00:00.25Z");
  VMState vm;
  // The angle brackets make the golden file cover the escaping of HTML characters as well.
  vm.Name = "web<1>";
  vm.Status = "failed";
  vm.Phase = "disk";
  vm.Consistency = "crash";
  vm.Error = "export failed";
  vm.Warnings = {"checkpoint fell back"};
  // Values go by position: 42.5 percent, then 100 bytes done, 200 total and 50 sent, then the read
  // and sent rates. A field added in the middle of DiskState would shift them.
  vm.Disks = {DiskState{"drive-scsi0.img.fidx", 42.5, 100, 200, 50, 12.3, 4.5, {}}};
  vm.StartedAt = at("2026-03-01T02:00:01Z");
  vm.Seconds = 61.5;
  s.VMs = {vm};
  s.NextRun = at("2026-03-02T02:00:00Z");
  ScheduleJob job;
  job.Name = "Nightly";
  job.Times = std::vector<std::string>{"02:00", "14:30"};
  job.Weekdays = {"mon"};
  job.VMs = {"web"};
  job.Destinations = {"", "usb"};
  // Set so that a writer that began to emit this member would change the document and fail the
  // comparison.
  job.Destination = "never written";
  job.Paths = {"D:\\data"};
  job.Mode = "full";
  job.ExcludePaths = {"D:\\data\\tmp"};
  job.PackFormat = 2;
  job.SealGiB = 8;
  job.MissingSources = {"E:\\gone"};
  job.NextRun = at("2026-03-02T02:00:00Z");
  s.ScheduleJobs = std::make_shared<const std::vector<ScheduleJob>>(std::vector{job});
  s.LastRun = std::make_shared<const LastRun>(
      LastRun{"files", at("2026-02-28T02:00:00Z"), at("2026-02-28T02:10:00.5Z"), false, "boom"});
  s.Update = std::make_shared<const Update>(
      Update{"1.2.3", "rolled_back", "1.2.2", "did not stay running", at("2026-02-27T10:00:00Z")});
  VM inv{"web", "Running", true,
         2,     "vm-web",  {VMDisk{"web.vhdx", "drive-scsi0.img", 40, true, true}}};
  s.Inventory = std::make_shared<const std::vector<VM>>(std::vector{inv});
  s.HyperV = true;
  s.FileDestinations = true;
  s.FileExclusions = true;
  s.FilePackV2 = true;
  s.Volumes = std::make_shared<const std::vector<Volume>>(
      std::vector{Volume{"C:\\", "C:\\", "System", "NTFS", "fixed", 1000, 400, true, true}});
  s.Destinations = std::make_shared<const std::vector<Destination>>(
      std::vector{Destination{"usb", "smb", "\\\\nas\\backup", 7, "backup", true, false, "NTFS",
                              2000, 1000, 3, "offline"}});
  s.LocalRuns = std::make_shared<const std::vector<LocalRun>>(std::vector{
      LocalRun{"web", "usb", "smb", "2026-02-28T02:05:00+01:00", 12, "application", 4096, true}});
  s.FileRuns = std::make_shared<const std::vector<FileRun>>(std::vector{
      FileRun{"docs", "j1", at("2026-02-28T03:00:00Z"), true, 10, 2048, 2, 2, 1, "partly"}});
  // Filled through a non-const pointer first, because the document's member points to const.
  auto fp = std::make_shared<progress::FileProgress>();
  fp->Job = "docs";
  fp->Phase = "scan";
  fp->Files = 3;
  fp->StartedAt = at("2026-03-01T02:00:00Z");
  fp->UpdatedAt = at("2026-03-01T02:01:00Z");
  s.FileProgress = fp;
  s.FileVolumes = std::make_shared<const std::vector<FileVolume>>(
      std::vector{FileVolume{"D:", "active", 33554432}});
  // A prefetched listing, one level below the listing that carries it, with an empty prefetch list
  // of its own.
  Browse inner{"D:\\data", "D:\\", {BrowseEntry{"a", "D:\\data\\a", false}},
               false,      "",     at("2026-03-01T02:00:00Z"),
               {}};
  s.Browse = std::make_shared<const Browse>(Browse{"D:\\",
                                                   "",
                                                   {BrowseEntry{"data", "D:\\data", true}},
                                                   true,
                                                   "cut short",
                                                   at("2026-03-01T02:00:00Z"),
                                                   {inner}});
  // Set by hand, because a reporter's own state does not hold a result.
  s.CommandResult = cmdresults::Result{9, false, "refused"};
  return s;
}

// Members that were not set leave no key at all, not even a null one.
TEST(StateTest, NewReporterWritesStatusAndModeOnly) {
  EXPECT_EQ(compact(New("service")->Snapshot()), R"({"status":"idle","mode":"service"})");
}

TEST(StateTest, FullDocumentMatchesGolden) { expectGolden(fullState(), "state_full.json"); }

// Flags set to false, lists set to empty, lists never filled, zero times.
TEST(StateTest, SparseDocumentMatchesGolden) {
  State s;
  s.Mode = "cli";
  s.HyperV = false;
  s.FileDestinations = false;
  // A pointer to an empty list differs from the null pointer that Destinations keeps here: the
  // first was reported as empty, the second was not reported.
  s.Inventory = std::make_shared<const std::vector<VM>>();
  s.Volumes = std::make_shared<const std::vector<Volume>>();
  ScheduleJob never;
  never.Name = "never filled";
  ScheduleJob empty;
  empty.Name = "empty";
  // An engaged but empty vector, against the disengaged one in the job above, so the two ways of
  // having no times both reach the writer.
  empty.Times = std::vector<std::string>{};
  s.ScheduleJobs = std::make_shared<const std::vector<ScheduleJob>>(std::vector{never, empty});
  s.Update = std::make_shared<const Update>(Update{"1.2.3", "waiting", "", "", {}});
  s.Browse = std::make_shared<const Browse>(
      Browse{"E:\\empty", "", {}, false, "", at("2026-03-01T02:00:00Z"), {}});
  VMState vm;
  vm.Name = "db";
  vm.Status = "pending";
  s.VMs = {vm};
  expectGolden(s, "state_sparse.json");
}

TEST(StateTest, InvalidUtf8AndHtmlAreEscaped) {
  State s;
  s.Mode = "cli";
  // The byte 0xff cannot occur in UTF-8, so it comes out as the replacement character U+FFFD. The
  // hex escape ends before the bracket, which is not a hex digit. The expected text is a raw
  // string, so its backslashes are literal characters of the output.
  s.Command = std::string("a\xff<b>");
  EXPECT_EQ(compact(s), R"({"status":"idle","mode":"cli","command":"a\ufffd\u003cb\u003e"})");
}

// Both "NAME" and "name" are present and the exact key wins, giving "usb". "Type" has no exact
// rival and is matched without case. The unknown key holds an array, to show that its value is not
// looked at.
TEST(DecodeTest, DestinationReadsExactThenFoldedKeys) {
  auto d = DecodeDestination(*ParseJson(
      R"({"NAME":"folded","name":"usb","Type":"smb","root":"\\\\nas\\b","keep":7,"has_credential":true,"unknown":[1],"total_bytes":5})"));
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  EXPECT_EQ(d->Name, "usb");
  EXPECT_EQ(d->Type, "smb");
  EXPECT_EQ(d->Root, "\\\\nas\\b");
  EXPECT_EQ(d->Keep, 7);
  EXPECT_TRUE(d->HasCredential);
  EXPECT_EQ(d->TotalBytes, 5u);
}

// A null list leaves Times disengaged, while an empty one engages it with no entries, so a decoded
// job keeps the difference that the writer makes.
TEST(DecodeTest, ScheduleJobKeepsNeverFilledTimesApart) {
  auto none = DecodeScheduleJob(*ParseJson(R"({"name":"a","times":null})"));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->Times.has_value());
  auto j = DecodeScheduleJob(*ParseJson(
      R"({"name":"b\u0000c","times":[],"vms":["x"],"destination":"usb","next_run":"2026-03-02T03:00:00+01:00"})"));
  ASSERT_TRUE(j.has_value()) << j.error().Message();
  // The explicit length of 3 is needed because construction from a plain literal would stop at the
  // NUL after "b". It shows that a decoded name may contain NUL bytes.
  EXPECT_EQ(j->Name, std::string("b\0c", 3));
  ASSERT_TRUE(j->Times.has_value());
  EXPECT_TRUE(j->Times->empty());
  EXPECT_EQ(j->Destination, "usb");
  // The offset is applied on reading: 03:00 at +01:00 is 02:00 UTC.
  EXPECT_EQ(j->NextRun, at("2026-03-02T02:00:00Z"));
}

// The default time_point is written as the year 1 text and must come back as the default, although
// that year is outside the range a time_point can hold. The three zero counts and the empty error
// leave no keys.
TEST(DecodeTest, FileRunRoundTripsTheZeroTime) {
  FileRun r{"docs", "j1", {}, true, 1, 2, 0, 0, 0, ""};
  JsonWriter w;
  r.WriteJson(w);
  EXPECT_EQ(
      w.str(),
      R"({"job":"docs","id":"j1","at":"0001-01-01T00:00:00Z","ok":true,"files":1,"bytes":2})");
  auto back = DecodeFileRun(*ParseJson(w.str()));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->At, Clock::time_point{});
  EXPECT_EQ(back->Bytes, 2);
}

TEST(DecodeTest, WrongTypesFailTheRecord) {
  // One bad document and a fragment its error must contain, such as the key at fault.
  struct Case {
    const char* json;
    const char* want;  // part of the error
  };
  for (const Case& c : {
           Case{R"({"keep":"7"})", "keep"},
           Case{R"({"name":1})", "name"},
           Case{R"([])", "not an object"},
           Case{R"({"vms":"abc"})", "vms"},
       }) {
    auto d = DecodeDestination(*ParseJson(c.json));
    // Stops here on an unexpected success, since there would be no error to read below.
    ASSERT_FALSE(d.has_value()) << c.json;
    EXPECT_NE(d.error().Message().find(c.want), std::string::npos) << d.error().Message();
  }
  // A list fails for one bad element, as in [1]. The year 1 time is a day later than the zero
  // time's text, so it gets no special treatment and is out of range. 1.5 is refused instead of
  // being cut to 1.
  for (const char* json : {R"({"times":"02:00"})", R"({"vms":[1]})", R"({"next_run":"yesterday"})",
                           R"({"next_run":"0001-01-02T00:00:00Z"})", R"({"seal_gib":1.5})"}) {
    EXPECT_FALSE(DecodeScheduleJob(*ParseJson(json)).has_value()) << json;
  }
  // 1e3 equals 1000, but its exponent makes it a floating-point number in JSON parsing, and a
  // count must be written as an integer.
  for (const char* json : {R"({"at":5})", R"({"ok":"yes"})", R"({"files":1e3})"}) {
    EXPECT_FALSE(DecodeFileRun(*ParseJson(json)).has_value()) << json;
  }
}

}  // namespace
}  // namespace vellbrim::live
