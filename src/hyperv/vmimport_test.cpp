/*
 * Runs ImportVM and CreateVM against a fake PowerShell that answers by operation name and records
 * the variables of each call. The tests check both directions: the id that comes back, and the
 * exact text sent to the scripts. Key order and null are part of that text, so a change in how the
 * JSON is written shows up here.
 */
#include "hyperv/vmimport.h"

#include <gtest/gtest.h>

#include "core/json_read.h"
#include "testing/powershell_fake/fixture.h"

namespace vellbrim::hyperv {
namespace {

using nlohmann::json;
using powershellfake::Fixture;

constexpr char kNewID[] = "9f8e7d6c-5b4a-4392-8172-6a5b4c3d2e1f";

TEST(ImportVM, Variables) {
  Fixture fake;
  fake.SetRules(json::array({{{"op", "ImportVM"}, {"json", kNewID}}}));
  ImportVMOptions o;
  o.ExportDir = R"(D:\r\_config)";
  o.Name = "web01 (restored)";
  o.Path = R"(D:\r)";
  // SCSI is given first but expected second in the JSON, because the map sorts its keys.
  o.DiskPaths = std::map<std::string, std::string>{{"SCSI:0:1", R"(D:\r\b.vhdx)"}, {"IDE:0:0", R"(D:\r\a.vhdx)"}};
  o.KeepMAC = true;
  Result<std::string> id = ImportVM(Context::Background(), o);
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(*id, kNewID);

  // The second call flips both flags and drops the map, so each flag is seen as true and as false.
  o.DiskPaths.reset();
  o.KeepMAC = false;
  o.ConnectNetwork = true;
  ASSERT_TRUE(ImportVM(Context::Background(), o));

  auto calls = fake.Calls();
  ASSERT_EQ(calls.size(), 2u);
  // The pairs are in name order, although ImportVM lists stage first.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"connect", "false"}, {"dest", R"(D:\r)"}, {"disks", R"({"IDE:0:0":"D:\\r\\a.vhdx","SCSI:0:1":"D:\\r\\b.vhdx"})"},
      {"keepMac", "true"}, {"name", "web01 (restored)"}, {"stage", R"(D:\r\_config)"}};
  EXPECT_EQ(calls[0].vars, want);
  EXPECT_EQ(calls[1].Var("disks"), "null");
  EXPECT_EQ(calls[1].Var("keepMac"), "false");
  EXPECT_EQ(calls[1].Var("connect"), "true");
}

TEST(CreateVM, OneJsonVariable) {
  Fixture fake;
  fake.SetRules(json::array({{{"op", "CreateVM"}, {"json", kNewID}}}));
  VMInfo info;
  info.Name = "web01";
  info.Generation = 1;
  info.Disks.push_back({"IDE", 0, 0, R"(C:\VMs\a.vhdx)", {}, "", "", 0});
  CreateVMOptions o;
  o.Name = "web01-r";
  o.Path = R"(D:\r)";
  o.DiskPaths = std::map<std::string, std::string>{{"IDE:0:0", R"(D:\r\a.vhdx)"}};
  o.Connect = true;
  Result<std::string> id = CreateVM(Context::Background(), info, o);
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(*id, kNewID);

  auto calls = fake.Calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].vars.size(), 1u);
  const std::string doc = calls[0].Var("json");
  // Only the two ends are compared. That fixes info before opt and the order of the members in
  // opt, while the middle of the VM record may change without breaking this test.
  EXPECT_TRUE(doc.starts_with(R"({"info":{"Name":"web01","Id":"")")) << doc;
  EXPECT_TRUE(doc.ends_with(R"("HasVmgs":false},"opt":{"Name":"web01-r","Path":"D:\\r",)"
                            R"("DiskPaths":{"IDE:0:0":"D:\\r\\a.vhdx"},"KeepMAC":false,"Connect":true,)"
                            R"("SwitchMap":null}})"))
      << doc;

  // A script failure is the runner's error, and no id.
  fake.SetRules(json::array({{{"op", "CreateVM"}, {"throw", "The operation failed."}}}));
  Result<std::string> failed = CreateVM(Context::Background(), info, o);
  ASSERT_FALSE(failed);
  // The match stops at the @ sign, so the position text after it is left open.
  EXPECT_TRUE(failed.error().Message().starts_with("powershell: exit status 1: The operation failed. @ "));
}

}  // namespace
}  // namespace vellbrim::hyperv
