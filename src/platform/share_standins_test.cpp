#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "platform/logon.h"
#include "platform/volume_api.h"
#include "platform/volumes.h"
#include "platform/winerror.h"
#include "platform/winfs.h"
#include "platform/wnet.h"
#include "testing/support/temp_dir.h"

namespace vellbrim::platform {
namespace {

// An error without a Windows code gives 0, so a comparison with an expected nonzero code fails for
// it as well.
uint32_t CodeOf(const Error& e) {
  std::optional<WinError> w = WinErrorOf(e);
  return w ? w->Code : 0;
}

class StandIns : public ::testing::Test {
 protected:
  StandIns() : map_(Map(dir_.path())) {}

  // The folder "gone" is left out on purpose, which makes G: a mapped drive without a folder. A
  // map that fails to parse is reported and replaced by an empty one.
  static VolumeMap Map(const std::string& d) {
    for (const char* sub : {"e", "n", "nas"}) ::mkdir((d + "/" + sub).c_str(), 0750);
    // fmt::format turns doubled braces into single ones, and the raw string leaves the backslashes
    // to JSON, so the remote name is read as \\nas\store.
    Result<VolumeMap> m = VolumeMap::Parse(fmt::format(R"([
      {{"volume": "E:", "path": "{0}/e", "guid": "{{0D5C1E2A-8F3B-4C6D-9E7F-11223344556A}}", "label": "Data", "filesystem": "ReFS"}},
      {{"volume": "G:", "path": "{0}/gone"}},
      {{"volume": "N:", "path": "{0}/n", "drivetype": "remote", "remote": "\\\\nas\\store"}},
      {{"volume": "\\\\nas\\store", "path": "{0}/nas"}}
    ])", d));
    EXPECT_TRUE(m) << m.error().Message();
    return m ? *m : VolumeMap();
  }

  // Must stay declared before map_, whose initializer uses its path; members are built in the
  // order of declaration.
  testsupport::TempDir dir_;
  ScopedVolumeMap map_;
};

TEST_F(StandIns, VolumeCalls) {
  VolumeApi& api = VolumeStandIn();
  EXPECT_EQ(api.VolumeNameForMountPoint("e:\\").value_or(""), "\\\\?\\Volume{0d5c1e2a-8f3b-4c6d-9e7f-11223344556a}\\");
  // G: has no GUID in the map, so the name is expected to carry the derived one.
  EXPECT_EQ(api.VolumeNameForMountPoint("G:\\").value_or(""),
            "\\\\?\\Volume{" + DerivedVolumeGuid("G:") + "}\\");
  EXPECT_EQ(CodeOf(api.VolumeNameForMountPoint("Q:\\").error()), kErrorInvalidDrive);
  Result<VolumeFacts> facts = api.VolumeInformation("\\\\?\\Volume{0D5C1E2A-8F3B-4C6D-9E7F-11223344556A}\\");
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->label, "Data");
  EXPECT_EQ(facts->filesystem, "ReFS");
  // A mapped drive whose folder is missing is not ready.
  EXPECT_EQ(CodeOf(api.VolumeInformation("G:\\").error()), kErrorNotReady);
  EXPECT_EQ(CodeOf(api.DiskFreeSpace("\\\\nas\\gone\\").error()), kErrorBadNetpath);
  EXPECT_GT(api.DiskFreeSpace("\\\\nas\\store\\").value().total, 0u);
  EXPECT_EQ(api.DriveType("E:\\"), kDriveFixed);
  EXPECT_EQ(api.DriveType("N:\\"), kDriveRemote);
  EXPECT_EQ(api.DriveType("\\\\nas\\store\\"), kDriveRemote);
  EXPECT_EQ(api.DriveType("Q:\\"), kDriveNoRootDir);
  // One bit for each letter counted from A: E is 4, G is 6 and N is 13, together 8272. G: counts
  // though its folder is missing; the share has no letter and no bit.
  EXPECT_EQ(api.LogicalDrives().value(), (1u << 4) | (1u << 6) | (1u << 13));
  EXPECT_EQ(api.NetConnection("n:").value_or(""), "\\\\nas\\store");
  EXPECT_EQ(CodeOf(api.NetConnection("E:").error()), kErrorNotConnected);
  // GUID paths reach the volume's folder, never above it.
  EXPECT_EQ(HostPath("\\\\?\\Volume{0d5c1e2a-8f3b-4c6d-9e7f-11223344556a}\\x\\y").value_or(""), dir_.path() + "/e/x/y");
  // The folder "n" does exist beside "e", so the refusal comes from the ".." and not from a
  // missing target.
  EXPECT_FALSE(HostPath("\\\\?\\Volume{0d5c1e2a-8f3b-4c6d-9e7f-11223344556a}\\..\\n"));
  EXPECT_FALSE(HostPath("\\\\?\\Volume{0d5c1e2a-8f3b-4c6d-9e7f-000000000000}\\x"));
}

TEST_F(StandIns, WNetCalls) {
  WNetApi& api = WNetStandIn();
  EXPECT_EQ(api.AddConnection("\\\\NAS\\Store", std::nullopt, std::nullopt, 0), 0u);
  // A known server with an unknown share and an unknown server give different codes.
  EXPECT_EQ(api.AddConnection("\\\\nas\\other", "pw", "bob", 0), kErrorBadNetName);
  EXPECT_EQ(api.AddConnection("\\\\far\\store", "pw", "bob", 0), kErrorBadNetpath);
  EXPECT_EQ(api.CancelConnection("\\\\nas\\store", 0, true), 0u);
  // The first cancel has already ended the connection, so the same call now fails.
  EXPECT_EQ(api.CancelConnection("\\\\nas\\store", 0, true), kErrorNotConnected);
}

TEST(LogonStandIn, IdentityBelongsToTheThread) {
  LogonApi& api = LogonStandIn();
  Result<LogonToken> t = api.LogonUser("bob", "corp", "pw", kLogon32LogonNewCredentials, kLogon32ProviderWinnt50);
  ASSERT_TRUE(t);
  EXPECT_EQ(CodeOf(api.LogonUser("bob", "", "pw", 2, 0).error()), kErrorLogonFailure);
  ASSERT_FALSE(api.Impersonate(*t));
  EXPECT_EQ(ImpersonatedIdentity(), "corp\\bob");
  // The marker tells a thread that did not run from one that found no identity. Joining before the
  // comparison makes the thread's write visible here.
  std::string other = "<not run>";
  std::jthread([&] { other = ImpersonatedIdentity(); }).join();
  EXPECT_EQ(other, "");
  ASSERT_FALSE(api.RevertToSelf());
  EXPECT_EQ(ImpersonatedIdentity(), "");
  ASSERT_FALSE(api.CloseToken(*t));
  // A closed token is refused both for impersonation and for a second close.
  EXPECT_EQ(CodeOf(api.Impersonate(*t)), kErrorInvalidHandle);
  EXPECT_EQ(CodeOf(api.CloseToken(*t)), kErrorInvalidHandle);
}

TEST_F(StandIns, FileCallCodes) {
  ASSERT_FALSE(CreateFolder("E:\\d"));
  struct Case {
    std::string name;
    Error err;
    uint32_t code;
  };
  // The calls run while the array is built, so E:\d has to exist by now: "folder exists" and
  // "folder as file" rely on it. The NUL case passes its length of 6, as the literal would
  // otherwise end at the NUL.
  const Case cases[] = {
      {"missing file", OpenWinFile("E:\\d\\f", false).error(), kErrorFileNotFound},
      {"missing folder", OpenWinFile("E:\\nope\\f", false).error(), kErrorPathNotFound},
      {"folder exists", CreateFolder("E:\\d"), kErrorAlreadyExists},
      {"folder as file", OpenWinFile("E:\\d", false).error(), kErrorAccessDenied},
      {"NUL in name", OpenWinFile(std::string("E:\\a\0b", 6), true).error(), kErrorInvalidName},
      {"unmapped drive", GetAttributes("Q:\\x").error(), kErrorPathNotFound},
      {"list missing", ListFolder("E:\\none").error(), kErrorFileNotFound},
      {"remove missing", DeletePath("E:\\d\\none"), kErrorFileNotFound},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CodeOf(c.err), c.code) << c.name << ": " << c.err.Message();
    // Messages must name the Windows path the caller gave, not the host folder behind it.
    EXPECT_EQ(c.err.Message().find(dir_.path()), std::string::npos) << c.name;
  }
  EXPECT_EQ(OpenWinFile("E:\\nope\\f", false).error().Message(),
            "open E:\\nope\\f: The system cannot find the path specified.");
}

}  // namespace
}  // namespace vellbrim::platform
