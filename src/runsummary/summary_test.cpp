/*
 * Tests the path from Input through Build to JSON, mostly by parsing the output with
 * nlohmann::json and looking at single members. Base supplies a minimal successful run, and each
 * test changes only what it is about. The key order is checked by a separate reader, python3, and
 * the values tests at the end call the small helpers for chains, destinations and pack formats
 * directly.
 */
#include "runsummary/summary.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/gotext.h"
#include "testing/support/temp_dir.h"

namespace vellbrim::runsummary {
namespace {

// Dereferences the parse result unchecked, so it is meant for valid literals only.
Clock::time_point At(const char* rfc3339) { return *ParseRFC3339(rfc3339); }

// Compares parsed values rather than text, so spacing and key order do not matter to the tests
// that use it.
nlohmann::json Doc(const Input& in) { return nlohmann::json::parse(Build(in).JSON()); }

VM NamedVM(std::string name, std::string err = "") {
  VM vm;
  vm.Name = std::move(name);
  vm.Err = std::move(err);
  return vm;
}

Input Base() {
  Input in;
  in.AgentVersion = "1.2.3";
  in.AgentID = "agent-1";
  in.Host = {"hv1", "windows", "", "", "", "amd64"};
  in.PBS = {"pbs.example", "store", ""};
  // The times lie 200 ms apart but on both sides of a full second, so flooring and duration can be
  // told apart: the stamps read 00 and 01, the duration 0.2.
  in.Started = At("2025-01-02T10:00:00.900Z");
  in.Finished = At("2025-01-02T10:00:01.100Z");
  return in;
}

TEST(SummaryTest, EmptyRunIsOk) {
  const nlohmann::json d = Doc(Base());
  EXPECT_EQ(d["ok"], true);
  EXPECT_EQ(d["vm_count"], 0);
  EXPECT_EQ(d["failed_count"], 0);
  EXPECT_EQ(d["command"], "backup");
  EXPECT_FALSE(d.contains("vms"));
  EXPECT_FALSE(d.contains("warning_count"));
  EXPECT_FALSE(d.contains("site"));
  EXPECT_EQ(d["host"], nlohmann::json::parse(R"({"name":"hv1","os":"windows","arch":"amd64"})"));
  EXPECT_EQ(d["pbs"], nlohmann::json::parse(R"({"server":"pbs.example","datastore":"store"})"));
  EXPECT_EQ(d["started_at"], "2025-01-02T10:00:00Z");
  EXPECT_EQ(d["finished_at"], "2025-01-02T10:00:01Z");
  EXPECT_EQ(d["duration_seconds"], 0.2);
}

TEST(SummaryTest, FailuresAndWarningsAreCounted) {
  struct Case {
    const char* name;
    std::vector<std::string> vm_errs;
    std::string stage_err;
    int failed;
    bool ok;
    const char* error;  // null: no key
  };
  const Case cases[] = {
      {"blank vm error", {"", "   "}, "", 0, true, nullptr},
      {"vm error", {"boom", ""}, "", 1, false, nullptr},
      {"stage and vm error", {"boom"}, "  stage failed \n", 1, false, "stage failed"},
  };
  for (const Case& c : cases) {
    Input in = Base();
    for (const std::string& e : c.vm_errs) in.VMs.push_back(NamedVM("vm", e));
    // Needs at least one VM in each case. Three warnings on that VM must still give a
    // warning_count of 1.
    in.VMs[0].Warnings = {"a", "b", "c"};
    in.Stage.Err = c.stage_err;
    const nlohmann::json d = Doc(in);
    EXPECT_EQ(d["failed_count"], c.failed) << c.name;
    EXPECT_EQ(d["ok"], c.ok) << c.name;
    EXPECT_EQ(d["warning_count"], 1) << c.name;
    if (c.error) {
      EXPECT_EQ(d["error"], c.error) << c.name;
    } else {
      EXPECT_FALSE(d.contains("error")) << c.name;
    }
    for (size_t i = 0; i < c.vm_errs.size(); ++i) {
      // Holds because "boom" is the only VM error in the table that is not blank; the blank ones
      // must leave no key.
      EXPECT_EQ(d["vms"][i].contains("error"), c.vm_errs[i] == "boom") << c.name;
    }
  }
}

TEST(SummaryTest, ValuesAreCleaned) {
  Input in = Base();
  // Finishing before the start gives a negative span, which must come out as 0.
  in.Finished = in.Started - std::chrono::seconds(5);
  // The last warning is the text Build adds by itself for this file run. The expected list holds
  // it once, which shows that duplicates are dropped.
  in.Warnings = {"", "  spaced  ", PackFormatWarning("docs", 2, 1)};
  // The totals come to 10 + 1 + 0 = 11 files, and the -3 appended bytes count as 0, leaving 5. The
  // expected pack format is 1, the only non-zero one among the roots.
  in.File = FileRunOf(" docs ", "host-docs", 2,
                      {{{10, 2, 1, 5}, 1}, {{1, 0, 0, -3}, 0}, {{0, 0, 0, 0}, 0}});
  Disk disk;
  disk.Archive = "a";
  disk.ReadMode = " rct ";
  disk.Seconds = -2;
  // A lone 0xff byte is not valid UTF-8 and comes back as U+FFFD, which is ef bf bd in bytes.
  in.VMs.push_back(NamedVM("bad\xff"));
  in.VMs[0].Seconds = -1;
  in.VMs[0].Disks = {disk};
  in.VMs[0].BackupTime = At("2025-01-02T03:04:05.120Z");
  const nlohmann::json d = Doc(in);
  EXPECT_EQ(d["duration_seconds"], 0);
  EXPECT_EQ(d["warnings"],
            nlohmann::json::parse("[\"spaced\"," +
                                  nlohmann::json(PackFormatWarning("docs", 2, 1)).dump() + "]"));
  EXPECT_EQ(d["file"],
            nlohmann::json::parse(
                R"({"job":"docs","id":"host-docs","pack_format":1,"pack_format_requested":2,
                               "files":11,"changed":2,"skipped":1,"bytes":5})"));
  EXPECT_EQ(d["vms"][0]["vm"], "bad\xef\xbf\xbd");
  EXPECT_EQ(d["vms"][0]["seconds"], 0);
  EXPECT_EQ(d["vms"][0]["backup_time"], "2025-01-02T03:04:05.12Z");
  // The whole object is compared, so it also proves that the empty path and the zero rct_missed,
  // bytes_read and bytes_written are left out.
  EXPECT_EQ(
      d["vms"][0]["disks"][0],
      nlohmann::json::parse(
          R"({"archive":"a","size_bytes":0,"total_chunks":0,"reused_chunks":0,"uploaded_chunks":0,
          "uploaded_bytes":0,"seconds":0,"read_mode":"rct"})"));
}

TEST(SummaryTest, SteadyReadingsGiveTheDuration) {
  Input in = Base();
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  in.StartedSteady = t0;
  // 1234.5 ms lies exactly halfway and rounds up to 1235. Base's wall clock would give 0.2, so
  // 1.235 also shows that the steady readings take precedence.
  in.FinishedSteady = t0 + std::chrono::microseconds(1'234'500);
  EXPECT_DOUBLE_EQ(Doc(in)["duration_seconds"].get<double>(), 1.235);
  // Written as the shortest form of 1.235 itself, not of a sum of parts.
  EXPECT_NE(Build(in).JSON().find("\"duration_seconds\":1.235,"), std::string::npos);
}

// A full document's keys, as an outside JSON reader lists them.
TEST(SummaryTest, FullDocumentKeyOrder) {
  Input in = Base();
  in.Site = "hq";
  in.Stage = Stage{"report", LocalDestination("offsite", "SMB"), StageRef("c-1", 0, 2), "failed"};
  in.VMs.push_back(NamedVM("vm1"));
  in.VMs[0].Warnings = {"w"};
  in.File = FileRun{"job", "id", 1, 1, {}};
  in.Warnings = {"run warning"};
  testsupport::TempDir dir;
  const std::string path = dir / "last-run.json";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before python3 reads it.
  std::ofstream(path) << Build(in).JSON(true);
  // nlohmann::json sorts object keys by default and so cannot show the written order; Python's
  // dict keeps it.
  const std::string cmd =
      "python3 -c 'import json,sys; print(list(json.load(sys.stdin)))' < " + path;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[2048] = {};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  // Any non-zero exit skips the test, so it proves the order only where python3 runs.
  if (::pclose(p) != 0) GTEST_SKIP() << "python3 is not available";
  EXPECT_EQ(std::string(buf, n),
            "['schema_version', 'agent_version', 'agent_id', 'site', 'command', 'host', 'pbs', "
            "'started_at', 'finished_at', 'duration_seconds', 'ok', 'error', 'vm_count', "
            "'failed_count', 'warning_count', 'vms', 'destination', 'chain', 'file', "
            "'warnings']\n");
  // The first 24 characters cover the opening brace, the line break and the two-space indent.
  EXPECT_EQ(Build(in).JSON(true).substr(0, 24), "{\n  \"schema_version\": 1,");
}

TEST(ValuesTest, ChainsAndDestinations) {
  // The .700 is dropped from the stamp, so the id carries whole seconds.
  EXPECT_EQ(ChainID(At("2025-01-02T03:04:05.700Z"), "schedule:nightly", {"", " offsite "}),
            "20250102T030405Z-241f769a");
  // No reference comes back for a chain of one stage, an index past the end or a blank id.
  EXPECT_FALSE(StageRef("c", 0, 1));
  EXPECT_FALSE(StageRef("c", 2, 2));
  EXPECT_FALSE(StageRef("  ", 0, 2));
  const auto ref = StageRef(" c ", 1, 2);
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->id, "c");
  // The index passed in counts from zero while the stage in the reference counts from one, so 1
  // becomes stage 2 of 2.
  EXPECT_EQ(ref->stage, 2);
  EXPECT_EQ(ref->of, 2);

  // A blank name gives no destination at all, whereas a blank type falls back to "local".
  EXPECT_FALSE(LocalDestination(" ", "smb"));
  EXPECT_EQ(LocalDestination(" nas ", " ")->type, "local");
  EXPECT_EQ(LocalDestination("nas", "SMB")->type, "smb");
  EXPECT_EQ(PBSDestination(" ").type, "pbs");
  EXPECT_EQ(Stage{}.DestinationName(), "");
}

TEST(ValuesTest, PackFormatWarning) {
  // Asking for format 1 when the pack is already format 2 is no reason to warn; asking for 2 and
  // getting 1 is.
  EXPECT_EQ(PackFormatWarning("docs", 1, 2), "");
  EXPECT_EQ(PackFormatWarning("docs", 2, 2), "");
  EXPECT_EQ(PackFormatWarning(" a\"b ", 2, 1),
            "file job \"a\\\"b\" asks for pack format 2 but its pack is format 1 and keeps that "
            "format; block dedup and compression are off for this job until it starts a new pack");
  // With a blank job name the text speaks of "this file run" instead of quoting an empty name.
  EXPECT_TRUE(PackFormatWarning(" ", 2, 1).starts_with("this file run asks"));
  EXPECT_EQ(RunPackFormat({0, 2, 1}), 2);
  EXPECT_EQ(RunPackFormat({}), 0);
  EXPECT_EQ(Bytes(-3), 0u);
}

}  // namespace
}  // namespace vellbrim::runsummary
