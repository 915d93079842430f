/*
 * Checks ParseSummary from three sides: a round trip of a well-filled summary, the matching rules
 * for odd but valid keys, and the errors for damaged text. The round trip goes through Build and
 * Summary::JSON, so a member that is written but not read back shows up there.
 */
#include <gtest/gtest.h>

#include "core/gotext.h"
#include "runsummary/summary.h"

namespace vellbrim::runsummary {
namespace {

// Fills the optional parts too, because a member left out of the document would not be tested.
// Quotes, backslashes and a fraction of a second are there to try the escaping and number paths.
Summary Full() {
  Input in;
  in.AgentVersion = "1.2.3";
  in.AgentID = "agent-1";
  in.Site = "hq";
  in.Host = {"hv1", "windows", "Windows Server", "10.0", "20348", "amd64"};
  in.PBS = {"pbs.example", "store", "c1"};
  in.Started = *ParseRFC3339("2025-01-02T10:00:00Z");
  in.Finished = *ParseRFC3339("2025-01-02T10:05:01.250Z");
  in.Stage = Stage{"backup", LocalDestination("offsite", "smb"), StageRef("c-1", 1, 3), "1 of 2 failed"};
  VM ok{.Name = "web\"01", .BackupID = "web01", .Consistency = "application",
        .BackupTime = *ParseRFC3339("2025-01-02T10:00:03Z"), .Seconds = 12.5, .Err = "",
        .Warnings = {"merge slow"}, .Disks = {}};
  // The figures fit together: 1 << 30 bytes in 256 chunks is 4 MiB each, 250 reused plus 6
  // uploaded make 256, and 6 << 22 is those six chunks in bytes. BytesWritten is 0, so its key is
  // omitted and must read back as 0.
  ok.Disks.push_back(Disk{"drive-sata0.img.fidx", "D:\\vm\\a.vhdx", "rct", 1 << 30, 256, 250, 6,
                          6 << 22, 1 << 25, 0, 3.25, 1});
  in.VMs = {ok, VM{.Name = "db", .BackupID = "", .Consistency = "", .BackupTime = {},
                   .Seconds = 0, .Err = "boom", .Warnings = {}, .Disks = {}}};
  in.File = FileRun{"docs", "host-docs", 1, 2, {{10, 2, 1, 4096}}};
  in.Warnings = {"run warning"};
  return Build(in);
}

TEST(ParseSummaryTest, ReadsBackWhatWasWritten) {
  const Summary s = Full();
  for (bool indent : {true, false}) {
    auto back = ParseSummary(s.JSON(indent));
    ASSERT_TRUE(back) << back.error().Message();
    // Summary has no equality operator, so the two records are compared through their JSON.
    EXPECT_EQ(back->JSON(true), s.JSON(true));
  }
}

// Keys match as a decoder into the record matches them: unknown ones are
// dropped, case is ignored when no exact key exists, and absent ones stay at
// their zero value.
TEST(ParseSummaryTest, DecodesIntoTheRecord) {
  auto s = ParseSummary(
      R"({"OK": true, "Command": "report", "command": "backup", "extra": {"x": [1]},)"
      R"( "vms": [{"vm": "a", "future": 1, "backup_time": null}], "chain": null})");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_TRUE(s->ok);
  // Both "Command" and "command" are present; the exact key wins although the other comes first.
  // "OK" has no exact rival and is accepted.
  EXPECT_EQ(s->command, "backup");
  // Zero, not the record's default of 1, shows that the key was absent.
  EXPECT_EQ(s->schema_version, 0);
  ASSERT_EQ(s->vms.size(), 1u);
  EXPECT_FALSE(s->vms[0].backup_time);
  EXPECT_FALSE(s->chain);
  EXPECT_EQ(s->JSON().find("extra"), std::string::npos);

  auto empty = ParseSummary("{}");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->ok);
}

// Each text breaks one rule, from broken syntax through wrong types to numbers that do not fit.
// The -1 sits two lists deep, and its error must still name size_bytes.
TEST(ParseSummaryTest, DamagedDocumentsFail) {
  const struct {
    const char* text;
    const char* want;  // a part of the error
  } cases[] = {
      {"", "line 1, column 1"},
      {R"({"ok": true)", "line 1"},
      {"[1, 2]", "not a JSON object"},
      {R"({"ok": "yes"})", "\"ok\""},
      {R"({"vm_count": 1.5})", "\"vm_count\""},
      {R"({"vm_count": 99999999999})", "out of range"},
      {R"({"started_at": "yesterday"})", "\"started_at\""},
      {R"({"vms": {"vm": "a"}})", "vms"},
      {R"({"vms": [{"disks": [{"size_bytes": -1}]}]})", "size_bytes"},
      {R"({"host": "hv1"})", "host"},
      {R"({"warnings": [1]})", "warnings"},
  };
  for (const auto& c : cases) {
    auto s = ParseSummary(c.text);
    ASSERT_FALSE(s) << c.text;
    EXPECT_NE(s.error().Message().find(c.want), std::string::npos)
        << c.text << ": " << s.error().Message();
  }
}

}  // namespace
}  // namespace vellbrim::runsummary
