/*
 * Tests the sealing of passwords under a machine key that the fixture can switch, and the carry
 * rule as a plain table. The sealing tests go from empty input, which needs no key, through round
 * trips to the refusals for bad base64 and for a foreign key. The carry table needs no key,
 * because CarrySecret only passes texts on.
 */
#include "local/secret.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/support/machine_key.h"

namespace vellbrim::local {
namespace {

namespace fs = std::filesystem;

using SecretTest = testsupport::MachineKeyTest;

bool StartsWith(const std::string& s, std::string_view prefix) { return s.starts_with(prefix); }

TEST_F(SecretTest, EmptyNeedsNoKey) {
  // Points at a key path whose folder does not exist; the last check shows that the empty cases
  // did not create it.
  UseKey("no/such/key");
  EXPECT_EQ(ProtectSecret("").value(), "");
  EXPECT_EQ(UnprotectSecret("").value(), "");
  EXPECT_FALSE(fs::exists(dir_ / "no"));
}

TEST_F(SecretTest, RoundTripOnThisMachine) {
  // Outer spaces, non-ASCII text and an embedded NUL must all come back byte for byte. The length
  // 8 is given because a plain literal would end at the NUL and leave "nul".
  const std::vector<std::string> passwords = {"s3cret", "Pässwörd ✓ 密码", " spaced ",
                                              std::string("nul\0byte", 8)};
  for (const std::string& pw : passwords) {
    auto stored = ProtectSecret(pw);
    ASSERT_TRUE(stored.has_value()) << stored.error().Message();
    // The stored form must stay within the standard base64 alphabet, without line breaks or the
    // URL-safe "-" and "_".
    EXPECT_EQ(stored->find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    auto back = UnprotectSecret(*stored);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(*back, pw);
  }
}

TEST_F(SecretTest, UnprotectRefusals) {
  auto stored = ProtectSecret("s3cret");
  ASSERT_TRUE(stored.has_value());
  // From here on the text sealed above belongs to another key, so the table's last case is valid
  // base64 that still cannot be opened.
  UseKey("other.key");
  // Shows that the second key itself works, so the refusal of the sealed text comes from the
  // mismatch and not from an unusable key.
  ASSERT_TRUE(ProtectSecret("x").has_value());

  struct Case {
    std::string stored;
    std::string prefix;
  };
  const Case cases[] = {
      {"not base64!", "stored share secret is not valid base64: "},
      {"abc", "stored share secret is not valid base64: "},
      // A clear-text password that happens to be valid base64.
      {"hunter22", "DPAPI unprotect failed (was this config copied from another machine?): "},
      {*stored, "DPAPI unprotect failed (was this config copied from another machine?): "},
  };
  for (const Case& c : cases) {
    auto r = UnprotectSecret(c.stored);
    ASSERT_FALSE(r.has_value()) << c.stored;
    EXPECT_TRUE(StartsWith(r.error().Message(), c.prefix)) << r.error().Message();
    // No refusal may leak the clear password into its message.
    EXPECT_EQ(r.error().Message().find("s3cret"), std::string::npos);
  }
}

TEST(CarrySecret, Table) {
  struct Case {
    std::string name;
    std::string prev_root, prev_user, new_root, new_user;
    bool supplied;
    std::string password;
    std::string want_secret;
    bool want_encrypt;
    std::string want_err;
  };
  // Stands for a sealed text. It is never decoded, so any recognisable value will do.
  const std::string kStored = "STORED==";
  // A supplied password wins before root and login are compared, which is why it survives a moved
  // root. In the refused login change the roots differ only in letter case, so the root check
  // passes and the login check is reached.
  const Case cases[] = {
      {"new password", R"(\\nas\b)", "bob", R"(\\nas\b)", "bob", true, " pw ", " pw ", true, ""},
      {"all-space password clears", R"(\\nas\b)", "bob", R"(\\nas\b)", "bob", true, "  ", "", false,
       ""},
      {"unchanged keeps", R"(\\nas\b)", "bob", R"(\\nas\b)", "bob", false, "", kStored, false, ""},
      {"letter case only keeps", R"(\\NAS\B)", "BOB", R"(\\nas\b)", "bob", false, "", kStored,
       false, ""},
      {"login changed refused", R"(\\nas\b)", "bob", R"(\\NAS\b)", "alice", false, "", "", false,
       R"(dest: the login changed from "bob" to "alice" but no password was sent; send the new account's password)"},
      {"username cleared", R"(\\nas\b)", "bob", R"(\\nas\b)", "", false, "", "", false, ""},
      {"root moved drops", R"(\\nas\b)", "bob", R"(\\nas2\b)", "bob", false, "", "", false, ""},
      {"root moved with password", R"(\\nas\b)", "bob", R"(\\nas2\b)", "bob", true, "pw", "pw",
       true, ""},
  };
  for (const Case& c : cases) {
    auto r = CarrySecret("dest", c.prev_root, c.prev_user, kStored, c.new_root, c.new_user,
                         c.supplied, c.password);
    // An empty want_err means that success is expected. A refused case ends here, since its result
    // holds no secret to compare.
    if (!c.want_err.empty()) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().Message(), c.want_err);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(r->secret, c.want_secret) << c.name;
    EXPECT_EQ(r->encrypt, c.want_encrypt) << c.name;
  }
}

}  // namespace
}  // namespace vellbrim::local
