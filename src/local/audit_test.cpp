/*
 * Checks the audit decision, its warning and the read plan, mostly as tables of inputs and wanted
 * results. Results are compared whole through the types' defaulted equality, so a wrong reason or
 * flag fails a case as surely as a wrong decision. The reason texts come from rctprov, so
 * rewording them there breaks the cases here.
 */
#include "local/audit.h"

#include <gtest/gtest.h>

namespace vellbrim::local {
namespace {

// Two calls give equal records, so a case using both has no provenance reason; a test alters one
// field to create one.
rctprov::Record Full() {
  return {.Boot = "2026-03-01T09:15:59+01:00",
          .VMMS = "2026-03-01T08:16:30Z",
          .VMID = "6B1C0F2A-0000-4000-8000-000000000001",
          .VMCreated = "2025-01-02T03:04:05Z",
          .DiskKey = "SCSI:0:0",
          .Chain = "d:\\vms\\a.vhdx"};
}

TEST(AuditTest, DecideAudit) {
  rctprov::Record rebooted = Full();
  rebooted.Boot = "2026-03-05T10:00:00Z";
  const rctprov::Config always{.Always = true};
  const std::string schedule = "rct_compare is set for this host, so every run is audited";
  struct Case {
    std::string name;
    std::optional<rctprov::Record> prev, cur;
    bool baseline;
    rctprov::Config cfg;
    AuditDecision want;
  };
  // The first two cases use always, showing that a missing current record or baseline rules out an
  // audit even when the settings demand one. The case with Runs = 1 still reports run 3, because
  // DecideAudit overwrites that member with its runs argument.
  const std::vector<Case> cases = {
      {"no current record", Full(), std::nullopt, true, always, {}},
      {"no baseline", Full(), Full(), false, always, {}},
      {"unchanged, no settings", Full(), Full(), true, {}, {}},
      {"unchanged, always", Full(), Full(), true, always, {true, schedule, false}},
      {"every third run, on run 3", Full(), Full(), true, {.Every = 3, .Runs = 1},
       {true, "the scheduled audit (rct_compare_every 3) is due on run 3", false}},
      {"every third run, on run 4", Full(), Full(), true, {.Every = 3}, {}},
      {"no previous record", std::nullopt, Full(), true, {},
       {true,
        "the baseline was recorded by an agent that did not record its provenance (one audit "
        "after an upgrade)",
        true}},
  };
  // Parallel to cases: runs[i] belongs to cases[i], so a case added or moved there needs the same
  // change here. The 4 is for the case where an Every of 3 is not due.
  const std::vector<int64_t> runs = {3, 3, 3, 3, 3, 4, 3};
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(DecideAudit(c.prev, c.cur, c.baseline, runs[i], c.cfg), c.want) << c.name;
  }
  // The records' reason wins over the schedule's.
  AuditDecision d = DecideAudit(Full(), rebooted, true, 3, always);
  EXPECT_TRUE(d.Compare);
  EXPECT_TRUE(d.ProvenanceChanged);
  EXPECT_TRUE(d.Reason.starts_with("the baseline predates a reboot of the host")) << d.Reason;
}

TEST(AuditTest, ReportWarnsOncePerReason) {
  std::set<std::string> warned;
  AuditDecision disk1{true, "the baseline predates a vmms restart", true};
  // A second disk with the same reason shares warned, so its report stays silent after the first
  // disk's.
  AuditDecision disk2 = disk1;
  AuditDecision scheduled{true, "rct_compare is set for this host, so every run is audited", false};
  EXPECT_EQ(scheduled.Report(warned), std::make_pair(std::string(), false));
  EXPECT_EQ(AuditDecision{}.Report(warned), std::make_pair(std::string(), false));
  EXPECT_EQ(disk1.Report(warned),
            std::make_pair(
                std::string("audit run: reading every block because the baseline predates a vmms "
                            "restart"),
                true));
  EXPECT_EQ(disk2.Report(warned), std::make_pair(std::string(), false));
  // Only the provenance reason was stored; the scheduled and the empty decision left no entry.
  EXPECT_EQ(warned.size(), 1u);
}

TEST(AuditTest, ReadPlan) {
  const std::vector<uint64_t> dirty = {2, 7};
  struct Case {
    bool has_cs, audit;
    std::vector<uint64_t> dirty;
    ReadPlanResult want;
  };
  // Without a change set the audit flag makes no difference. The last case wants a present but
  // empty list: none would mean reading every block, while an empty list means that no block
  // changed.
  for (const Case& c : std::vector<Case>{
           {false, false, dirty, {"full", std::nullopt}},
           {false, true, dirty, {"full", std::nullopt}},
           {true, true, dirty, {"compare", std::nullopt}},
           {true, false, dirty, {"rct", dirty}},
           {true, false, {}, {"rct", std::vector<uint64_t>{}}},
       }) {
    EXPECT_EQ(ReadPlan(c.has_cs, c.dirty, c.audit), c.want) << c.has_cs << c.audit;
  }
}

}  // namespace
}  // namespace vellbrim::local
