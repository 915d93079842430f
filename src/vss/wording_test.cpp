/*
 * Pins the exact texts and error identities of the snapshot code, from drive parsing up to whole
 * operations. The wording, code and path tests call plain functions with tables of cases, while
 * the Operations test runs Create, DeleteByID, Delete and ShadowStorage against a scripted
 * PowerShell fake. That last test depends on order: its rules are used up call by call, and the
 * recorded calls are checked by index.
 */
#include "vss/wording.h"

#include <gtest/gtest.h>

#include "testing/powershell_fake/fixture.h"
#include "vss/errors.h"
#include "vss/hold.h"
#include "vss/runner.h"
#include "vss/shadow.h"

namespace vellbrim::vss {
namespace {

TEST(VolumeRoot, DrivesAndRefusals) {
  struct Case {
    std::string path;
    std::string root;
    std::string error;
  };
  // The text that every refusal in the table starts with; each case adds its own reason, quoting
  // the path as it was passed in.
  const std::string refused = "a snapshot can only be taken of a local volume, not a share: ";
  const Case cases[] = {
      {"c:\\data", "C:", ""},
      {"  d:/x  ", "D:", ""},
      {"z:", "Z:", ""},
      {"\\\\server\\share\\x", "", refused + "\\\\server\\share\\x is a share"},
      {"\\\\?\\C:\\x", "", refused + "\\\\?\\C:\\x is a share"},
      {"\\\\.\\C:", "", refused + "\\\\.\\C: is a share"},
      {"//srv/s", "", refused + "//srv/s is a share"},
      {"data", "", refused + "data has no drive letter"},
      {"1:\\x", "", refused + "1:\\x has no drive letter"},
      {"\\x", "", refused + "\\x has no drive letter"},
      {"", "", refused + "no path given"},
      {"   ", "", refused + "no path given"},
  };
  for (const Case& c : cases) {
    // Names the input in a failure, since all cases share the same assertions.
    SCOPED_TRACE(c.path);
    Result<std::string> got = VolumeOf(c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.root);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.error);
    // Equal text would not show that the sentinel is the cause; callers that branch with Is need
    // this to hold.
    EXPECT_TRUE(Is(got.error(), ErrNotLocalVolume));
  }
}

TEST(OpStage, DropsTheLabelOnlyFromTheEnd) {
  struct Case {
    std::string op, label, want;
  };
  // The label is " of C:" minus its link word in the fifth case: op is trimmed to "of C:", too
  // short for the suffix " of C:", so " C:" matches and "of" is left. In the sixth, op equals the
  // label and stays whole, because cutting it would leave nothing.
  const Case cases[] = {
      {"create shadow of C:", "C:", "create shadow"},
      {"create shadow of c:", "C:", "create shadow"},
      {"read shadow storage of D:", "C:", "read shadow storage of D:"},
      {"delete shadow C:", "C:", "delete shadow"},
      {" of C:", "C:", "of"},
      {"C:", "C:", "C:"},
      {"create shadow of C:", "", "create shadow of C:"},
      {"", "C:", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op + "|" + c.label);
    EXPECT_EQ(opStage(c.op, c.label), c.want);
  }
}

TEST(Wording, LabelsAndSnapshotErrors) {
  EXPECT_EQ(snapshotLabel(""), "an unnamed volume");
  // A share has no drive, so the label is the path itself, trimmed but with its backslashes kept.
  EXPECT_EQ(snapshotLabel(" \\\\nas\\s "), "\\\\nas\\s");
  EXPECT_EQ(snapshotLabel("e:\\x"), "E:");
  EXPECT_EQ(CouldNotSnapshot("c:\\data", Error()).Message(), "could not snapshot C:");
  Error refused = CouldNotSnapshot("C:\\data", ErrVolumeInUse);
  // The path is reduced to its drive in the message, while the cause stays matchable.
  EXPECT_EQ(refused.Message(), "could not snapshot C: - the volume is in use");
  EXPECT_TRUE(Is(refused, ErrVolumeInUse));
}

TEST(CreateError, Codes) {
  // Code 0 is success and yields an unset Error, which tests false.
  EXPECT_FALSE(CreateError(0));
  EXPECT_TRUE(CreateError(1).SameAs(ErrAccessDenied));
  EXPECT_TRUE(CreateError(7).SameAs(ErrVolumeInUse));
  EXPECT_TRUE(CreateError(12).SameAs(ErrProviderFailure));
  // A code without a sentinel still gives an error, and the message carries the number.
  EXPECT_EQ(CreateError(13).Message(), "Win32_ShadowCopy.Create returned 13, which the provider does not document");
}

TEST(SnapshotPath, MapsLivePathsIntoTheCopy) {
  const std::string dev = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy4";
  struct Case {
    std::string device, volume, root, want, error;
  };
  // Single dots and doubled separators vanish from the result, but ".." is kept as it stands. The
  // drive is compared without case, the device loses trailing backslashes and blanks, and a bare
  // drive maps to the device plus one backslash. A device of only blanks and backslashes counts as
  // none.
  const Case cases[] = {
      {dev, "C:", "c:\\Users\\.\\x\\\\y", dev + "\\Users\\x\\y", ""},
      {dev + "\\\\ ", "C:", "c:\\Users\\.\\x\\\\y", dev + "\\Users\\x\\y", ""},
      {dev, "C:", "C:\\", dev + "\\", ""},
      {dev, "c:\\", "C:", dev + "\\", ""},
      {dev, "C:", "C:/a/../b", dev + "\\a\\..\\b", ""},
      {dev, "C:", "D:\\x", "", "D:\\x is not on C:, so this snapshot cannot describe it"},
      {"  \\ ", "C:", "C:\\x", "", "no snapshot device given for C:\\x"},
      {dev, "C:", "\\\\srv\\s", "",
       "a snapshot can only be taken of a local volume, not a share: \\\\srv\\s is a share"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    Result<std::string> got = SnapshotPath(c.device, c.volume, c.root);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      // Streams the unexpected path, so a case that wrongly succeeds shows what it returned.
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

// The operations' answers as the provider gives them.
TEST(Operations, CreateDeleteAndStorageAnswers) {
  powershellfake::Fixture fake;
  // The two rules with "times" 1 answer one call each, so three Create calls meet code 7, a
  // success with a blank device, and a full success. The "{gone}" rule stands before the general
  // DeleteShadow rule, which answers for other ids.
  fake.SetRules({
      {{"op", "CreateShadow"}, {"times", 1}, {"json", {{"ReturnValue", 7}, {"ID", ""}, {"Device", ""}}}},
      {{"op", "CreateShadow"}, {"times", 1}, {"json", {{"ReturnValue", 0}, {"ID", "{1}"}, {"Device", " "}}}},
      {{"op", "CreateShadow"}, {"json", {{"ReturnValue", 0}, {"ID", "{2}"}, {"Device", "\\\\?\\X\\"}}}},
      {{"op", "DeleteShadow"}, {"vars", {{"id", "{gone}"}}}, {"json", {{"Found", 0}}}},
      {{"op", "DeleteShadow"}, {"json", {{"Found", 1}}}},
      {{"op", "ShadowStorage"}, {"json", {{"used", 1}, {"Allocated", 2}, {"Max", 3}, {"x", "y"}}}},
  });
  Result<Shadow> refused = Create(Context::Background(), "c:\\data");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().SameAs(ErrVolumeInUse));
  Result<Shadow> nameless = Create(Context::Background(), "c:\\data");
  ASSERT_FALSE(nameless);
  // Return value 0 is not enough: a copy without a device path cannot be read, so Create reports
  // an error.
  EXPECT_EQ(nameless.error().Message(), "the provider reported success for C: but named no device path");
  Result<Shadow> made = Create(Context::Background(), "c:\\data");
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(made->ID, "{2}");
  // The provider's answer ends in a backslash, which Create removes to keep the rule stated for
  // Shadow's Device.
  EXPECT_EQ(made->Device, "\\\\?\\X");
  EXPECT_EQ(made->Volume, "C:");
  EXPECT_TRUE(Is(DeleteByID(Context::Background(), "{gone}"), ErrShadowGone));
  // An unset Error means the deletion succeeded; the id "{2}" falls through to the general rule.
  EXPECT_FALSE(Delete(Context::Background(), *made));
  Result<Storage> st = ShadowStorage(Context::Background(), "d:");
  ASSERT_TRUE(st) << st.error().Message();
  // The answer spells this key "used" and adds an unknown "x", so keys match without case and
  // extras are ignored.
  EXPECT_EQ(st->Used, 1u);
  EXPECT_EQ(st->Max, 3u);
  std::vector<powershellfake::Call> calls = fake.Calls();
  // Three creations, two deletions and one storage query, recorded in that order as indexes 0 to
  // 5.
  ASSERT_EQ(calls.size(), 6u);
  // The scripts want different forms of a drive: creation gets "C:\" with the backslash, the
  // storage query the bare letter "D".
  EXPECT_EQ(calls[0].Var("volume"), "C:\\");
  EXPECT_EQ(calls[3].Var("id"), "{gone}");
  EXPECT_EQ(calls[5].Var("letter"), "D");

  // Blank ids and refused volumes start nothing.
  Error blank = DeleteByID(Context::Background(), "   ");
  EXPECT_TRUE(Is(blank, ErrShadowGone));
  EXPECT_EQ(blank.Message(), "the shadow copy is already gone: no shadow copy id given");
  EXPECT_FALSE(Create(Context::Background(), "\\\\nas\\s"));
  EXPECT_FALSE(ShadowStorage(Context::Background(), "x"));
  // Still six, so the three calls above were refused before any process started.
  EXPECT_EQ(fake.Calls().size(), 6u);
}

}  // namespace
}  // namespace vellbrim::vss
