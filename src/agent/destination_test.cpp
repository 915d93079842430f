/*
 * Exercises opening, refusal, path lookup and share access of file destinations against mapped
 * folders and a scripted set of Windows share calls. The fixture fills one configuration with
 * usable and deliberately broken targets, and the tests open them by name. The fake's call log
 * then shows which identity a call ran under and that refused targets never got as far as a logon
 * or connection. Passwords in the fixture start with "pw-", which lets one search look for leaks
 * in logged arguments and error texts.
 */
#include "agent/destination.h"

#include <gtest/gtest.h>

#include <fstream>

#include "local/secret.h"
#include "local/share_fixture_test.h"
#include "platform/logon.h"
#include "testing/support/machine_key.h"

namespace vellbrim::agent {
namespace {

using local::kShare;

// E: an NTFS folder, X: exFAT and the share \\nas\store mapped to folders,
// the Windows share calls scripted, and a machine key for stored secrets.
class DestinationTest : public testsupport::MachineKeyTest {
 protected:
  // Share sessions live in a table outside the destinations and would carry over into the next
  // test. This body runs before the members are destroyed, so the fake still exists during the
  // release.
  ~DestinationTest() override {
    local::ReleaseShareSessions(kShare);
    local::ForgetShare(kShare, "");
  }

  void SetUp() override {
    // The base class goes first because Protect, used for the "nas" target, needs the machine key.
    MachineKeyTest::SetUp();
    // The blanks and the trailing backslash are there to be trimmed, and the count of 0 to be
    // replaced by the default.
    cfg_.Targets["local"] = {"ntfs", " E:\\backup\\ ", 0, "", ""};
    cfg_.Targets["exfat"] = {"", "X:\\b", 3, "", ""};
    cfg_.Targets["nas"] = {" SMB ", "\\\\nas\\store\\packs", 0, "bob", Protect("pw-bob")};
    cfg_.Targets["nas-nopw"] = {"smb", "\\\\nas\\store", 0, "bob", ""};
    cfg_.Targets["nas-plain"] = {"smb", "\\\\nas\\store", 0, "bob", "pw-plain"};
    cfg_.Targets["nas-b64"] = {"smb", "\\\\nas\\store", 0, "bob", "cHctYm9i"};
    cfg_.Targets["slash"] = {"", "\\", 0, "", ""};
    cfg_.Targets["fwd"] = {"", " / ", 0, "", ""};
    cfg_.Targets["blank"] = {"", "   ", 0, "", ""};
  }

  static std::string Protect(const std::string& pw) { return local::ProtectSecret(pw).value(); }

  // Gives the error text, or a marker on success, so that a target that opens by mistake shows up
  // plainly in a failed comparison.
  std::string Failure(std::string_view name) {
    Result<FileDestination> d = OpenFileDestination(cfg_, name);
    return d ? "<opened>" : d.error().Message();
  }

  // No password in any text the fake logged.
  void ExpectNoPasswordLogged() {
    for (const winsharefake::Call& c : fake_.Calls()) {
      for (const std::string& a : c.args) {
        EXPECT_EQ(a.find("pw-"), std::string::npos) << c.name;
      }
    }
  }

  local::VolumeFixture fx_;
  winsharefake::Fake fake_;
  config::Config cfg_;
};

TEST_F(DestinationTest, OpensLocalFoldersAndShares) {
  Result<FileDestination> local = OpenFileDestination(cfg_, "local");
  ASSERT_TRUE(local) << local.error().Message();
  EXPECT_EQ(local->Root, "E:\\backup");
  // The type is just a label here: whatever is not "smb" is handled as a local folder.
  EXPECT_EQ(local->Type, "ntfs");
  EXPECT_EQ(local->Keep, 7);
  EXPECT_EQ(local->Dest(), nullptr);
  bool ran = false;
  // An Error that tests false means success, so EXPECT_FALSE is the passing case here and in the
  // calls below.
  EXPECT_FALSE(local->Within([&] { ran = true; return Error(); }));
  EXPECT_TRUE(ran);
  EXPECT_EQ(fake_.Calls("LogonUser").size(), 0u);

  Result<FileDestination> nas = OpenFileDestination(cfg_, "nas");
  ASSERT_TRUE(nas) << nas.error().Message();
  EXPECT_EQ(nas->Type, "smb");
  EXPECT_EQ(nas->Root, "\\\\nas\\store\\packs");
  ASSERT_EQ(fake_.Calls("AddConnection").size(), 1u);
  // The connection was made while the thread was already acting as the account, not before.
  EXPECT_EQ(fake_.Calls("AddConnection")[0].identity, "bob");
  std::string seen;
  EXPECT_FALSE(nas->Within([&] { seen = platform::ImpersonatedIdentity(); return Error(); }));
  EXPECT_EQ(seen, "bob");
  // The account's identity ends with the call to Within and does not stay on the thread.
  EXPECT_EQ(platform::ImpersonatedIdentity(), "");
  ExpectNoPasswordLogged();
}

TEST_F(DestinationTest, Refusals) {
  struct Case {
    std::string name, want;
  };
  // Names must match exactly: a path, a trailing blank, another letter case and an embedded NUL
  // are all unknown names. The NUL case gives its length of 4, since a plain literal would end at
  // "nas" and find the real target.
  const Case cases[] = {
      {"../x", "this host has no destination called \"../x\""},
      {"nas ", "this host has no destination called \"nas \""},
      {"NAS", "this host has no destination called \"NAS\""},
      {std::string("nas\0", 4), "this host has no destination called \"nas\\x00\""},
      {"slash", "destination slash has no root"},
      {"fwd", "destination fwd has no root"},
      {"blank", "destination blank has no root"},
      {"exfat", "destination exfat is on exFAT; a pack and its catalogue need NTFS or ReFS"},
      {"nas-nopw",
       "nas-nopw: the account bob has no stored password, so the agent cannot log on to "
       "\\\\nas\\store. Store its password, or clear the username to use the host's own access."},
  };
  for (const Case& c : cases) EXPECT_EQ(Failure(c.name), c.want) << c.name;

  // Secrets that are not this machine's protected form are refused before
  // any connection, without their text.
  EXPECT_TRUE(Failure("nas-plain").starts_with("destination nas-plain: stored share secret is not valid base64"));
  // This secret passes the base64 step that stops nas-plain and fails one step later, at
  // unprotecting.
  EXPECT_TRUE(Failure("nas-b64").starts_with("destination nas-b64: DPAPI unprotect failed"));
  const std::string stored = cfg_.Targets["nas"].Secret;
  // With another key in place, the secret that "nas" was given in SetUp can no longer be
  // unprotected, as after copying the configuration to a different machine.
  UseKey("other.key");
  const std::string other = Failure("nas");
  EXPECT_TRUE(other.starts_with("destination nas: DPAPI unprotect failed (was this config copied from another machine?)")) << other;
  // The counts cover the whole test, so none of the refusals above, nas-nopw included, reached a
  // logon or a connection.
  EXPECT_EQ(fake_.Calls("LogonUser").size(), 0u);
  EXPECT_EQ(fake_.Calls("AddConnection").size(), 0u);
  for (const char* n : {"nas-plain", "nas-b64", "nas"}) EXPECT_EQ(Failure(n).find("pw-"), std::string::npos);
  // The protected form must stay out of the error text too, not just the password.
  EXPECT_EQ(Failure("nas").find(stored), std::string::npos);
}

TEST_F(DestinationTest, UnreachableShare) {
  // Scripts a single failure; the second open at the end of the test meets the fake's normal
  // answer.
  fake_.Script("AddConnection", {53});
  const std::string err = Failure("nas");
  EXPECT_TRUE(err.starts_with("destination nas is not reachable: ")) << err;
  EXPECT_EQ(err.find("pw-bob"), std::string::npos);
  ExpectNoPasswordLogged();
  // Nothing is kept: the next open tries again and succeeds.
  EXPECT_EQ(Failure("nas"), "<opened>");
}

TEST_F(DestinationTest, DestinationOfAPath) {
  EXPECT_FALSE(OpenDestinationForPath(nullptr, "E:\\backup\\x").dest);

  config::Config cfg;
  cfg.Targets["outer"] = {"", "E:\\backup", 0, "", ""};
  cfg.Targets["inner"] = {"", "E:\\backup\\files\\", 0, "", ""};
  cfg.Targets["twin-b"] = {"", "E:\\other", 0, "", ""};
  // Same folder as twin-b in other letter case, and added after it, so the expected "twin-a" shows
  // that name order decides and not insertion order.
  cfg.Targets["twin-a"] = {"", "e:\\OTHER", 0, "", ""};
  cfg.Targets["d"] = {"", "D:\\backup\\files", 0, "", ""};
  // Has no password on purpose: the root matches but opening fails, which must come back as a
  // problem and not as "no destination".
  cfg.Targets["nas"] = {"smb", "\\\\nas\\store", 0, "bob", ""};
  struct Case {
    const char* path;
    const char* dest;  // "" for none
    const char* problem;
  };
  // For E:\backup\files\x both outer (9 characters) and inner (15 after trimming) match, and the
  // longer one wins. E:\backup\filesx merely starts with the same text as inner's root without
  // being inside that folder, so it falls to outer.
  const Case cases[] = {
      {"E:\\backup\\files\\x", "inner", ""},
      {"e:/backup/files", "inner", ""},
      {"E:\\backup\\filesx", "outer", ""},
      {"E:\\backup\\files\\..\\y", "outer", ""},
      {"E:\\other\\z", "twin-a", ""},  // equal roots: the first name
      {"D:\\backup\\files\\..\\..\\Windows", "", ""},
      {"E:\\elsewhere", "", ""},
      {"", "", ""},
      {"\\\\nas\\store\\p", "",
       "nas: the account bob has no stored password, so the agent cannot log on to \\\\nas\\store. "
       "Store its password, or clear the username to use the host's own access."},
  };
  for (const Case& c : cases) {
    DestinationForPath got = OpenDestinationForPath(&cfg, c.path);
    EXPECT_EQ(got.dest ? got.dest->Name : "", c.dest) << c.path;
    EXPECT_EQ(got.problem, c.problem) << c.path;
  }
  // Kept out of the table because only the start of this message is fixed. The root matches, but
  // the fixture maps no D: volume.
  DestinationForPath d = OpenDestinationForPath(&cfg, "D:\\backup\\files\\x");
  EXPECT_FALSE(d.dest);
  EXPECT_TRUE(d.problem.starts_with("destination d is not reachable: ")) << d.problem;
}

// Every engine operation through a share's hooks runs under the account,
// and the thread is itself again afterwards.
TEST_F(DestinationTest, ShareHooksRunUnderTheAccount) {
  Result<FileDestination> nas = OpenFileDestination(cfg_, "nas");
  ASSERT_TRUE(nas) << nas.error().Message();
  std::shared_ptr<dirbackup::Dest> dest = nas->Dest();
  ASSERT_NE(dest, nullptr);
  EXPECT_TRUE(dest->In && dest->Lstat);
  // The other hooks stay empty, so the engine uses its own operations and In puts them inside the
  // session.
  EXPECT_FALSE(dest->OpenFile || dest->Stat || dest->MkdirAll || dest->Rename || dest->ReadDir);

  const std::string job = "\\\\nas\\store\\packs\\dirjobs\\files";
  // Drops the calls made while opening, so the counts below belong to the engine operations alone.
  fake_.ClearCalls();
  ASSERT_FALSE(dirbackup::mkdirAll(dest.get(), job, dirbackup::kDirPerm));
  {
    auto f = dirbackup::openFile(dest.get(), job + "\\tree.pack.tmp",
                                 dirbackup::kOpenReadWrite | dirbackup::kOpenCreate, dirbackup::kPackFilePerm);
    ASSERT_TRUE(f) << f.error().Message();
    ASSERT_FALSE((*f)->Close());
  }
  ASSERT_FALSE(dirbackup::rename(dest.get(), job + "\\tree.pack.tmp", job + "\\tree.pack"));
  auto entries = dirbackup::readDir(dest.get(), job);
  ASSERT_TRUE(entries) << entries.error().Message();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].Name, "tree.pack");
  auto st = nas->StatOn(job + "\\tree.pack");
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(st->IsRegular());
  // Looks at the mapped host folder directly, without the hooks, to show that the file really
  // arrived there.
  EXPECT_TRUE(std::ifstream(fx_.Host("nas/packs/dirjobs/files/tree.pack")).good());

  const std::vector<winsharefake::Call> in = fake_.Calls("Impersonate");
  const std::vector<winsharefake::Call> out = fake_.Calls("RevertToSelf");
  // One each for mkdirAll, openFile, rename, readDir and stat; closing the file adds none.
  ASSERT_EQ(in.size(), 5u);
  ASSERT_EQ(out.size(), 5u);
  for (size_t i = 0; i < in.size(); ++i) {
    EXPECT_EQ(in[i].identity, "bob");
    // The identity after each revert is empty, so no operation leaves the account active for the
    // next.
    EXPECT_EQ(out[i].identity, "");
  }
  EXPECT_EQ(platform::ImpersonatedIdentity(), "");
}

}  // namespace
}  // namespace vellbrim::agent
