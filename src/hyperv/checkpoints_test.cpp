/*
 * Checks the checkpoint and reference point operations against a scripted PowerShell fake. A test
 * installs rules with SetRules, calls the operation, then compares the decoded result and the
 * variables the fake recorded for the script. Rules for one op are tried in order: a rule whose
 * vars differ from those sent, or whose times are used up, gives way to the next, and several
 * tests rely on that to tell a right argument from a wrong one. The parsing of RCT counters and
 * the text forms of records are tested without a fake.
 */
#include "hyperv/checkpoints.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "checkpoint/supervisor.h"
#include "core/gotext.h"
#include "core/text.h"
#include "testing/powershell_fake/fixture.h"

namespace vellbrim::hyperv {
namespace {

using nlohmann::json;
using powershellfake::Fixture;

// Lower case here, while the fake's answer below spells the same id in upper case, so the id sent
// and the id returned can be told apart.
constexpr char kVM[] = "4abeda0c-5f20-4b7b-b1d3-bbff9a2fd5d7";
constexpr char kPath[] =
    R"(\\HV01\root\virtualization\v2:Msvm_VirtualSystemSettingData.InstanceID="Microsoft:6B1C6A4E-2F0D-4C57-9A43-0E5D8F1A2B3C")";

TEST(CreateRecoveryCheckpoint, SendsVariablesAndDecodes) {
  Fixture fake;
  fake.SetRules(json::array({{{"op", "CreateRecoveryCheckpoint"},
                              {"json",
                               {{"WmiPath", kPath},
                                {"InstanceId", "Microsoft:6B1C6A4E-2F0D-4C57-9A43-0E5D8F1A2B3C"},
                                {"VmId", "4ABEDA0C-5F20-4B7B-B1D3-BBFF9A2FD5D7"},
                                {"DiskPaths", json::array({"D:\\VMs\\web01.vhdx"})}}}}}));
  // want_cl is the consistency as the script gets it, 1 for application and 2 for crash; want_gbt
  // is 1 for a full backup and 2 for a copy. "FULL" shows that case does not matter, and the empty
  // type shows that anything but "full" becomes a copy.
  struct Case {
    Consistency c;
    std::string gbt;
    std::string want_cl, want_gbt;
  } cases[] = {{AppConsistent, "FULL", "1", "1"},
               {CrashConsistent, "copy", "2", "2"},
               {AppConsistent, "", "1", "2"}};
  for (const Case& tc : cases) {
    Result<Checkpoint> cp = CreateRecoveryCheckpoint(Context::Background(), kVM, tc.c, tc.gbt);
    ASSERT_TRUE(cp) << cp.error().Message();
    EXPECT_EQ(cp->WMIPath, kPath);
    // The upper-case spelling proves that VMID is taken from the script's record and not from the
    // argument.
    EXPECT_EQ(cp->VMID, "4ABEDA0C-5F20-4B7B-B1D3-BBFF9A2FD5D7");
    EXPECT_EQ(cp->DiskPaths, std::vector<std::string>{"D:\\VMs\\web01.vhdx"});
    // Calls() keeps growing over the loop, so the last entry belongs to this case.
    const powershellfake::Call call = fake.Calls().back();
    EXPECT_EQ(call.Var("id"), kVM);
    EXPECT_EQ(call.Var("cl"), tc.want_cl) << tc.gbt;
    EXPECT_EQ(call.Var("gbt"), tc.want_gbt) << tc.gbt;
  }
}

TEST(CreateRecoveryCheckpoint, RefusalAloneHasNoMayExist) {
  Fixture fake;
  // The refusal rule serves one call only; the second creation falls through to the ordinary
  // failure.
  fake.SetRules(json::array({{{"op", "CreateRecoveryCheckpoint"},
                              {"times", 1},
                              {"throw", "CHECKPOINT_REJECTED_BEFORE_JOB: 32775"}},
                             {{"op", "CreateRecoveryCheckpoint"},
                              {"throw", "CreateSnapshot failed: busy (code 32768)"}}}));
  Result<Checkpoint> rejected =
      CreateRecoveryCheckpoint(Context::Background(), kVM, AppConsistent, "full");
  ASSERT_FALSE(rejected);
  // A refusal before the job means there is nothing to clean up, so the sentinel must be absent,
  // while the return code has to survive in the message.
  EXPECT_FALSE(Is(rejected.error(), checkpoint::ErrMayExist)) << rejected.error().Message();
  EXPECT_NE(rejected.error().Message().find("32775"), std::string::npos);

  Result<Checkpoint> failed =
      CreateRecoveryCheckpoint(Context::Background(), kVM, AppConsistent, "full");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(Is(failed.error(), checkpoint::ErrMayExist));
  // Join puts the sentinel's text on a line of its own before the PowerShell error.
  EXPECT_TRUE(failed.error().Message().starts_with("checkpoint may exist\npowershell: "))
      << failed.error().Message();

  // The marker on a script line must not make another failure a refusal.
  const std::string script = fake.Calls().back().script;
  // PowerShell errors can quote the failing script line, so the marker may appear in the text of
  // an unrelated failure. The source line holds the unexpanded $rv where a real refusal has a
  // number such as 32775, and that difference is what tells them apart. Changing the throw line in
  // the script breaks it.
  size_t at = script.find("CHECKPOINT_REJECTED_BEFORE_JOB:");
  ASSERT_NE(at, std::string::npos);
  // Without an earlier newline rfind gives npos, and npos + 1 wraps to 0, the start of the script.
  size_t bol = script.rfind('\n', at) + 1;
  size_t eol = script.find('\n', at);
  EXPECT_EQ(TrimSpace(script.substr(bol, eol - bol)),
            "throw \"CHECKPOINT_REJECTED_BEFORE_JOB: $rv\"");
}

TEST(CreateRecoveryCheckpoint, CancelledCreationMayExist) {
  Fixture fake;
  // The script sleeps for 30 s and the cancel comes after 200 ms, so the run ends by cancellation
  // and not by finishing.
  fake.SetRules(json::array({{{"op", "CreateRecoveryCheckpoint"}, {"sleep_ms", 30000}}}));
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread stopper([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel({});
  });
  Result<Checkpoint> cp = CreateRecoveryCheckpoint(ctx, kVM, CrashConsistent, "copy");
  // Join before the first ASSERT: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the process.
  stopper.join();
  ASSERT_FALSE(cp);
  EXPECT_TRUE(Is(cp.error(), checkpoint::ErrMayExist));
  // Both causes stay matchable, so a caller can see the cancellation and still know that it has to
  // look for a leftover.
  EXPECT_TRUE(Is(cp.error(), ErrCanceled));
  EXPECT_TRUE(cp.error().Message().starts_with("checkpoint may exist\npowershell: "))
      << cp.error().Message();

  // A refusal text after the context ended still may have left a checkpoint.
  fake.SetRules(json::array(
      {{{"op", "CreateRecoveryCheckpoint"}, {"throw", "CHECKPOINT_REJECTED_BEFORE_JOB: 32775"}}}));
  // ctx is still the cancelled one. The same refusal text under a live context counts as proof
  // that no checkpoint exists.
  Result<Checkpoint> late = CreateRecoveryCheckpoint(ctx, kVM, CrashConsistent, "copy");
  ASSERT_FALSE(late);
  EXPECT_TRUE(Is(late.error(), checkpoint::ErrMayExist));
}

TEST(GuestVSS, TextsAndUsable) {
  // Each unusable case clears just one of the three flags, which ties its text to that flag. The
  // status text shows up only in the "not responding" message.
  struct Case {
    GuestVSS g;
    std::string text;
    bool usable;
  } cases[] = {
      {{false, true, true, ""}, "no backup integration component", false},
      {{true, false, true, ""}, "backup integration service disabled", false},
      {{true, true, true, "OK"}, "ok", true},
      {{true, true, false, "No Contact; Lost"},
       "backup integration service not responding (No Contact; Lost)",
       false},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(tc.g.String(), tc.text);
    EXPECT_EQ(tc.g.Usable(), tc.usable) << tc.text;
  }
  EXPECT_EQ(String(AppConsistent), "application");
  EXPECT_EQ(String(CrashConsistent), "crash");
  // A value outside the enum is described as the weaker guarantee.
  EXPECT_EQ(String(static_cast<Consistency>(7)), "crash");
}

TEST(GuestVSSStatus, NoComponent) {
  Fixture fake;
  // The rule answers only when id equals kVM, so a successful result also proves that the id was
  // sent.
  fake.SetRules(json::array(
      {{{"op", "GuestVSSStatus"},
        {"vars", {{"id", kVM}}},
        {"json", {{"Present", false}, {"Enabled", false}, {"OK", false}, {"Status", ""}}}}}));
  Result<GuestVSS> g = GuestVSSStatus(Context::Background(), kVM);
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_FALSE(g->Usable());
  EXPECT_EQ(g->String(), "no backup integration component");
}

TEST(VSSUnsupportedSince, SendsFiveSecondsEarlier) {
  Fixture fake;
  // The first rule matches one exact second. 1700000005.9 less 5 s is 1700000000.9, sent as
  // 1700000000: the fraction is cut off, since rounding would give 1700000001 and miss the rule.
  // One second later the variable is 1700000001, so the second rule answers false.
  fake.SetRules(json::array(
      {{{"op", "VSSUnsupportedSince"}, {"vars", {{"since", "1700000000"}}}, {"json", true}},
       {{"op", "VSSUnsupportedSince"}, {"json", false}}}));
  Result<Clock::time_point> t = ParseRFC3339("2023-11-14T22:13:25.900Z");  // 1700000005.9
  ASSERT_TRUE(t);
  Result<bool> skipped = VSSUnsupportedSince(Context::Background(), *t);
  ASSERT_TRUE(skipped) << skipped.error().Message();
  EXPECT_TRUE(*skipped);
  Result<bool> later = VSSUnsupportedSince(Context::Background(), *t + std::chrono::seconds(1));
  ASSERT_TRUE(later) << later.error().Message();
  EXPECT_FALSE(*later);
  EXPECT_EQ(fake.Calls().back().Var("since"), "1700000001");
}

TEST(ListRecoveryCheckpoints, DecodesAndToleratesNull) {
  Fixture fake;
  // The first answer is a JSON null, which must decode to an empty list and not to an error.
  fake.SetRules(json::array(
      {{{"op", "ListRecoveryCheckpoints"}, {"times", 1}, {"json", nullptr}},
       {{"op", "ListRecoveryCheckpoints"},
        {"json", json::array({{{"WmiPath", kPath},
                               {"InstanceId", "Microsoft:6B1C6A4E-2F0D-4C57-9A43-0E5D8F1A2B3C"},
                               {"Name", "web01 - backup"},
                               {"CreationTime", "2024-05-01T10:00:00.0000000+02:00"},
                               {"AgeHours", 26.5}}})}}}));
  Result<std::vector<StaleCheckpoint>> none = ListRecoveryCheckpoints(Context::Background(), kVM);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());
  Result<std::vector<StaleCheckpoint>> list = ListRecoveryCheckpoints(Context::Background(), kVM);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Name, "web01 - backup");
  EXPECT_EQ((*list)[0].AgeHours, 26.5);
  EXPECT_EQ(fake.Calls().back().Var("id"), kVM);
}

// rct and created are raw JSON so that a case can pass null or malformed text in their place.
json RP(const std::string& name, json rct, json created) {
  return {{"WmiPath", "p-" + name},  {"InstanceId", name}, {"ElementName", name},
          {"CreationTime", created}, {"Type", 1},          {"RctIds", rct}};
}

TEST(ListReferencePoints, SortedByCounterWithBadInput) {
  Fixture fake;
  const std::string base = "rctX:4abeda0c:5f20:4b7b:b1d3:bbff9a2fd5d7:";
  // The counters are 31 for c1f, 2 for c2 (its first id counts, not the ff after it), -1 for bad,
  // 10 for ca, and -1 for none and for the null element. The null is kept as a record with an
  // empty InstanceID, which is the "" in the expected order.
  fake.SetRules(json::array(
      {{{"op", "ListReferencePoints"},
        {"json",
         json::array({RP("c1f", json::array({base + "0000001f"}), "2024-05-01T08:00:00.1234567Z"),
                      RP("c2", json::array({base + "2", base + "ff"}), nullptr),
                      RP("bad", json::array({base + "zz"}), "not a time"),
                      RP("ca", json::array({base + "A"}), "2024-05-01T09:00:00Z"),
                      RP("none", nullptr, nullptr), nullptr})}}}));
  Result<std::vector<ReferencePoint>> list = ListReferencePoints(Context::Background(), kVM);
  ASSERT_TRUE(list) << list.error().Message();
  std::vector<std::string> order;
  for (const ReferencePoint& rp : *list) order.push_back(rp.InstanceID);
  // Equal counters (-1) keep the order they came in.
  EXPECT_EQ(order, (std::vector<std::string>{"bad", "none", "", "c2", "ca", "c1f"}));
  EXPECT_EQ((*list)[5].CreationTime, *ParseRFC3339("2024-05-01T08:00:00.1234567Z"));
  // Entry 0 had "not a time" and entry 3 had null; both give the zero time and do not fail the
  // listing.
  EXPECT_EQ((*list)[0].CreationTime, Clock::time_point{});
  EXPECT_EQ((*list)[3].CreationTime, Clock::time_point{});
}

// The limits matter most: 7fffffffffffffff is the largest value accepted, and one more gives -1
// instead of wrapping to a negative counter. On the negative side -8000000000000000 still fits. A
// trailing space makes the whole text invalid, so parsing has to consume all of it.
TEST(RctCounter, Texts) {
  struct Case {
    std::string id;
    int64_t want;
  } cases[] = {
      {"rctX:4abeda0c:5f20:4b7b:b1d3:bbff9a2fd5d7:0000001f", 31},
      {"rctX:x:+1F", 31},
      {"rctX:x:-a", -10},
      {"1f", 31},  // no ":": the whole id
      {"rctX:x:", -1},
      {"rctX:x:0x1f", -1},
      {"rctX:x:-", -1},
      {"rctX:x:7fffffffffffffff", INT64_MAX},
      {"rctX:x:8000000000000000", -1},
      {"rctX:x:-8000000000000000", INT64_MIN},
      {"rctX:x:-8000000000000001", -1},
      {"rctX:x:1 ", -1},
  };
  for (const Case& tc : cases) {
    ReferencePoint rp;
    rp.RCTIDs = {tc.id};
    EXPECT_EQ(rctCounter(rp), tc.want) << tc.id;
  }
  EXPECT_EQ(rctCounter(ReferencePoint{}), -1);
}

TEST(DestroyReferencePoint, SendsPathQuoted) {
  Fixture fake;
  // The path holds backslashes, double quotes and an apostrophe, the characters most likely to be
  // damaged on the way into a script. Were one changed, the first rule would not match and the
  // second would throw.
  const std::string path =
      R"(\\HV01\root\virtualization\v2:Msvm_VirtualSystemReferencePoint.InstanceID="Microsoft:it's")";
  fake.SetRules(json::array(
      {{{"op", "DestroyReferencePoint"}, {"vars", {{"p", path}}}, {"stdout", "true"}},
       {{"op", "DestroyReferencePoint"}, {"throw", "DestroyReferencePoint failed: gone"}}}));
  // An Error tests true when it holds a failure, so false here means success.
  EXPECT_FALSE(DestroyReferencePoint(Context::Background(), path));
  Error err = DestroyReferencePoint(Context::Background(), "other");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("DestroyReferencePoint failed: gone"), std::string::npos);
}

TEST(WriteCheckpoint, VmIdOnlyWhenSet) {
  Checkpoint cp{.WMIPath = "p", .InstanceID = "Microsoft:X", .VMID = "", .DiskPaths = {"a.vhdx"}};
  JsonWriter w;
  WriteCheckpoint(w, cp);
  // Compared as text, so the order of the members is fixed as well; an empty VMID leaves its
  // member out altogether.
  EXPECT_EQ(w.str(), R"({"WmiPath":"p","InstanceId":"Microsoft:X","DiskPaths":["a.vhdx"]})");
  cp.VMID = "V";
  JsonWriter with;
  WriteCheckpoint(with, cp);
  EXPECT_EQ(with.str(),
            R"({"WmiPath":"p","InstanceId":"Microsoft:X","VmId":"V","DiskPaths":["a.vhdx"]})");
  Checkpoint back;
  // Reading the written text back must give the same VMID and disks, which ties the writer's
  // member names to the decoder's.
  ASSERT_FALSE(decodeCheckpoint(nlohmann::json::parse(with.str()), back));
  EXPECT_EQ(back.VMID, "V");
  EXPECT_EQ(back.DiskPaths, cp.DiskPaths);
}

}  // namespace
}  // namespace vellbrim::hyperv
