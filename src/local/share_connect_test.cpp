#include "local/share_connect.h"

#include <gtest/gtest.h>

#include "core/clock.h"
#include "local/share_decide.h"
#include "local/share_fixture_test.h"

namespace vellbrim::local {
namespace {

using std::chrono::seconds;

const Credential kBob{"bob", "pw-bob"};

// Returns a marker on success, so an unexpected success shows up as a text mismatch and error() is
// not called on a good result.
std::string Failure(std::string_view root, const Credential& cred) {
  Result<VolumeInfo> info = ConnectAndDescribe(root, cred);
  return info ? "<success>" : info.error().Message();
}

TEST_F(ShareTest, ConnectsOnceAndDescribes) {
  // The folder below the share is cut off: the result names \\nas\store, and the later call with
  // kShare finds the same connection.
  Result<VolumeInfo> info = ConnectAndDescribe("\\\\nas\\store\\vms", kBob);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->Root, kShare);
  EXPECT_EQ(info->MountPoint, kShare);
  EXPECT_EQ(info->FileSystem, "NTFS");
  EXPECT_EQ(info->DriveType, "remote");
  EXPECT_EQ(info->Label, "");
  EXPECT_TRUE(info->Supported);
  EXPECT_GT(info->TotalBytes, 0u);
  std::vector<winsharefake::Call> adds = fake_.Calls("AddConnection");
  ASSERT_EQ(adds.size(), 1u);
  EXPECT_EQ(adds[0].identity, "bob");  // inside the account's session
  EXPECT_EQ(adds[0].args, (std::vector<std::string>{kShare, winsharefake::PasswordFingerprint("pw-bob"), "bob", "0"}));
  ASSERT_TRUE(ConnectAndDescribe(kShare, kBob));
  EXPECT_EQ(Count("AddConnection"), 1u);  // cached

  // Without an account: the host's own identity, connected once.
  ASSERT_TRUE(ConnectAndDescribe(kShare, {"", ""}));
  // A user name of one blank counts as no account, so it finds the connection the line before
  // made. The total is two: one for bob and one for the host.
  ASSERT_TRUE(ConnectAndDescribe(kShare, {" ", ""}));
  adds = fake_.Calls("AddConnection");
  ASSERT_EQ(adds.size(), 2u);
  EXPECT_EQ(adds[1].identity, "");
  EXPECT_EQ(adds[1].args, (std::vector<std::string>{kShare, "<none>", "<none>", "0"}));
}

TEST_F(ShareTest, ConnectFailures) {
  EXPECT_EQ(Failure(kShare, {"bob", ""}),
            "\\\\nas\\store: the account bob has no stored password, so the agent cannot log on to \\\\nas\\store. "
            "Store its password, or clear the username to use the host's own access.");
  EXPECT_EQ(Count("LogonUser"), 0u);

  // A refused attempt leaves the session unconnected, so the second code also reaches
  // AddConnection instead of being hidden by a cached connection.
  for (uint32_t code : {86u, 1326u}) {
    fake_.Script("AddConnection", {code});
    EXPECT_EQ(Failure(kShare, kBob),
              "connecting to \\\\nas\\store as \"bob\" was refused: wrong password, or the account is disabled or "
              "locked");
  }
  // ann has not been used in this test, so a logon is really attempted and takes the scripted
  // code.
  fake_.Script("LogonUser", {1326});
  EXPECT_EQ(Failure(kShare, {"ann", "x"}),
            "cannot give \\\\nas\\store its own logon session as ann: the account name or password is wrong. "
            "Nothing was sent to the server, so this is not another program's connection to it");
  // Nothing is left after the domain, so the logon step reports that the name is empty, in the
  // general "failed" form with the error's own text.
  EXPECT_EQ(Failure(kShare, {"CORP\\", "x"}),
            "giving \\\\nas\\store its own logon session as \"CORP\\\\\" failed: the account name is empty");
  fake_.Script("AddConnection", {1219});
  // The message repeats the caller's spelling of the share, but names the server in lower case.
  EXPECT_EQ(Failure("\\\\NAS\\store", kBob),
            "connecting to \\\\NAS\\store as \"bob\" failed: Windows already holds a session to \\\\nas under a "
            "different account, so the share is already connected under different credentials; this host cannot "
            "use two accounts on one server. Run Get-SmbConnection -ServerName nas to see which account holds it");
  // The stand-in knows the server but not that share.
  EXPECT_EQ(Failure("\\\\nas\\other", kBob),
            "connecting to \\\\nas\\other as \"bob\" failed: the server answered, but not that share");
  // Decide has no case for 1117, so the sentence carries Windows' own text for the code.
  fake_.Script("AddConnection", {1117});
  EXPECT_EQ(Failure(kShare, kBob),
            "connecting to \\\\nas\\store as \"bob\" failed: The request could not be performed because of an I/O "
            "device error.");
  // Failing to enter the session in connectShare is reported directly, without going through
  // Decide.
  fake_.Script("Impersonate", {5});
  EXPECT_EQ(Failure(kShare, kBob),
            "cannot impersonate the logon session for \\\\nas\\store as bob: Access is denied.");
  EXPECT_EQ(Failure("//nas/store", kBob), "local: \"//nas/store\" is not a share path");
}

TEST_F(ShareTest, OneReconnectForACachedConnection) {
  ASSERT_TRUE(ConnectAndDescribe(kShare, kBob));
  // The read fails with 64 on a cached connection, so the share is forgotten and connected again.
  // That gives one cancel, a second logon and a second AddConnection, and the next read succeeds.
  fake_.Script("DiskFreeSpace", {64});
  ASSERT_TRUE(ConnectAndDescribe(kShare, kBob));  // reconnected, then read
  EXPECT_EQ(Count("AddConnection"), 2u);
  EXPECT_EQ(Count("CancelConnection"), 1u);
  EXPECT_EQ(Count("LogonUser"), 2u);

  // The first 64 fails the cached read and the second fails the read after the reconnect.
  // AddConnection rises from 2 to 3 and stops there, as there is no second retry.
  fake_.Script("DiskFreeSpace", {64, 64});
  EXPECT_EQ(Failure(kShare, kBob),
            "reading \\\\nas\\store after reconnecting as \"bob\": the share is still not readable: the server "
            "closed the connection");
  EXPECT_EQ(Count("AddConnection"), 3u);

  // A reconnect that fails is reported with the describe step's text.
  fake_.Script("DiskFreeSpace", {64});
  fake_.Script("AddConnection", {53});
  EXPECT_EQ(Failure(kShare, kBob),
            "reading \\\\nas\\store after reconnecting as \"bob\": connecting to \\\\nas\\store as \"bob\" failed: "
            "the server answered, but not that share");
}

TEST_F(ShareTest, NoQuickReconnectAfterATransientFailure) {
  const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(500000);
  ScopedClock clock(t0);
  ASSERT_TRUE(ConnectAndDescribe(kShare, kBob));
  // 1312 is transient: it is not retried, and its time t0 is noted for the share.
  fake_.Script("DiskFreeSpace", {1312});
  EXPECT_EQ(Failure(kShare, kBob),
            "reading \\\\nas\\store after connecting as \"bob\" failed: the previous session to that share is still "
            "being released; the next check will try again");

  // 59 seconds is still inside the 60 second backoff, so the cached connection is not remade. Code
  // 64 is not transient itself and leaves the note at t0.
  clock.Advance(seconds(59));
  fake_.Script("DiskFreeSpace", {64});
  EXPECT_EQ(Failure(kShare, kBob),
            "reading \\\\nas\\store after connecting as \"bob\" failed: the session to that share is gone (the server "
            "closed the connection), and it was not reconnected yet because the previous session is still being "
            "released");
  EXPECT_EQ(Count("AddConnection"), 1u);

  // At exactly 60 seconds the backoff is over, and the same failure now leads to a reconnect.
  clock.Advance(seconds(1));
  fake_.Script("DiskFreeSpace", {64});
  ASSERT_TRUE(ConnectAndDescribe(kShare, kBob));
  EXPECT_EQ(Count("AddConnection"), 2u);
}

TEST_F(ShareTest, NoRetryAfterAFreshConnection) {
  // The first read follows a connection made in the same call, so the failure is reported without
  // a reconnect.
  fake_.Script("DiskFreeSpace", {64});
  EXPECT_EQ(Failure(kShare, kBob),
            "reading \\\\nas\\store after connecting as \"bob\" failed: the session to that share is gone (the server "
            "closed the connection); the next check will connect again");
  EXPECT_EQ(Count("AddConnection"), 1u);

  // A describe failure without a code carries its text.
  ForgetShare(kShare, "bob");
  // The 0 lets connectShare enter the session and the 5 stops describeInSession. That failure
  // arrives with code 0, and Failing turns it into ShareOther so its text is kept.
  fake_.Script("Impersonate", {0, 5});
  EXPECT_EQ(Failure(kShare, kBob),
            "reading \\\\nas\\store after connecting as \"bob\" failed: cannot impersonate \\\\nas\\store as bob: "
            "Access is denied.");
}

TEST_F(ShareTest, DescribeShareNeedsNoConnection) {
  fake_.Script("DiskFreeSpace", {53});
  Result<VolumeInfo> info = DescribeShare(kShare, kBob);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().Message(), "local: target absent: \\\\nas\\store is not reachable: The network path was not found.");
  EXPECT_TRUE(Is(info.error(), ErrTargetAbsent));
  // A folder and a trailing separator are accepted, and the read succeeds although no connection
  // was added.
  EXPECT_TRUE(DescribeShare("\\\\nas\\store\\x\\", kBob));
  EXPECT_EQ(Count("AddConnection"), 0u);
  // Losing the volume information costs the file system name but not the description.
  fake_.Script("VolumeInformation", {5});
  EXPECT_EQ(DescribeShare(kShare, kBob).value().FileSystem, "remote");
}

}  // namespace
}  // namespace vellbrim::local
