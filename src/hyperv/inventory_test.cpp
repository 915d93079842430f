/*
 * Drives the host queries with canned script answers and, for configuration files, with real files
 * in a temporary directory mapped as drive C:. The fake's rules supply what PowerShell would print
 * or throw; the tests then check the decoded record, the variables sent and the start of the error
 * text. The volume map and the environment are replaced only for the lifetime of a scoped object,
 * so the objects have to outlive the calls that depend on them.
 */
#include "hyperv/inventory.h"

#include <optional>

#include <gtest/gtest.h>

#include "core/syserror.h"
#include "platform/volumes.h"
#include "testing/powershell_fake/fixture.h"
#include "testing/support/env.h"
#include "testing/support/temp_dir.h"

namespace vellbrim::hyperv {
namespace {

using nlohmann::json;
using powershellfake::Fixture;

constexpr char kID[] = "6b1c6a4e-2f0d-4c57-9a43-0e5d8f1a2b3c";

TEST(ListVMs, Inventory) {
  Fixture fake;
  // The first rule serves one call, so the same test sees an empty host and then one with two VMs.
  fake.SetRules(json::array({{{"op", "ListVMs"}, {"times", 1}, {"json", json::array()}},
                             {{"op", "ListVMs"},
                              {"json", json::array({{{"Name", "web01"},
                                                     {"Id", kID},
                                                     {"State", "Running"},
                                                     {"Generation", 2},
                                                     {"Version", "9.0"}},
                                                    {{"Name", "old"},
                                                     {"Id", "0d9e3b8a-6c1f-4e2a-8b7d-5f4c3a2b1e0d"},
                                                     {"State", "Off"},
                                                     {"Generation", 1},
                                                     {"Version", "5.0"}}})}}}));
  Result<std::vector<VMSummary>> none = ListVMs(Context::Background());
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());

  Result<std::vector<VMSummary>> vms = ListVMs(Context::Background());
  ASSERT_TRUE(vms) << vms.error().Message();
  ASSERT_EQ(vms->size(), 2u);
  EXPECT_EQ((*vms)[0].ID, kID);
  EXPECT_EQ((*vms)[0].State, "Running");
  EXPECT_EQ((*vms)[1].Generation, 1);
  EXPECT_EQ((*vms)[1].Version, "5.0");
  EXPECT_TRUE(fake.Calls()[0].vars.empty());

  // An object where the list belongs is refused.
  fake.SetRules(json::array({{{"op", "ListVMs"}, {"json", {{"Name", "web01"}}}}}));
  Result<std::vector<VMSummary>> one = ListVMs(Context::Background());
  ASSERT_FALSE(one);
  // A decoder's refusal comes back from runPS under this prefix, which sets it apart from a script
  // that failed.
  EXPECT_TRUE(one.error().Message().starts_with("powershell: bad JSON output")) << one.error().Message();
}

TEST(GetVM, SendsTheIdAndDecodes) {
  Fixture fake;
  // The first rule needs id to equal kID; the lookup of "x" does not match it and reaches the
  // throw.
  fake.SetRules(json::array(
      {{{"op", "GetVM"},
        {"vars", {{"id", kID}}},
        {"json", {{"Name", "web01"}, {"Id", kID}, {"Generation", 2}, {"FirstBootDisk", "SCSI:0:0"}}}},
       {{"op", "GetVM"}, {"throw", "Hyper-V was unable to find a virtual machine with ID x."}}}));
  Result<VMInfo> info = GetVM(Context::Background(), kID);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->Name, "web01");
  EXPECT_EQ(info->FirstBootDisk, "SCSI:0:0");
  Result<VMInfo> missing = GetVM(Context::Background(), "x");
  ASSERT_FALSE(missing);
  // runPS puts the exit status first, then the thrown text, then the place in the script. Only the
  // start of the place is compared, because the position shifts when the script changes.
  EXPECT_TRUE(missing.error().Message().starts_with(
      "powershell: exit status 1: Hyper-V was unable to find a virtual machine with ID x. @ At line:"));
  // Pins the limit that the script sets for following a disk chain.
  EXPECT_NE(fake.Calls()[0].body.find("$maxChain = 64"), std::string::npos);
}

// Maps C: to a temporary directory for the length of a test. The member order matters: members are
// destroyed in reverse, so the map is taken down before the directory it points to.
class ConfigFilesTest : public ::testing::Test {
 protected:
  ConfigFilesTest() {
    // A constructor cannot use ASSERT, so a bad map is reported by EXPECT and replaced with an
    // empty one instead of being dereferenced.
    auto map = platform::VolumeMap::Parse(json::array({{{"volume", "C:"}, {"path", host_.path()}}}).dump());
    EXPECT_TRUE(map) << map.error().Message();
    volumes_.emplace(map.value_or(platform::VolumeMap()));
    std::filesystem::create_directories(host_ / "VMs/Virtual Machines");
  }

  // SetRules replaces the earlier answer, so each case sees just its own paths. They are only text
  // from the script; whether the files exist is up to the test.
  void Answer(const std::string& vmcx, const std::string& vmgs) {
    fake_.SetRules(json::array({{{"op", "GetConfigFiles"}, {"json", {{"vmcx", vmcx}, {"vmgs", vmgs}}}}}));
  }

  testsupport::TempDir host_;
  std::optional<platform::ScopedVolumeMap> volumes_;
  Fixture fake_;
};

TEST_F(ConfigFilesTest, Plans) {
  const std::string dir = R"(C:\VMs\Virtual Machines\)";
  const std::string vmcx = dir + kID + ".vmcx", vmgs = dir + kID + ".vmgs";
  // The .vmcx stays in place for all cases; only the .vmgs changes from case to case.
  host_.Write(std::string("VMs/Virtual Machines/") + kID + ".vmcx", "vmcx data");
  struct Case {
    const char* name;
    std::string vmcx_out, vmgs_out;
    const char* vmgs_content;  // null: no .vmgs file
    std::vector<std::string> paths;
    std::string err;
  };
  // With mixed separators, "C:/VMs//Virtual Machines\.\" must clean to the plain folder path, and
  // the lower-case "c:" keeps its case yet still finds the volume. In the dot-dot case the path
  // cleans to C:\etc\hostname and is looked up below the temporary directory, where it is absent,
  // and not in the machine's own /etc. Errors for an unmapped drive or a relative path are
  // compared only up to the colon after the path.
  const Case cases[] = {
      {"both", vmcx, vmgs, "guest state", {vmcx, vmgs}, ""},
      {"no vmgs", vmcx, vmgs, nullptr, {vmcx}, ""},
      {"empty vmgs", vmcx, vmgs, "", {}, "configuration file " + vmgs + " is empty"},
      {"mixed separators", std::string("C:/VMs//Virtual Machines\\.\\") + kID + ".vmcx",
       std::string("c:\\VMs\\x\\..\\Virtual Machines/") + kID + ".vmgs", "gs",
       {vmcx, std::string("c:\\VMs\\Virtual Machines\\") + kID + ".vmgs"}, ""},
      {"dot-dot stays on the volume", R"(C:\..\..\..\etc\hostname)", vmgs, "gs", {},
       R"(configuration file C:\etc\hostname: stat C:\etc\hostname: No such file or directory)"},
      {"unmapped drive", std::string(R"(Q:\VMs\)") + kID + ".vmcx", vmgs, "gs", {},
       std::string(R"(configuration file Q:\VMs\)") + kID + ".vmcx: "},
      {"relative path", R"(..\x.vmcx)", vmgs, "gs", {}, R"(configuration file ..\x.vmcx: )"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing a file that is not there is no error, so this also works for the first case. A null
    // content then leaves no file, which is allowed, while "" writes an empty one, which is
    // refused.
    std::filesystem::remove(host_ / (std::string("VMs/Virtual Machines/") + kID + ".vmgs"));
    if (c.vmgs_content != nullptr) {
      host_.Write(std::string("VMs/Virtual Machines/") + kID + ".vmgs", c.vmgs_content);
    }
    Answer(c.vmcx_out, c.vmgs_out);
    Result<ConfigFiles> files = GetConfigFiles(Context::Background(), kID);
    if (!c.err.empty()) {
      ASSERT_FALSE(files);
      EXPECT_TRUE(files.error().Message().starts_with(c.err)) << files.error().Message();
      continue;
    }
    ASSERT_TRUE(files) << files.error().Message();
    EXPECT_EQ(files->Paths(), c.paths);
    // One path means the .vmcx alone, two mean that the .vmgs came along.
    EXPECT_EQ(files->HasVmgs, c.paths.size() == 2);
  }
}

TEST_F(ConfigFilesTest, ScriptErrorsPassThrough) {
  // The script's own failure must reach the caller unchanged, before any file is looked at.
  fake_.SetRules(json::array({{{"op", "GetConfigFiles"}, {"throw", std::string("VM ") + kID + " not found"}}}));
  Result<ConfigFiles> files = GetConfigFiles(Context::Background(), kID);
  ASSERT_FALSE(files);
  EXPECT_TRUE(files.error().Message().starts_with(std::string("powershell: exit status 1: VM ") + kID +
                                                  " not found @ "))
      << files.error().Message();
  EXPECT_EQ(fake_.Calls().at(0).Var("id"), kID);
}

TEST(StatFile, NotExistMatches) {
  testsupport::TempDir host;
  platform::VolumeMap map;
  ASSERT_FALSE(map.Put({"C:", host.path(), "NTFS", 1}));
  platform::ScopedVolumeMap scoped(map);
  host.Write("file", "12345");
  EXPECT_EQ(statFile(R"(C:\file)").Size, 5);
  EXPECT_TRUE(Is(statFile(R"(C:\absent)").Err, ErrNotExist));
  // "file" is a regular file, so looking below it fails with ENOTDIR and not ENOENT. Both have to
  // count as not existing.
  EXPECT_TRUE(Is(statFile(R"(C:\file\below)").Err, ErrNotExist));
}

TEST(ProvenanceOf, PartialRecordsComeWithTheMissingLabels) {
  const json full = {{"boot", "2024-05-01T06:07:08.1234567Z"},
                     {"vmms", "2024-05-01T06:08:00.0000000Z"},
                     {"vm_id", kID},
                     {"vm_created", "2023-01-02T03:04:05.0000000Z"}};
  json no_vmms = full;
  no_vmms["vmms"] = "";
  struct Case {
    const char* name;
    json out;
    std::string err;
  };
  // The middle case clears one fact and must name that one only. In the last, vm_created is null
  // and not "", and both count as missing; the labels follow the order in which the facts are
  // checked.
  const Case cases[] = {
      {"all", full, ""},
      {"no vmms", no_vmms, "could not read the vmms process start time (Get-Process vmms)"},
      {"nothing",
       {{"boot", ""}, {"vmms", ""}, {"vm_id", ""}, {"vm_created", nullptr}},
       "could not read the host boot time (Win32_OperatingSystem.LastBootUpTime), the vmms process start "
       "time (Get-Process vmms), the VM's id, the VM's creation time"},
  };
  Fixture fake;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.SetRules(json::array({{{"op", "ProvenanceOf"}, {"vars", {{"id", kID}}}, {"json", c.out}}}));
    ProvenanceResult r = ProvenanceOf(Context::Background(), kID);
    // An empty Error has an empty message, so one comparison covers the complete record as well.
    EXPECT_EQ(r.err.Message(), c.err);
    EXPECT_EQ(r.prov.Boot, c.out["boot"].is_string() ? c.out["boot"].get<std::string>() : "");
    EXPECT_EQ(r.prov.VMID, c.out["vm_id"].get<std::string>());
  }
  // When the script itself fails there is no partial record: the error is the script's and the
  // facts are empty.
  fake.SetRules(json::array({{{"op", "ProvenanceOf"}, {"throw", "VM not found"}}}));
  ProvenanceResult failed = ProvenanceOf(Context::Background(), kID);
  EXPECT_TRUE(failed.err.Message().starts_with("powershell: exit status 1: VM not found @ "));
  EXPECT_TRUE(failed.prov.Boot.empty());
}

TEST(IsClientOS, ReadsTheProductType) {
  // An empty setting and an unset one both give false, the answer for an edition that is not
  // known.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"WinNT", true}, {"winnt", true}, {"ServerNT", false}, {"LanmanNT", false}, {"", false},
      {std::nullopt, false},
  };
  for (const auto& [setting, want] : cases) {
    // Lives for one pass of the loop, so the override ends before the next case sets its own.
    testsupport::EnvOverride env("VELLBRIM_PRODUCT_TYPE", setting);
    EXPECT_EQ(IsClientOS(), want) << setting.value_or("(unset)");
  }
}

}  // namespace
}  // namespace vellbrim::hyperv
