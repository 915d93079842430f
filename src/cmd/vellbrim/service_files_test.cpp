/*
 * Checks what the service leaves on disk against exact sizes, bytes and file modes. Before each
 * test the fixture points ProgramData at a temporary folder, so the log and the state file, whose
 * paths derive from it, land there. State tests feed text to the decoder or fill a record by hand,
 * then compare the result of Encode or save with the expected text. The last two tests follow a
 * failed save into a recording log handler and events into a JSON-lines file that a Python script
 * reads back.
 */
#include "cmd/vellbrim/service_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "core/gotext.h"
#include "testing/support/env.h"
#include "testing/support/temp_dir.h"

namespace vellbrim::cli {
namespace {

// 10 * 1024 * 1024 bytes. The log may reach this size exactly; rotation starts with the first
// write that would go past it.
constexpr int64_t kLimit = 10485760;

// Keeps a copy of each record for the test to inspect. Enabled accepts every level, so a record
// logged at the wrong level is caught too instead of being filtered out.
class Warnings final : public Handler {
 public:
  bool Enabled(Level) override { return true; }
  void Handle(const Record& r) override {
    std::lock_guard lock(mu);
    list.push_back(r);
  }
  std::mutex mu;
  std::vector<Record> list;
};

class ServiceFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("ProgramData", dir_.path());
    // Tests write the state file with a plain ofstream, which makes no folders, so this one has to
    // exist first.
    std::filesystem::create_directories(dir_ / "vellbrim");
  }
  // Declared before env_, so it is destroyed after it and the folder outlives the override that
  // names it.
  testsupport::TempDir dir_;
  testsupport::EnvOverride env_;
};

// Gives -1 when the size cannot be read, which tells a missing file from an empty one (0). The
// tests use it as a check for absence.
int64_t sizeOf(const std::string& path) {
  std::error_code ec;
  auto n = std::filesystem::file_size(path, ec);
  return ec ? -1 : static_cast<int64_t>(n);
}

TEST_F(ServiceFilesTest, ServiceLogRotatesOnlyPastTheLimit) {
  // No configuration loads: the log lies in "logs" beside the default one.
  const std::string log = dir_ / "vellbrim/logs/service.log";
  std::filesystem::create_directories(dir_ / "vellbrim/logs");
  // 11 bytes, the size expected below for as long as no rotation has replaced this copy.
  std::ofstream(log + ".1") << "an old copy";
  std::ofstream(log).close();
  // Leaves 10485750 bytes, so the ten-byte write lands on 10485760 exactly. truncate needs an
  // existing file, hence the empty one made just before.
  ASSERT_EQ(::truncate(log.c_str(), kLimit - 10), 0);  // sparse
  auto w = openServiceLog(dir_ / "elsewhere/config.json");
  w->Write("0123456789");  // exactly the limit: appended
  EXPECT_EQ(sizeOf(log), kLimit);
  EXPECT_EQ(sizeOf(log + ".1"), 11);
  w->Write("x");  // one byte past: the file moves to ".1" first
  EXPECT_EQ(sizeOf(log), 1);
  // The full log has replaced the 11-byte copy: one older file is kept under this name, not a
  // growing series.
  EXPECT_EQ(sizeOf(log + ".1"), kLimit);
  EXPECT_FALSE(w->Close());
  std::filesystem::remove(log + ".1");
}

TEST_F(ServiceFilesTest, ServiceLogFolderThatCannotBeMadeDropsRecords) {
  // A regular file takes the folder's name, so the folder cannot be made. The write must still
  // return normally and Close must report no error.
  std::ofstream(dir_ / "vellbrim/logs") << "a file where the folder goes";
  auto w = openServiceLog(dir_ / "missing.json");
  w->Write("lost\n");
  EXPECT_FALSE(w->Close());
}

TEST_F(ServiceFilesTest, StateLivesBesideTheDefaultConfiguration) {
  EXPECT_EQ(serviceStatePath(), dir_ / "vellbrim/service-state.json");
}

TEST_F(ServiceFilesTest, StateWithOnlyLastPollSavesAsTheGolden) {
  // Encode writes local times, so the golden file holds only in a fixed zone. 1 March comes before
  // this zone's summer time, which starts on the last Sunday of March, so 09:00:00.25Z is
  // 10:00:00.25 at +01:00.
  testsupport::ScopedTZ tz("CET-1CEST,M3.5.0,M10.5.0/3");
  std::ofstream(serviceStatePath()) << R"({"last_poll": "2026-03-01T09:00:00.25Z"})";
  serviceState s = loadServiceState();
  EXPECT_EQ(s.LastSlot, Clock::time_point{});
  EXPECT_FALSE(s.JobSlots);
  s.save(Logger());
  std::ifstream golden(VB_MAIN_TESTDATA "/service_state_last_poll.json");
  std::string want((std::istreambuf_iterator<char>(golden)), {});
  EXPECT_EQ(testsupport::ReadText(serviceStatePath()), want);
  // The temporary file must be gone once save has succeeded.
  EXPECT_EQ(sizeOf(serviceStatePath() + ".tmp"), -1);
  struct stat st;
  ASSERT_EQ(::stat(serviceStatePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(ServiceFilesTest, StateRoundTripsEveryKey) {
  testsupport::ScopedTZ tz("UTC0");
  serviceState s;
  s.LastSlot = *ParseRFC3339("2026-03-01T02:00:00Z");
  // The map sorts its keys, so "a" comes first in the text although "b" is given first. A zero
  // time inside this map is written out as year 1, while top-level times left at zero, such as
  // LastPoll here, have no key at all.
  s.JobSlots = std::map<std::string, Clock::time_point>{{"b", s.LastSlot}, {"a", {}}};
  // Set but empty, which is not the same as absent: it must appear as {} and come back as an empty
  // map.
  s.JobSchedules = std::map<std::string, std::string>{};
  s.LastRunStarted = *ParseRFC3339("2026-03-01T02:00:01.5Z");
  s.LastRunError = "boom <x>";
  s.UpdateFailedVersion = "0.3.0";
  s.UpdateFailedAt = s.LastRunStarted;
  s.UpdateFailedEarlier = {{"0.2.9", s.LastSlot}};
  const std::string text = s.Encode();
  EXPECT_EQ(text,
            "{\n"
            "  \"last_slot\": \"2026-03-01T02:00:00Z\",\n"
            "  \"job_slots\": {\n"
            "    \"a\": \"0001-01-01T00:00:00Z\",\n"
            "    \"b\": \"2026-03-01T02:00:00Z\"\n"
            "  },\n"
            "  \"job_schedules\": {},\n"
            "  \"last_run_started\": \"2026-03-01T02:00:01.5Z\",\n"
            "  \"last_run_error\": \"boom \\u003cx\\u003e\",\n"
            "  \"update_failed_version\": \"0.3.0\",\n"
            "  \"update_failed_at\": \"2026-03-01T02:00:01.5Z\",\n"
            "  \"update_failed_earlier\": {\n"
            "    \"0.2.9\": \"2026-03-01T02:00:00Z\"\n"
            "  }\n"
            "}");
  // Comparing the re-encoded text also shows that the year 1 entry and the empty map survive
  // decoding.
  EXPECT_EQ(decodeServiceState(text).Encode(), text);
}

TEST_F(ServiceFilesTest, BadStateTextLoadsAsFarAsItDecodes) {
  const Clock::time_point poll = *ParseRFC3339("2026-03-01T09:00:00Z");
  // In the second row last_poll is complete, yet the text breaks off later, so nothing is kept.
  // The fourth row loses just its two mistyped members. The last row holds a well-formed date in
  // year 1 that must still load as unset.
  struct Case {
    const char* text;
    bool poll_kept;
  } cases[] = {
      {"", false},
      {R"({"last_poll": "2026-03-01T09:00:00Z", "last_slot")", false},
      {R"([1])", false},
      {R"({"last_slot": 5, "job_slots": [], "last_poll": "2026-03-01T09:00:00Z"})", true},
      {R"({"last_slot": "0001-01-02T00:00:00Z", "last_poll": "2026-03-01T09:00:00Z"})", true},
  };
  for (const Case& c : cases) {
    serviceState s = decodeServiceState(c.text);
    EXPECT_EQ(s.LastPoll, c.poll_kept ? poll : Clock::time_point{}) << c.text;
    EXPECT_EQ(s.LastSlot, Clock::time_point{}) << c.text;
    EXPECT_FALSE(s.JobSlots) << c.text;
  }
  // Inside a map the skipping goes entry by entry: "b" is dropped and "a" stays. A map whose sole
  // entry is bad loads as empty, not as absent.
  serviceState s = decodeServiceState(
      R"({"job_slots": {"a": "2026-03-01T09:00:00Z", "b": 3}, "job_schedules": {"a": 1}})");
  ASSERT_TRUE(s.JobSlots);
  EXPECT_EQ(s.JobSlots->size(), 1u);
  EXPECT_EQ(s.JobSlots->at("a"), poll);
  ASSERT_TRUE(s.JobSchedules);
  EXPECT_TRUE(s.JobSchedules->empty());
}

TEST_F(ServiceFilesTest, FailedSaveWarnsWithThePathOnly) {
  // Without its folder the file cannot be written, and save does not make the folder again.
  std::filesystem::remove_all(dir_ / "vellbrim");
  auto warnings = std::make_shared<Warnings>();
  serviceState s;
  s.LastPoll = Now();
  s.save(Logger(warnings));
  ASSERT_EQ(warnings->list.size(), 1u);
  const Record& r = warnings->list[0];
  EXPECT_EQ(r.level, Level::kWarn);
  EXPECT_EQ(r.message, "could not save service state");
  // The path is the sole attribute; the cause of the failure is not logged.
  ASSERT_EQ(r.attrs.size(), 1u);
  EXPECT_EQ(r.attrs[0].key, "path");
  EXPECT_EQ(r.attrs[0].value.Text(), serviceStatePath());
  EXPECT_NE(s.LastPoll, Clock::time_point{});
}

TEST_F(ServiceFilesTest, EventsByKind) {
  env_.Set(platform::kEventLogEnv, dir_ / "events");
  serviceHandler quiet;
  quiet.event(1, "nowhere");
  // A handler without an event source must not even create the file.
  EXPECT_EQ(sizeOf(dir_ / "events/Application.jsonl"), -1);

  auto src = platform::RegisterEventSource("vellbrim");
  ASSERT_TRUE(src) << src.error().Message();
  serviceHandler h{.configPath = "", .log = Logger(), .eventLog = *src};
  // 1 and 2 keep their number as type and id; 4 and 9 both become type 4 with id 3. The byte \xff
  // is not valid UTF-8 and must arrive as the replacement character, EF BF BD.
  for (uint16_t kind : {1, 2, 4, 9}) h.event(kind, "kind " + std::to_string(kind) + " \xff");
  // Python decodes the file as strict UTF-8, so a raw bad byte or a failed assert ends the script
  // with a non-zero status, which pclose reports.
  const std::string script =
      "import json,sys\n"
      "for line in open(sys.argv[1], encoding='utf-8'):\n"
      "    e = json.loads(line)\n"
      "    assert e['time'].endswith('Z') and e['category'] == 0\n"
      "    print(e['source'], e['type'], e['id'], e['strings'][0])\n";
  std::ofstream(dir_ / "read.py") << script;
  FILE* p = ::popen(("python3 " + (dir_ / "read.py") + " " + (dir_ / "events/Application.jsonl"))
                        .c_str(),
                    "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0);
  EXPECT_EQ(out,
            "vellbrim 1 1 kind 1 \xef\xbf\xbd\n"
            "vellbrim 2 2 kind 2 \xef\xbf\xbd\n"
            "vellbrim 4 3 kind 4 \xef\xbf\xbd\n"
            "vellbrim 4 3 kind 9 \xef\xbf\xbd\n");
  struct stat st;
  ASSERT_EQ(::stat((dir_ / "events/Application.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

}  // namespace
}  // namespace vellbrim::cli
