#include "rctprov/rctprov.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/gotext.h"
#include "core/json_read.h"

namespace vellbrim::rctprov {
namespace {

using namespace rctprov_internal;

Record Full() {
  return {.Boot = "2026-03-01T09:15:59+01:00",
          .VMMS = "2026-03-01T08:16:30Z",
          .VMID = "6B1C0F2A-0000-4000-8000-000000000001",
          .VMCreated = "2025-01-02T03:04:05Z",
          .DiskKey = "SCSI:0:0",
          .Chain = "d:\\vms\\a_1.avhdx\nd:\\vms\\a.vhdx"};
}

TEST(AuditTest, EveryReasonInOrder) {
  struct Case {
    std::string name;
    Record prev, now;
    Config cfg;
    std::string reason;
  };
  Record no_boot_vmid = Full();
  no_boot_vmid.Boot.clear();
  no_boot_vmid.VMID.clear();
  Record three_missing = no_boot_vmid;
  three_missing.Chain.clear();
  auto with = [](auto change) {
    Record r = Full();
    change(r);
    return r;
  };
  std::vector<Case> cases = {
      {"always",
       Full(),
       Full(),
       {.Always = true},
       "rct_compare is set for this host, so every run is audited"},
      {"every",
       Full(),
       Full(),
       {.Every = 3, .Runs = 6},
       "the scheduled audit (rct_compare_every 3) is due on run 6"},
      {"zero prev",
       Record{},
       Full(),
       {},
       "the baseline was recorded by an agent that did not record its provenance (one audit after "
       "an upgrade)"},
      {"prev missing two",
       no_boot_vmid,
       Full(),
       {},
       "the baseline does not record when the host booted and which VM the disks belonged to"},
      {"now missing three",
       Full(),
       three_missing,
       {},
       "this run could not establish when the host booted, which VM the disks belonged to and "
       "the disk's differencing chain"},
      {"reboot",
       Full(),
       with([](Record& r) { r.Boot = "2026-03-02T07:00:00Z"; }),
       {},
       "the baseline predates a reboot of the host (booted 2026-03-01T08:15:00Z, now "
       "2026-03-02T07:00:00Z)"},
      {"vmms",
       Full(),
       with([](Record& r) { r.VMMS = "yesterday"; }),
       {},
       "the baseline predates a vmms restart (vmms started 2026-03-01T08:16:00Z, now yesterday)"},
      {"vm id",
       Full(),
       with([](Record& r) { r.VMID = "other"; }),
       {},
       "the VM's identity changed since the baseline (was 6B1C0F2A-0000-4000-8000-000000000001, "
       "now other)"},
      {"created",
       Full(),
       with([](Record& r) { r.VMCreated = "2026-01-01T00:00:00.5-02:00"; }),
       {},
       "the VM was created again since the baseline (was created 2025-01-02T03:04:00Z, now "
       "2026-01-01T02:00:00Z)"},
      {"chain error now",
       Full(),
       with([](Record& r) { r.ChainError = "now err"; }),
       {},
       "the disk's differencing chain could not be read (now err)"},
      {"chain error both",
       with([](Record& r) { r.ChainError = "prev err"; }),
       with([](Record& r) { r.ChainError = "now err"; }),
       {},
       "the disk's differencing chain could not be read (prev err)"},
      {"chain",
       Full(),
       with([](Record& r) { r.Chain = "d:\\vms\\a.vhdx"; }),
       {},
       "the disk's differencing chain changed since the baseline (was a_1.avhdx -> a.vhdx, now "
       "a.vhdx with no delta): a merge or a restore re-based it"},
      {"no audit: disk key differs",
       Full(),
       with([](Record& r) { r.DiskKey = "IDE:0:1"; }),
       {},
       ""},
      {"no audit: same minute, other spelling",
       Full(),
       with([](Record& r) {
         r.Boot = " 2026-03-01T08:15:01Z ";
         r.VMID = "6b1c0f2a-0000-4000-8000-000000000001";
         r.Chain = "D:/VMs/A_1.AVHDX/\n\n  d:\\vms\\a.vhdx";
       }),
       {},
       ""},
      {"no audit: every not due", Full(), Full(), {.Every = 3, .Runs = 4}, ""},
  };
  for (const Case& c : cases) {
    Audit got = NeedsAudit(c.prev, c.now, c.cfg);
    EXPECT_EQ(got.audit, !c.reason.empty()) << c.name;
    EXPECT_EQ(got.reason, c.reason) << c.name;
  }
}

TEST(AuditTest, EmptyConfigAsksOnlyAboutProvenance) {
  Record now = Full();
  now.Boot = "2026-03-05T00:00:00Z";
  Config cfg{.Every = 2, .Runs = 4};
  EXPECT_EQ(NeedsAudit(Full(), now, cfg).reason,
            "the scheduled audit (rct_compare_every 2) is due on run 4");
  EXPECT_EQ(NeedsAudit(Full(), now, Config{}).reason,
            "the baseline predates a reboot of the host (booted 2026-03-01T08:15:00Z, now "
            "2026-03-05T00:00:00Z)");
}

TEST(AuditTest, Scheduled) {
  for (int64_t runs = 0; runs <= 6; ++runs) {
    EXPECT_EQ((Config{.Every = 3, .Runs = runs}.Scheduled()), runs % 3 == 0) << runs;
    EXPECT_FALSE((Config{.Every = 0, .Runs = runs}.Scheduled()));
    EXPECT_TRUE((Config{.Always = true, .Every = 0, .Runs = runs}.Scheduled()));
  }
}

TEST(TimeTest, MinutePrecision) {
  EXPECT_TRUE(sameTime("2026-03-01T10:15:59+01:00", "2026-03-01T09:15:01Z"));
  EXPECT_FALSE(sameTime("2026-03-01T09:15:59Z", "2026-03-01T09:16:00Z"));
  EXPECT_EQ(normTime(" not a time "), "not a time");
  EXPECT_EQ(Timestamp(Clock::time_point{}), "");
  auto t = ParseRFC3339("2026-03-01T10:15:42.987654+01:00");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(Timestamp(*t), "2026-03-01T09:15:00Z");
}

TEST(ChainTest, ShapeDepthAndLabel) {
  std::string shape = ChainShape(" D:/VMs/A_1.AVHDX/ ", {"", "D:\\VMs\\A.vhdx\\\\"});
  EXPECT_EQ(shape, "d:\\vms\\a_1.avhdx\nd:\\vms\\a.vhdx");
  EXPECT_EQ(ChainDepth(shape + "\n \n"), 2);
  EXPECT_TRUE(sameChain("D:/VMs/A.VHDX/", "d:\\vms\\a.vhdx"));
  EXPECT_FALSE(sameChain("a.vhdx\nb.vhdx", "b.vhdx\na.vhdx"));
  EXPECT_EQ(chainLabel(""), "unknown");
  EXPECT_EQ(chainLabel("a.vhdx"), "a.vhdx with no delta");
  EXPECT_EQ(chainLabel("x:\\a_1.avhdx\nx:\\a.vhdx"), "a_1.avhdx -> a.vhdx");
  EXPECT_EQ(humanList({}), "");
  EXPECT_EQ(humanList({"a"}), "a");
}

TEST(RecordTest, JsonRoundTripLeavesEmptyKeysOut) {
  Record r{.Boot = "b", .VMID = "v", .Chain = "c\nd"};
  JsonWriter w;
  WriteRecord(w, r);
  EXPECT_EQ(w.str(), R"({"boot":"b","vm_id":"v","chain":"c\nd"})");
  JsonWriter empty;
  WriteRecord(empty, Record{});
  EXPECT_EQ(empty.str(), "{}");

  auto doc = ParseJson(R"({"BOOT":"b","vm_id":"v","chain":"c\nd","extra":1})");
  ASSERT_TRUE(doc.has_value());
  auto back = ReadRecord(*doc);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->Boot, "b");
  EXPECT_EQ(back->VMID, "v");
  EXPECT_EQ(back->Chain, "c\nd");
  EXPECT_TRUE(back->VMMS.empty());

  auto bad = ParseJson(R"({"vmms":5})");
  ASSERT_TRUE(bad.has_value());
  EXPECT_FALSE(ReadRecord(*bad).has_value());
}

}  // namespace
}  // namespace vellbrim::rctprov
