/*
 * Checks the decoding and writing of VM records against literal JSON. The round-trip tests go from
 * text through Decode to a VMInfo and back through VMInfoJSON, comparing the exact text, so key
 * order, escaping and left-out keys all count. The last test covers input of the wrong kind, a
 * null list and keys in a different case. An Error converts to true when there is one, so
 * EXPECT_TRUE on a decoder expects failure.
 */
#include "hyperv/records.h"

#include <gtest/gtest.h>

#include "core/json_read.h"

namespace vellbrim::hyperv {
namespace {

// A generation 2 VM as GetVM returns it, compact and in table order.
constexpr char kGen2[] =
    R"({"Name":"web01","Id":"6b1c6a4e-2f0d-4c57-9a43-0e5d8f1a2b3c","State":"Running",)"
    R"("Generation":2,"Version":"9.0","ProcessorCount":4,"MemoryStartup":4294967296,)"
    R"("DynamicMemory":true,"MemoryMinimum":536870912,"MemoryMaximum":8589934592,)"
    R"("Notes":"front \u003cend\u003e","Path":"C:\\VMs\\web01","SecureBoot":"On",)"
    R"("SecureBootTemplate":"MicrosoftWindows","TpmEnabled":true,"FirstBootDisk":"SCSI:0:0",)"
    R"("Disks":[{"ControllerType":"SCSI","ControllerNumber":0,"ControllerLocation":0,)"
    R"("Path":"C:\\VMs\\web01\\os_8A1F.avhdx","Chain":["C:\\VMs\\web01\\os.vhdx"]},)"
    R"({"ControllerType":"SCSI","ControllerNumber":0,"ControllerLocation":1,)"
    R"("Path":"D:\\data.vhdx","ChainError":"Get-VHD D:\\data.vhdx : access denied"}],)"
    R"("Nics":[{"Name":"Network Adapter","SwitchName":"External","MacAddress":"00155D010203",)"
    R"("DynamicMac":false,"VlanMode":"Access","VlanId":20}],"HasVmgs":false})";

// Uses EXPECT rather than ASSERT because a fatal assertion cannot return from a function with a
// result. After a failed parse the test goes on with a default VMInfo.
VMInfo Decode(std::string_view text) {
  VMInfo info;
  auto doc = ParseJson(text);
  EXPECT_TRUE(doc) << doc.error().Message();
  if (doc) {
    Error err = decodeVMInfo(*doc, info);
    EXPECT_FALSE(err) << err.Message();
  }
  return info;
}

// Starts from a script's record without the backup's fields, then sets those fields and checks
// that they are added in the right places.
TEST(VMInfo, Generation2RoundTrip) {
  VMInfo info = Decode(kGen2);
  EXPECT_EQ(info.ID, "6b1c6a4e-2f0d-4c57-9a43-0e5d8f1a2b3c");
  EXPECT_EQ(info.MemoryMaximum, 8589934592u);
  ASSERT_EQ(info.Disks.size(), 2u);
  EXPECT_EQ(info.Disks[0].Chain, std::vector<std::string>{R"(C:\VMs\web01\os.vhdx)"});
  EXPECT_EQ(info.Disks[1].Key(), "SCSI:0:1");
  EXPECT_EQ(info.FirstBootDisk, "SCSI:0:0");
  ASSERT_EQ(info.Nics.size(), 1u);
  EXPECT_EQ(info.Nics[0].VlanID, 20);
  // Written back byte for byte: table order, the backup's fields left out.
  EXPECT_EQ(VMInfoJSON(info), kGen2);

  info.Host = "HV01";
  info.Consistency = "application";
  info.AgentVersion = "0.2.0-dev";
  info.HasVmgs = true;
  // 1714543628 seconds after the Unix epoch is 06:07:08 UTC on 1 May 2024, the text expected
  // below; whole seconds give no fraction.
  info.BackupTime = Clock::time_point(std::chrono::seconds(1714543628));
  info.Disks[0].Archive = "drive-scsi0.img.fidx";
  info.Disks[0].VirtualSize = 42;
  std::string full = VMInfoJSON(info);
  // The first disk has no ChainError, so Archive must follow directly after Chain.
  EXPECT_NE(full.find(R"("Chain":["C:\\VMs\\web01\\os.vhdx"],"Archive":"drive-scsi0.img.fidx","VirtualSize":42})"),
            std::string::npos)
      << full;
  EXPECT_TRUE(full.ends_with(R"("Nics":[{"Name":"Network Adapter","SwitchName":"External",)"
                             R"("MacAddress":"00155D010203","DynamicMac":false,"VlanMode":"Access",)"
                             R"("VlanId":20}],"Host":"HV01","Consistency":"application",)"
                             R"("BackupTime":"2024-05-01T06:07:08Z","AgentVersion":"0.2.0-dev",)"
                             R"("HasVmgs":true})"))
      << full;
  // Reads the extended text back and writes it again, which covers the parsing of BackupTime and
  // the disk fields that kGen2 lacks.
  EXPECT_EQ(VMInfoJSON(Decode(full)), full);
}

// Null and absent members must give defaults, and the unknown key must be ignored.
TEST(VMInfo, Generation1WritesFirmwareAsNull) {
  VMInfo info = Decode(
      R"({"Name":"old","Id":"0d9e","Generation":1,"SecureBoot":null,"SecureBootTemplate":null,)"
      R"("FirstBootDisk":null,"Disks":[{"ControllerType":"IDE","ControllerNumber":1,)"
      R"("ControllerLocation":0,"Path":"","Chain":null}],"Nics":null,"Unknown":{"x":1}})");
  EXPECT_FALSE(info.SecureBoot);
  ASSERT_EQ(info.Disks.size(), 1u);
  EXPECT_EQ(info.Disks[0].Key(), "IDE:1:0");
  std::string out = VMInfoJSON(info);
  // The null Chain disappears and the null Nics becomes [], while the empty Path is kept as "".
  EXPECT_NE(out.find(R"("Path":"","SecureBoot":null,"SecureBootTemplate":null,"TpmEnabled":false,)"
                     R"("FirstBootDisk":null,"Disks":[{"ControllerType":"IDE","ControllerNumber":1,)"
                     R"("ControllerLocation":0,"Path":""}],"Nics":[],"HasVmgs":false})"),
            std::string::npos)
      << out;
}

// Each text is valid JSON, so value() succeeds and the error must come from the decoder. No
// conversion is made between kinds: "2" is not a number, "true" is not a bool and 1.5 is not an
// int.
TEST(Decode, WrongKindsAreErrors) {
  const char* bad[] = {
      R"({"Generation":"2"})",
      R"({"Disks":{"ControllerType":"IDE"}})",
      R"({"Disks":[{"ControllerNumber":1.5}]})",
      R"({"Nics":[{"DynamicMac":"true"}]})",
      R"({"SecureBoot":true})",
      R"({"BackupTime":"yesterday"})",
      R"([])",
  };
  for (const char* text : bad) {
    // A new record for each text, since a failed decode may leave values behind.
    VMInfo info;
    EXPECT_TRUE(decodeVMInfo(ParseJson(text).value(), info)) << text;
  }
  std::vector<VMSummary> vms;
  // A single object is not taken as a list of one.
  EXPECT_TRUE(decodeVMSummaries(ParseJson(R"({"Name":"a"})").value(), vms));
  EXPECT_FALSE(decodeVMSummaries(ParseJson("null").value(), vms));
  EXPECT_TRUE(vms.empty());
  // Keys match without regard to case, as the scripts' objects may vary.
  ASSERT_FALSE(decodeVMSummaries(ParseJson(R"([{"name":"a","ID":"b","generation":2}])").value(), vms));
  ASSERT_EQ(vms.size(), 1u);
  EXPECT_EQ(vms[0].ID, "b");
  EXPECT_EQ(vms[0].Generation, 2);
}

}  // namespace
}  // namespace vellbrim::hyperv
