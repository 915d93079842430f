/*
 * Drives the share sessions against scripted Windows fakes and checks the recorded calls: how many
 * there were, in which order, and under which identity and thread. Most tests go through
 * IdentityIn, which runs a small operation in a session and returns the identity it saw. Sessions
 * live in a process-wide table, so the tests keep to the two shares that the fixture releases
 * afterwards. Clearing the call log between phases lets a later count cover just the steps since
 * then.
 */
#include "local/share_session.h"

#include <thread>

#include <gtest/gtest.h>

#include "local/share_fixture_test.h"
#include "local/volume_target.h"
#include "platform/logon.h"
#include "platform/winfs.h"

namespace vellbrim::local {
namespace {

// Mixed case on purpose: the tests expect the folded form corp\bob.
const Credential kBob{"CORP\\Bob", "pw-bob"};
const Credential kAnn{"ann", "pw-ann"};

// The identity op ran under.
std::string IdentityIn(std::string_view root, const Credential& cred) {
  // The marker differs from the empty string, which stands for no impersonation, so an operation
  // that was skipped cannot pass for one that ran without a session.
  std::string seen = "<not run>";
  Error e = RunInShareSession(root, cred, [&] {
    seen = platform::ImpersonatedIdentity();
    return Error();
  });
  EXPECT_FALSE(e) << e.Message();
  return seen;
}

TEST_F(ShareTest, TargetOperationsRunUnderTheAccount) {
  Result<std::shared_ptr<VolumeTarget>> t = OpenPathTarget(" \\\\nas\\store\\vms\\ ", kBob);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ((*t)->Root(), "\\\\nas\\store\\vms");
  EXPECT_EQ((*t)->Info().DriveType, "remote");
  EXPECT_TRUE((*t)->Info().Supported);
  for (const winsharefake::Call& c : fake_.Calls("DiskFreeSpace")) EXPECT_EQ(c.identity, "corp\\bob");
  std::vector<winsharefake::Call> logons = fake_.Calls("LogonUser");
  ASSERT_EQ(logons.size(), 1u);
  EXPECT_EQ(logons[0].args[0], "bob");
  EXPECT_EQ(logons[0].args[1], "corp");
  // The logon type and provider that logonNewCredentials passes for new credentials.
  EXPECT_EQ(logons[0].args[3], "9");
  EXPECT_EQ(logons[0].args[4], "3");

  fake_.ClearCalls();
  ASSERT_FALSE((*t)->MkdirAll("vm1"));
  Result<std::unique_ptr<File>> f = (*t)->Create("vm1/disk.img");
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_TRUE((*t)->Exists("vm1/disk.img"));
  ASSERT_TRUE((*t)->List("vm1"));
  ASSERT_FALSE((*t)->Rename("vm1/disk.img", "vm1/d.img"));
  ASSERT_TRUE((*t)->Open("vm1/d.img"));
  EXPECT_EQ(platform::ImpersonatedIdentity(), "");
  std::vector<winsharefake::Call> in = fake_.Calls("Impersonate");
  std::vector<winsharefake::Call> out = fake_.Calls("RevertToSelf");
  // One entry for each of the six target calls above: MkdirAll, Create, Exists, List, Rename and
  // Open.
  ASSERT_EQ(in.size(), 6u);
  ASSERT_EQ(out.size(), 6u);
  for (size_t i = 0; i < in.size(); ++i) {
    EXPECT_EQ(in[i].identity, "corp\\bob");
    EXPECT_EQ(out[i].identity, "");          // reverted...
    EXPECT_EQ(in[i].thread, out[i].thread);  // ...on the thread that entered
  }
  EXPECT_EQ(Count("LogonUser"), 0u);  // the session is reused

  // File operations use the handle and enter nothing.
  fake_.ClearCalls();
  std::string identity_in_call = "<not run>";
  std::function<Error(int)> saved = platform::set_sparse_call;
  // The hook is process-wide and the lambda refers to a local variable, so the saved function must
  // be put back before this test ends.
  platform::set_sparse_call = [&](int) {
    identity_in_call = platform::ImpersonatedIdentity();
    return Error();
  };
  EXPECT_FALSE((*f)->WriteAt(std::span<const uint8_t>(), 0).err);
  Error z = (*f)->ZeroRange(0, 1);
  platform::set_sparse_call = saved;
  EXPECT_FALSE(z);
  // Also fails if ZeroRange did not reach the hook, since the marker would still be there.
  EXPECT_EQ(identity_in_call, "");
  EXPECT_FALSE((*f)->Close());
  EXPECT_TRUE(fake_.Calls().empty());
}

TEST_F(ShareTest, BlankUsernameMakesNoSession) {
  EXPECT_EQ(IdentityIn(kShare, {"   ", "ignored"}), "");
  EXPECT_EQ(Count("LogonUser"), 0u);
  EXPECT_EQ(Count("Impersonate"), 0u);
  EXPECT_EQ(heldShareSessions(), 0u);
}

TEST_F(ShareTest, OneSessionPerShareAndFoldedAccount) {
  // Differs from the next call in letter case, subfolder and surrounding blanks, yet both must
  // reach the same session key.
  EXPECT_EQ(IdentityIn("\\\\NAS\\Store\\a", {" CORP\\BOB ", "pw-bob"}), "corp\\bob");
  EXPECT_EQ(IdentityIn(kShare, kBob), "corp\\bob");
  EXPECT_EQ(Count("LogonUser"), 1u);
  EXPECT_EQ(heldShareSessions(), 1u);
  // The user@domain form is not split: the whole name goes in as the user with an empty domain, so
  // it counts as another account and costs a second logon.
  EXPECT_EQ(IdentityIn(kShare, {"bob@corp.example", "pw"}), "bob@corp.example");
  std::vector<winsharefake::Call> logons = fake_.Calls("LogonUser");
  ASSERT_EQ(logons.size(), 2u);
  EXPECT_EQ(logons[1].args[0], "bob@corp.example");
  EXPECT_EQ(logons[1].args[1], "");
  // Passwords appear only as fingerprints.
  for (const winsharefake::Call& c : fake_.Calls()) {
    // Both passwords used here contain "pw", and no account or share name does, so one search
    // finds either of them.
    for (const std::string& a : c.args) EXPECT_EQ(a.find("pw"), std::string::npos) << c.name;
  }
  EXPECT_EQ(logons[0].args[2], winsharefake::PasswordFingerprint("pw-bob"));
}

TEST_F(ShareTest, NewPasswordReplacesTheSession) {
  // Connecting marks the session as connected; without that, closing it would skip the
  // CancelConnection expected below.
  ASSERT_TRUE(ConnectAndDescribe(kShare, kBob));
  fake_.ClearCalls();
  EXPECT_EQ(IdentityIn(kShare, kBob), "corp\\bob");
  EXPECT_EQ(Count("LogonUser"), 0u);

  fake_.ClearCalls();
  EXPECT_EQ(IdentityIn(kShare, {"corp\\bob", "pw-new"}), "corp\\bob");
  std::vector<winsharefake::Call> calls = fake_.Calls();
  std::vector<std::string> order;
  for (const winsharefake::Call& c : calls) order.push_back(c.name);
  // Guards the begin() + 5 below. More calls follow the first five, because the new session is
  // then entered and left.
  ASSERT_GE(order.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 5),
            (std::vector<std::string>{"Impersonate", "CancelConnection", "RevertToSelf", "CloseToken", "LogonUser"}));
  EXPECT_EQ(calls[1].identity, "corp\\bob");  // cancelled inside the old session
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"\\\\nas\\store", "0", "force"}));
  EXPECT_EQ(calls[4].args[2], winsharefake::PasswordFingerprint("pw-new"));
  EXPECT_EQ(heldShareSessions(), 1u);
}

TEST_F(ShareTest, ReleaseAndRetire) {
  const std::string other = "\\\\nas\\other";
  EXPECT_EQ(IdentityIn(kShare, kBob), "corp\\bob");
  EXPECT_EQ(IdentityIn(kShare, kAnn), "ann");
  EXPECT_EQ(IdentityIn(other, kBob), "corp\\bob");
  EXPECT_EQ(heldShareSessions(), 3u);

  ReleaseShareSession("\\\\NAS\\store\\x", " ANN ");
  EXPECT_EQ(heldShareSessions(), 2u);
  EXPECT_EQ(Count("CloseToken"), 1u);
  EXPECT_EQ(Count("CancelConnection"), 0u);  // never connected
  // A root that is not a share path is ignored and closes nothing.
  ReleaseShareSession("not a share", "bob");
  EXPECT_EQ(heldShareSessions(), 2u);

  // Nothing configured for the server: every session stays.
  ReleaseRetiredShareSessions();
  EXPECT_EQ(heldShareSessions(), 2u);

  EXPECT_EQ(IdentityIn(kShare, kAnn), "ann");
  // The local path is dropped from the configuration, so the bob named beside it does not save
  // bob's sessions on the server.
  SetConfiguredShares({{"\\\\NAS\\store\\vms", " Ann"}, {"C:\\local", "bob"}});
  EXPECT_EQ(configuredAccounts("\\\\nas"), std::vector<std::string>{"Ann"});
  ReleaseRetiredShareSessions();  // bob is gone from \\nas, ann stays
  // Three sessions were held: bob's on both shares and ann's on one. Retirement goes by server, so
  // both of bob's close and 3 - 2 = 1 is left.
  EXPECT_EQ(heldShareSessions(), 1u);
  // Bob on each share, ann, and ann once more after her release make four.
  EXPECT_EQ(Count("LogonUser"), 4u);
  EXPECT_EQ(IdentityIn(kShare, kAnn), "ann");
  EXPECT_EQ(Count("LogonUser"), 4u);

  EXPECT_EQ(IdentityIn(kShare, kBob), "corp\\bob");
  ReleaseShareSessions("\\\\nas\\STORE");
  EXPECT_EQ(heldShareSessions(), 0u);
}

TEST_F(ShareTest, NestedSessionsImpersonateOnce) {
  std::string inner;
  Error e = RunInShareSession(kShare, kBob, [&] {
    return RunInShareSession("\\\\nas\\other", kAnn, [&] {
      inner = platform::ImpersonatedIdentity();
      return Error();
    });
  });
  ASSERT_FALSE(e) << e.Message();
  // The inner call still logs ann on, but the thread is already at depth 1, so the work keeps the
  // outer identity. Depth runs 1, 2, 1, 0, with one Impersonate and one RevertToSelf.
  EXPECT_EQ(inner, "corp\\bob");
  EXPECT_EQ(platform::ImpersonatedIdentity(), "");
  EXPECT_EQ(Count("Impersonate"), 1u);
  EXPECT_EQ(Count("RevertToSelf"), 1u);
  ReleaseShareSessions("\\\\nas\\other");
}

TEST_F(ShareTest, FailuresAndBadInput) {
  // The scripted code is used up by the one logon it fails, so the next call below logs on
  // normally and gets as far as impersonating.
  fake_.Script("LogonUser", {1326});
  SessionLookup s = sessionFor(kShare, kBob);
  EXPECT_EQ(s.code, 1326u);
  EXPECT_EQ(s.err.Message(), "The user name or password is incorrect.");
  EXPECT_FALSE(s.session);

  fake_.Script("Impersonate", {5});
  // The operation returns its own message, so the comparison below also shows that it did not run.
  Error e = RunInShareSession(kShare, kBob, [] { return Error::New("must not run"); });
  EXPECT_EQ(e.Message(), "cannot impersonate \\\\nas\\store as corp\\bob: Access is denied.");
  // The depth was undone: the next entry impersonates again.
  EXPECT_EQ(IdentityIn(kShare, kBob), "corp\\bob");

  // A domain without a user is not a blank username, so it is refused instead of running without a
  // session.
  EXPECT_EQ(RunInShareSession(kShare, {"DOMAIN\\", "pw"}, [] { return Error(); }).Message(),
            "the account name is empty");
  EXPECT_EQ(RunInShareSession("//nas/store", kBob, [] { return Error(); }).Message(),
            "local: \"//nas/store\" is not a share path");
  Result<std::shared_ptr<VolumeTarget>> t = OpenPathTarget("//nas/store/dir", kBob);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message(), "local: \"//nas/store/dir\" is not a share path");
  EXPECT_EQ(OpenPathTarget(" \\/ ", kBob).error().Message(), "local: empty store root");

  // The operation's own error comes back unchanged.
  const Error mine = Error::New("mine");
  EXPECT_TRUE(RunInShareSession(kShare, kBob, [&] { return mine; }).SameAs(mine));
  EXPECT_EQ(platform::ImpersonatedIdentity(), "");
}

TEST_F(ShareTest, LeaveChecksItsThread) {
  SessionLookup s = sessionFor(kShare, kBob);
  ASSERT_TRUE(s.session);
  shareSession::Entered in = s.session->enter();
  ASSERT_FALSE(in.err);
  Error elsewhere;
  // Joined at once, so elsewhere is written before it is read.
  std::jthread([&] { elsewhere = in.leave(); }).join();
  EXPECT_TRUE(elsewhere.Message().starts_with("leave a logon session: entered on thread ")) << elsewhere.Message();
  // The refused call from the other thread did not use the leave function up.
  EXPECT_FALSE(in.leave());
  EXPECT_EQ(platform::ImpersonatedIdentity(), "");
}

TEST_F(ShareTest, ThreadsKeepTheirOwnIdentity) {
  // Eight threads share four accounts, two threads each: threads 1 and 5 both use a2. Their first
  // calls may race for the same key, yet four logons must be enough.
  const Credential accounts[] = {{"a1", "p1"}, {"a2", "p2"}, {"D\\a3", "p3"}, {"a4", "p4"}};
  const std::string want[] = {"a1", "a2", "d\\a3", "a4"};
  std::atomic<int> wrong{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        for (int round = 0; round < 200; ++round) {
          Error e = RunInShareSession(kShare, accounts[i % 4], [&] {
            if (platform::ImpersonatedIdentity() != want[i % 4]) ++wrong;
            // Gives other threads a chance to enter or leave their sessions between the two
            // identity checks.
            std::this_thread::yield();
            if (platform::ImpersonatedIdentity() != want[i % 4]) ++wrong;
            return Error();
          });
          if (e || platform::ImpersonatedIdentity() != "") ++wrong;
        }
      });
    }
  }
  // The block above has joined the threads by now, so the count is final.
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(Count("LogonUser"), 4u);
}

}  // namespace
}  // namespace vellbrim::local
