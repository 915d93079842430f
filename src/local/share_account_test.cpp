/*
 * Checks the path, account and session rules with small tables of inputs and exact results. No
 * share or logon is involved, as the functions under test work on their arguments alone. The cases
 * concentrate on the edges: letter case, stray spaces, blank accounts and paths that only look
 * like shares.
 */
#include "local/share_account.h"

#include <gtest/gtest.h>

namespace vellbrim::local {
namespace {

TEST(ShareAccount, ShareRootAndServer) {
  struct Case {
    std::string path;
    std::string root;  // empty: refused
    std::string server;
  };
  // Each path goes through both functions to show where they differ. "//srv/share" is refused as a
  // root but still yields a server, and "C:\data" yields the odd "\\c:". In the lower-case long
  // form "?" is taken for the server and "unc" for the share.
  const Case cases[] = {
      {"\\\\Server1\\Share\\dir", "\\\\Server1\\Share", "\\\\server1"},
      {"\\\\?\\UNC\\Srv\\Data\\x", "\\\\Srv\\Data", "\\\\srv"},
      {"\\\\srv\\share", "\\\\srv\\share", "\\\\srv"},
      {"\\\\Server1", "", "\\\\server1"},
      {"\\\\srv\\", "", "\\\\srv"},
      {"//srv/share", "", "\\\\srv"},
      // Only the upper-case long form is understood.
      {"\\\\?\\unc\\srv\\share", "\\\\?\\unc", "\\\\?"},
      {"C:\\data", "", "\\\\c:"},
  };
  for (const Case& c : cases) {
    Result<std::string> root = shareRootOf(c.path);
    if (c.root.empty()) {
      ASSERT_FALSE(root) << c.path;
      EXPECT_TRUE(root.error().Message().starts_with("local: \"")) << root.error().Message();
      EXPECT_TRUE(root.error().Message().ends_with("\" is not a share path")) << root.error().Message();
    } else {
      // The fallback text turns an unexpected refusal into an ordinary mismatch that prints the
      // path.
      EXPECT_EQ(root.value_or("<error>"), c.root) << c.path;
    }
    EXPECT_EQ(ShareServer(c.path), c.server) << c.path;
  }
}

TEST(ShareAccount, SessionKeyFoldsCaseAndSpaces) {
  // Differs from the second key in case, in spaces around the account and in a trailing folder;
  // none of these may lead to a second session.
  Result<ShareSessionKey> a = ShareSessionKeyFor("\\\\SRV\\Share\\dir", "  CORP\\Bob ");
  Result<ShareSessionKey> b = ShareSessionKeyFor("\\\\srv\\share", "corp\\bob");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->String(), "\\\\srv\\share as corp\\bob");
  EXPECT_EQ((ShareSessionKey{"\\\\srv\\share", ""}.String()), "\\\\srv\\share as the machine account");
  // Forward slashes are not converted for the key, so the error of shareRootOf comes through.
  EXPECT_FALSE(ShareSessionKeyFor("//srv/share", "bob"));
}

TEST(ShareAccount, SplitAccount) {
  struct Case {
    std::string account;
    UserDomain want;
  };
  // "DOMAIN\" leaves the user empty, and a second backslash stays in the user part.
  const Case cases[] = {
      {"DOMAIN\\User", {"User", "DOMAIN"}},
      {" bob ", {"bob", ""}},
      {"bob@corp.example", {"bob@corp.example", ""}},
      {"DOMAIN\\", {"", "DOMAIN"}},
      {"a\\b\\c", {"b\\c", "a"}},
      {"", {"", ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitAccount(c.account), c.want) << c.account;
}

TEST(ShareAccount, SecretFingerprint) {
  EXPECT_EQ(SecretFingerprint(""), "");
  // SHA-256("abc") starts ba7816bf8f01cfea.
  EXPECT_EQ(SecretFingerprint("abc"), "baf8c0fe30fb3ea1");
  EXPECT_NE(SecretFingerprint("pw1"), SecretFingerprint("pw2"));
  // 8 bytes of digest make 16 hex digits.
  EXPECT_EQ(SecretFingerprint("pw1").size(), 16u);
}

TEST(ShareAccount, Logins) {
  EXPECT_FALSE(IsolatedLogin("   "));
  EXPECT_TRUE(IsolatedLogin(" bob"));
  EXPECT_TRUE(sameLogin(" Bob", "bob "));
  EXPECT_TRUE(sameLogin("", "  "));
  EXPECT_FALSE(sameLogin("", "bob"));
  EXPECT_EQ(accountLabel(" "), "the machine account");
  EXPECT_EQ(accountLabel("bob"), "bob");
}

TEST(ShareAccount, PlanSession) {
  const SessionHeld bob{"bob", "f1"};
  const SessionHeld bob_upper{" BOB", "f1"};
  const SessionHeld bob_new{"bob", "f2"};
  // Has the same secret as bob, so that pair shows a matching fingerprint doesn't keep a session
  // whose account differs.
  const SessionHeld ann{"ann", "f1"};
  // A blank account is still a wanted session, unlike nullptr, and so leads to a replacement and
  // not a close.
  const SessionHeld blank{"", ""};
  struct Case {
    const SessionHeld* held;
    const SessionHeld* wanted;
    SessionPlan want;
  };
  const Case cases[] = {
      {nullptr, nullptr, {SessionIdle, ""}},
      {nullptr, &bob, {SessionCreate, "no session is held"}},
      {&bob, nullptr, {SessionClose, "the destination is gone"}},
      {&bob, &bob_upper, {SessionKeep, "the same account and secret"}},
      {&bob, &bob_new, {SessionReplace, "the stored password changed"}},
      {&bob, &ann, {SessionReplace, "the account changed from bob to ann"}},
      {&bob, &blank, {SessionReplace, "the account changed from bob to the machine account"}},
  };
  for (const Case& c : cases) {
    // Compares action and reason together, so rewording a reason breaks this test.
    EXPECT_EQ(PlanSession(c.held, c.wanted), c.want) << c.want.Reason;
  }
}

TEST(ShareAccount, RetiredAccounts) {
  EXPECT_TRUE(RetiredAccounts({"bob", "ann"}, {}).empty());
  // " bob" covers "Bob" despite the space and the case, which leaves only ann.
  EXPECT_EQ(RetiredAccounts({"Bob", "ann"}, {" bob"}), std::vector<std::string>{"ann"});
  EXPECT_EQ(RetiredAccounts({"zed", "ann", "bob"}, {"bob"}), (std::vector<std::string>{"ann", "zed"}));
  // A blank configured account covers only a blank held one.
  EXPECT_EQ(RetiredAccounts({"bob"}, {""}), std::vector<std::string>{"bob"});
  EXPECT_FALSE(ShouldReplaceSession("bob", " BOB", {}));
  // Neither the wanted nor the configured account is bob, so his session goes. In the next check
  // "Bob" is still configured and the session stays.
  EXPECT_TRUE(ShouldReplaceSession("bob", "ann", {"carl"}));
  EXPECT_FALSE(ShouldReplaceSession("bob", "ann", {"Bob"}));
}

}  // namespace
}  // namespace vellbrim::local
