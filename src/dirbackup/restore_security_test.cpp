/*
 * Runs restores against a fake security platform to pin when missing descriptors, a refused
 * privilege or a failed write stop them. The fixture puts the fake behind the global
 * securityPlatform, so the code under test reaches it without being told. Most tests restore the
 * whole four-file tree and compare the error text, the statistics, the files on disk and the calls
 * the fake recorded. The others call preflight and check directly on a restoreSecurity made from
 * the same catalogue.
 */
#include "dirbackup/restore_security.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "dirbackup/restore_fixture_test.h"
#include "dirbackup/security.h"

namespace vellbrim::dirbackup {
namespace {

using testsupport::ReadText;

// Refuses the privilege with a given error, fails Apply from the k-th call
// on, and records what it applied.
class FakeSecurity final : public Security {
 public:
  Error privilege;
  int failFrom = 0;  // 0: never
  std::vector<std::string> applied;

  // Goes through ApplyTo with no real descriptor number, so both entry points share one record and
  // one failure count.
  Error Apply(const std::string& path, const Descriptor& d) override { return ApplyTo(-1, path, d); }
  Error ApplyTo(int, const std::string& path, const Descriptor& d) override {
    // Recorded before the failure is decided, so the size is the number of this call, counted from
    // 1: with failFrom 1 the very first call fails, and it is still listed.
    applied.push_back(path + " " + d.SDDL);
    if (failFrom > 0 && static_cast<int>(applied.size()) >= failFrom) {
      return Error::New("the SDDL could not be parsed");
    }
    return {};
  }
  Result<Descriptor> Describe(const std::string&) override { return Fail(errNoSecurityPlatform); }
  Error EnsurePrivileges() override { return privilege; }
};

// Four files of two bytes each, laid end to end in the pack. 1/a and 2/d have a stored descriptor,
// 1/b has a blank hash, and 1/c names a hash that no descriptor row has, so two of the four are
// without a usable one.
class RestoreSecurityTest : public TreeFixture {
 protected:
  void SetUp() override {
    HandMade("abcdefgh", true);
    Descriptor("h1", "O:S-1-22-1-0G:S-1-22-2-0D:");
    Row("1/a", 0, "ab", "h1");
    Row("1/b", 2, "cd", "");
    Row("1/c", 4, "ef", "dangling");
    Row("2/d", 6, "gh", "h1");
  }
  Swap<Security*> fake_{securityPlatform, &sec_};
  FakeSecurity sec_;
};

TEST_F(RestoreSecurityTest, MissingDescriptorsRefuseTheTreeUnlessAllowed) {
  TreeOutcome t = Restore("E:\\out");
  EXPECT_EQ(t.err.Message(),
            "refusing to restore: 2 selected file(s) have no captured Windows security "
            "descriptor, so their owner and permissions cannot be restored; the first is \"1/b\". "
            "Restore with -allow-missing-acl to write them with inherited permissions and report "
            "each one");
  // The refusal comes before any output, so not even a root's folder may exist.
  EXPECT_EQ(EntriesBelow(vols_.Host("E", "out")), std::set<std::string>{});

  LogCapture logs;
  TreeOptions opt;
  opt.AllowMissingACL = true;
  t = Restore("E:\\out", opt);
  ASSERT_FALSE(t.err) << t.err.Message();
  EXPECT_EQ(t.stats.ACLMissing, 2);
  EXPECT_EQ(t.stats.Files, 4);
  // Only the files with a stored descriptor reach the platform; 1/b and 1/c are written without a
  // call to it.
  EXPECT_EQ(sec_.applied,
            (std::vector<std::string>{"E:\\out\\root-1-one\\a O:S-1-22-1-0G:S-1-22-2-0D:",
                                      "E:\\out\\root-2-two\\d O:S-1-22-1-0G:S-1-22-2-0D:"}));
  int warnings = 0;
  for (const Record& r : logs.Records()) {
    warnings += r.message.starts_with("restored with inherited permissions");
  }
  // One warning for each file that kept inherited permissions, matching ACLMissing above.
  EXPECT_EQ(warnings, 2);
}

TEST_F(RestoreSecurityTest, SeveralRootsSumTheirCountsAndNameTheFirstRootsKey) {
  Row("2/0", 0, "ab", "");
  TreeOptions opt;
  opt.Root = "2";
  // Only the new row 2/0 counts here, since 1/b and 1/c lie outside the selected root.
  EXPECT_NE(Restore("E:\\two", opt).err.Message().find("1 selected file(s)"), std::string::npos);
  // Root 2 first in the selection order names root 2's key.
  Result<restoreSecurity> s = beginRestoreSecurity(cat_, false, nullptr);
  ASSERT_TRUE(s);
  const std::vector<Root> roots = cat_.Roots().value();
  // The sum is 1 from root 2 and 2 from root 1. The key named is 2/0 although 1/b sorts lower,
  // because root 2 was passed first.
  EXPECT_NE(s->preflight(cat_, {roots[1], roots[0]}).Message().find("3 selected file(s) "
                                                                    "have no captured Windows "
                                                                    "security descriptor, so their "
                                                                    "owner and permissions cannot "
                                                                    "be restored; the first is "
                                                                    "\"2/0\""),
            std::string::npos);
}

TEST_F(RestoreSecurityTest, CheckRefusesBlankAndDanglingHashes) {
  Result<restoreSecurity> s = beginRestoreSecurity(cat_, false, nullptr);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->check(cat_.Lookup("1/a").value()));
  EXPECT_EQ(s->check(cat_.Lookup("1/b").value()).Message(),
            "refusing to restore \"1/b\": the catalogue holds no Windows security descriptor for "
            "it, so its owner and permissions cannot be restored. Restore with -allow-missing-acl "
            "to write it with inherited permissions");
  // A hash that is present but unknown gets its own wording, which names the hash, so it can be
  // told from a file that never had one.
  EXPECT_EQ(s->check(cat_.Lookup("1/c").value()).Message(),
            "refusing to restore \"1/c\": its descriptor dangling is not in this catalogue, so its "
            "owner and permissions cannot be restored. Restore with -allow-missing-acl to write it "
            "with inherited permissions");
}

TEST_F(RestoreSecurityTest, APrivilegeRefusalHoldsEvenWithTheAllowance) {
  sec_.privilege = Error::New("SeRestorePrivilege is not held");
  TreeOptions opt;
  opt.AllowMissingACL = true;
  TreeOutcome t = Restore("E:\\out", opt);
  EXPECT_EQ(t.err.Message(),
            "refusing to restore: the owner privilege cannot be enabled, so an owner cannot be "
            "restored: SeRestorePrivilege is not held");
  // The wrapping adds text but keeps the cause, so a caller can still test for the original error.
  EXPECT_TRUE(Is(t.err, sec_.privilege));
  EXPECT_EQ(EntriesBelow(vols_.Host("E", "out")), std::set<std::string>{});
}

TEST_F(RestoreSecurityTest, NoPlatformRefusesNothing) {
  // The platform object exists here but reports that it cannot work, which must act like a null
  // securityPlatform: 1/b and 1/c pass without the allowance and are not counted as missing.
  sec_.privilege = errNoSecurityPlatform;
  TreeOutcome t = Restore("E:\\out");
  ASSERT_FALSE(t.err) << t.err.Message();
  EXPECT_EQ(t.stats.Files, 4);
  EXPECT_EQ(t.stats.ACLMissing, 0);
  EXPECT_TRUE(sec_.applied.empty());
}

TEST_F(RestoreSecurityTest, AFailedApplyStopsTheRestoreWithTheContentInPlace) {
  sec_.failFrom = 1;
  TreeOptions opt;
  opt.AllowMissingACL = true;
  TreeOutcome t = Restore("E:\\out", opt);
  // The allowance covers files without a descriptor; a stored one that cannot be written is still
  // an error.
  EXPECT_EQ(t.err.Message(), "1/a: restore its owner and permissions: the SDDL could not be parsed");
  EXPECT_EQ(ReadText(vols_.Host("E", "out/root-1-one/a")), "ab");
  // The restore stops at the first file: its content stands under its final name, no temporary
  // remains, and 1/b and later files were not begun.
  EXPECT_EQ(EntriesBelow(vols_.Host("E", "out")),
            (std::set<std::string>{"root-1-one/", "root-1-one/a"}));
}

}  // namespace
}  // namespace vellbrim::dirbackup
