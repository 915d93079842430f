/*
 * Checks checkpoint removal from DeleteCheckpoint down to the PowerShell calls, with a fake
 * PowerShell that answers by rules and records each call. A test sets the rules for the removal
 * scripts and the presence query, calls DeleteCheckpoint, then compares the result or error and
 * often the recorded calls. The fixture shortens the global pause between methods for the length
 * of a test. The parsing of instance ids is tested on its own, without the fake.
 */
#include "hyperv/removal.h"

#include <chrono>

#include <gtest/gtest.h>

#include "checkpoint/ladder.h"
#include "checkpoint/registry.h"
#include "testing/powershell_fake/fixture.h"
#include "testing/support/temp_dir.h"

namespace vellbrim::hyperv {
namespace {

using nlohmann::json;
using powershellfake::Fixture;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr char kVM[] = "4abeda0c-5f20-4b7b-b1d3-bbff9a2fd5d7";
constexpr char kInstance[] = "Microsoft:6B1C6A4E-2F0D-4C57-9A43-0E5D8F1A2B3C";
// The GUID of kInstance in lower case, which is what the scripts must receive as snapId.
constexpr char kSnap[] = "6b1c6a4e-2f0d-4c57-9a43-0e5d8f1a2b3c";
// A raw string, because the path holds both backslashes and double quotes.
constexpr char kPath[] =
    R"(\\HV01\root\virtualization\v2:Msvm_VirtualSystemSettingData.InstanceID="Microsoft:6B1C6A4E-2F0D-4C57-9A43-0E5D8F1A2B3C")";

// The single disk path is the one expected later in the Delta of a LeftError.
Checkpoint TheCheckpoint() {
  return {.WMIPath = kPath,
          .InstanceID = kInstance,
          .VMID = kVM,
          .DiskPaths = {"D:\\VMs\\web01_6B1C.avhdx"}};
}

// A removal script's answer for a finished, verified merge. Tests vary the note and overwrite
// single members; the null ReferencePoint decodes to an empty optional.
json Merge(const std::string& note) {
  return {{"Verified", true},
          {"Merged", true},
          {"ActiveDisks", json::array({"D:\\VMs\\web01.vhdx"})},
          {"Leaked", json::array()},
          {"Seconds", 4.2},
          {"Note", note},
          {"ReferencePoint", nullptr}};
}

// Without a "times" member the rule keeps answering, so one Listed(true) serves every presence
// query of a test.
json Listed(bool found) { return {{"op", "SnapshotListed"}, {"json", {{"Found", found}}}}; }

// Counting by op lets a test check one kind of call without fixing the order of the others.
int Count(const std::vector<powershellfake::Call>& calls, const std::string& op) {
  int n = 0;
  for (const auto& c : calls) n += c.op == op ? 1 : 0;
  return n;
}

class DeleteCheckpointTest : public ::testing::Test {
 protected:
  // removalPause is a global, so TearDown has to put the two seconds back or later tests in the
  // same process would run with the short pause.
  void SetUp() override { removalPause = milliseconds(1); }
  void TearDown() override { removalPause = seconds(2); }
  Fixture fake;
};

TEST(SnapshotID, Forms) {
  // The accepted forms differ in case, braces, prefix and a trailing path, and all give kSnap. The
  // last three refused ones have 11 digits in the last group, 13 digits, and a "G" that is not
  // hex.
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"Microsoft:6B1C6A4E-2F0D-4C57-9A43-0E5D8F1A2B3C", kSnap},
      {"microsoft:6b1c6a4e-2f0d-4c57-9a43-0e5d8f1a2b3c", kSnap},
      {"Microsoft:{6B1C6A4E-2F0D-4C57-9A43-0E5D8F1A2B3C}", kSnap},
      {"Microsoft:6B1C6A4E-2F0D-4C57-9A43-0E5D8F1A2B3C\\Snapshot", kSnap},
      {"6B1C6A4E-2F0D-4C57-9A43-0E5D8F1A2B3C", kSnap},
      {"Microsoft:", std::nullopt},
      {"", std::nullopt},
      {"Microsoft:6B1C6A4E-2F0D-4C57-9A43-0E5D8F1A2B3", std::nullopt},
      {"Microsoft:6B1C6A4E-2F0D-4C57-9A43-0E5D8F1A2B3CD", std::nullopt},
      {"Microsoft:6B1C6A4E-2F0D-4C57-9A43-0E5D8F1A2B3G", std::nullopt},
  };
  for (const Case& tc : cases) EXPECT_EQ(SnapshotID(tc.in), tc.want) << tc.in;
}

TEST_F(DeleteCheckpointTest, RefusesCheckpointWithoutIds) {
  // The path holds only a space and a tab, so it counts as blank after trimming. A VM id alone
  // does not get past the check, and the empty call list shows that no process was started.
  Result<MergeResult> r =
      DeleteCheckpoint(Context::Background(), "web01",
                       {.WMIPath = " \t", .InstanceID = "", .VMID = kVM}, "destroy", seconds(10));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "remove checkpoint: the checkpoint has neither a WMI path nor an instance id");
  EXPECT_TRUE(fake.Calls().empty());
}

TEST_F(DeleteCheckpointTest, DestroyRemovesAndSendsVariables) {
  fake.SetRules(json::array({{{"op", "DeleteViaWMI"}, {"json", Merge("")}}, Listed(false)}));
  // The mode is left empty to show that the script gets "destroy", and the wait of 90.9 seconds is
  // expected as "90".
  Result<MergeResult> r =
      DeleteCheckpoint(Context::Background(), "web01", TheCheckpoint(), "", milliseconds(90900));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Verified);
  EXPECT_TRUE(r->Merged);
  EXPECT_EQ(r->Seconds, 4.2);
  EXPECT_FALSE(r->ReferencePoint);
  auto calls = fake.Calls();
  // One removal and one presence query: once the checkpoint is no longer listed, the cmdlet is not
  // tried.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Var("p"), kPath);
  EXPECT_EQ(calls[0].Var("mode"), "destroy");
  EXPECT_EQ(calls[0].Var("wait"), "90");
  EXPECT_EQ(calls[1].Var("vmId"), kVM);
  EXPECT_EQ(calls[1].Var("snapId"), kSnap);
  // The path travels as a quoted variable, never inside the body.
  EXPECT_EQ(calls[0].body.find("Msvm_VirtualSystemSettingData.InstanceID"), std::string::npos);
}

TEST_F(DeleteCheckpointTest, KeptByFirstStepAndFailedCmdletIsLeft) {
  // The WMI step claims success, the cmdlet throws, and every presence query still finds the
  // checkpoint, so both attempts must appear in the error.
  fake.SetRules(
      json::array({{{"op", "DeleteViaWMI"}, {"json", Merge("")}},
                   {{"op", "DeleteViaCmdlet"}, {"throw", "Remove-VMSnapshot: access denied"}},
                   Listed(true)}));
  testsupport::TempDir dir;
  const std::string reg = checkpoint::Path(dir.path());
  // The registry needs a row for this instance id first, so that MarkFailed further down has an
  // owner to update.
  checkpoint::Checkpoint row{
      .VMID = kVM, .InstanceID = kInstance, .WMIPath = kPath, .Kind = checkpoint::KindRecovery};
  ASSERT_FALSE(checkpoint::Record(reg, checkpoint::OwnerFor(kVM, "web01", row, 42, Now())));

  Result<MergeResult> r =
      DeleteCheckpoint(Context::Background(), "web01", TheCheckpoint(), "", seconds(0));
  ASSERT_FALSE(r);
  const auto* left = As<checkpoint::LeftError>(r.error());
  ASSERT_NE(left, nullptr) << r.error().Message();
  ASSERT_EQ(left->Attempts.size(), 2u);
  EXPECT_EQ(left->Attempts[0],
            "WMI DestroySnapshot: reported success, but the checkpoint is still listed");
  // The cmdlet's error passes through runPS, which puts "powershell: " in front of the thrown
  // text; the step name comes before that.
  EXPECT_TRUE(left->Attempts[1].starts_with("Remove-VMSnapshot: powershell: "));
  EXPECT_NE(left->Attempts[1].find("access denied"), std::string::npos);
  EXPECT_EQ(left->Delta, std::vector<std::string>{"D:\\VMs\\web01_6B1C.avhdx"});
  auto calls = fake.Calls();
  // The cmdlet script and the presence query both take these two variables, with the GUID in its
  // bare lower-case form.
  EXPECT_EQ(calls[2].Var("snapId"), kSnap);
  EXPECT_EQ(calls[2].Var("vmId"), kVM);

  // The LeftError lists two attempts, one for each method, but the registry counts the whole
  // failed removal as one.
  ASSERT_FALSE(checkpoint::MarkFailed(reg, kInstance, r.error()));
  auto owners = checkpoint::Load(reg);
  ASSERT_TRUE(owners);
  ASSERT_EQ(owners->size(), 1u);
  EXPECT_EQ((*owners)[0].Attempts, 1);
}

TEST_F(DeleteCheckpointTest, BothSucceedButStillListed) {
  fake.SetRules(json::array({{{"op", "DeleteViaWMI"}, {"json", Merge("")}},
                             {{"op", "DeleteViaCmdlet"}, {"json", Merge("")}},
                             Listed(true)}));
  Checkpoint cp = TheCheckpoint();
  // The message is compared in full below, and with the list cleared it names no disk file.
  cp.DiskPaths.clear();
  Result<MergeResult> r =
      DeleteCheckpoint(Context::Background(), "web01", cp, "destroy", seconds(0));
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().Message(),
      "vm \"web01\": recovery checkpoint Microsoft:6B1C6A4E-2F0D-4C57-9A43-0E5D8F1A2B3C could "
      "not be removed (tried WMI DestroySnapshot: reported success, but the checkpoint is still "
      "listed; Remove-VMSnapshot: reported success, but the checkpoint is still listed): the "
      "checkpoint is still listed on the VM - remove it by hand with Remove-VMSnapshot and "
      "verify the disk chain");
  // Two methods lead to three presence queries here, so the ladder asks once more than it has
  // steps.
  EXPECT_EQ(Count(fake.Calls(), "SnapshotListed"), 3);
}

TEST_F(DeleteCheckpointTest, ResultsAfterTheLadder) {
  json rp = {{"WmiPath", "rp-path"},
             {"InstanceId", "Microsoft:RP1"},
             {"ElementName", "web01"},
             {"CreationTime", "2024-05-01T08:00:00.0000000Z"},
             {"Type", 1},
             {"RctIds", json::array({"rctX:4abeda0c:5f20:4b7b:b1d3:bbff9a2fd5d7:0000001f"})}};
  json kept = Merge("");
  kept["ReferencePoint"] = rp;
  // This answer already has a note of its own, so the case using it shows the two notes joined
  // with "; ". Verified is turned off to show that an unverified merge still counts as a success.
  json cmdlet = Merge("checkpoint disks unknown; merge not verified");
  cmdlet["Verified"] = false;
  // In the rules, a Listed answer of true with "times" 1 is used up by the first presence query,
  // and the Listed(false) after it answers the next. That makes the checkpoint survive the WMI
  // step and be gone later, which is how the cases reach the cmdlet. The last case has both
  // methods throw, so its result carries nothing but the ladder's note.
  struct Case {
    std::string name, mode;
    json rules;
    bool verified;
    std::string note;
    bool has_rp;
  } cases[] = {
      {"keep", "reference_point_keep",
       json::array({{{"op", "DeleteViaWMI"}, {"json", kept}}, Listed(false)}), true, "", true},
      {"keep not located", "reference_point_keep",
       json::array({{{"op", "DeleteViaWMI"}, {"json", Merge("reference point not located")}},
                    Listed(false)}),
       true, "reference point not located", false},
      {"cmdlet after failed conversion", "reference_point_keep",
       json::array(
           {{{"op", "DeleteViaWMI"}, {"throw", "ConvertToReferencePoint failed: x (code 1)"}},
            {{"op", "DeleteViaCmdlet"}, {"json", cmdlet}},
            {{"op", "SnapshotListed"}, {"times", 1}, {"json", {{"Found", true}}}},
            Listed(false)}),
       false,
       "checkpoint disks unknown; merge not verified; checkpoint removed with Remove-VMSnapshot, "
       "so no reference point was created and the next run reads every block",
       false},
      {"cmdlet in destroy mode adds no note", "destroy",
       json::array({{{"op", "DeleteViaWMI"}, {"throw", "DestroySnapshot failed: x (code 1)"}},
                    {{"op", "DeleteViaCmdlet"}, {"json", Merge("")}},
                    {{"op", "SnapshotListed"}, {"times", 1}, {"json", {{"Found", true}}}},
                    Listed(false)}),
       true, "", false},
      {"both fail and gone", "reference_point",
       json::array({{{"op", "DeleteViaWMI"}, {"throw", "ConvertToReferencePoint failed"}},
                    {{"op", "DeleteViaCmdlet"}, {"throw", "is not listed"}},
                    {{"op", "SnapshotListed"}, {"times", 1}, {"json", {{"Found", true}}}},
                    Listed(false)}),
       false, "Remove-VMSnapshot reported an error but the checkpoint is gone", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake.SetRules(tc.rules);
    Result<MergeResult> r =
        DeleteCheckpoint(Context::Background(), "web01", TheCheckpoint(), tc.mode, seconds(5));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Verified, tc.verified);
    EXPECT_EQ(r->Note, tc.note);
    // This has to be an ASSERT, because the block below reads through the optional.
    ASSERT_EQ(r->ReferencePoint.has_value(), tc.has_rp);
    if (tc.has_rp) {
      // The expected ids come from the JSON that the fake sent, so the list is checked through the
      // decoder.
      EXPECT_EQ(r->ReferencePoint->RCTIDs, rp["RctIds"].get<std::vector<std::string>>());
      EXPECT_EQ(r->ReferencePoint->WMIPath, "rp-path");
    }
  }
}

TEST_F(DeleteCheckpointTest, OnlyWMIPathCannotBeConfirmed) {
  fake.SetRules(json::array({{{"op", "DeleteViaWMI"}, {"json", Merge("")}}}));
  // Without an instance id the cmdlet step and the presence query both fail before PowerShell
  // starts. Only the WMI script runs, and its success cannot be confirmed, so the removal ends in
  // an error.
  Checkpoint cp{.WMIPath = kPath};
  Result<MergeResult> r =
      DeleteCheckpoint(Context::Background(), "web01", cp, "destroy", seconds(0));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("could not be listed to confirm it is gone"),
            std::string::npos)
      << r.error().Message();
  EXPECT_EQ(Count(fake.Calls(), "DeleteViaWMI"), 1);
  EXPECT_EQ(Count(fake.Calls(), "SnapshotListed"), 0);
}

TEST_F(DeleteCheckpointTest, InstanceIdWithoutGUIDIsUnverified) {
  fake.SetRules(json::array({{{"op", "DeleteViaWMI"}, {"json", Merge("")}}, Listed(false)}));
  Checkpoint cp = TheCheckpoint();
  // The id is not blank, so DeleteCheckpoint accepts it, but it holds no GUID. The rules would
  // answer that the checkpoint is gone, so the error and the count of zero show that the query was
  // never sent.
  cp.InstanceID = "Microsoft:";
  Result<MergeResult> r =
      DeleteCheckpoint(Context::Background(), "web01", cp, "destroy", seconds(0));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("checkpoint instance id Microsoft: names no snapshot id"),
            std::string::npos)
      << r.error().Message();
  EXPECT_EQ(Count(fake.Calls(), "SnapshotListed"), 0);
}

}  // namespace
}  // namespace vellbrim::hyperv
