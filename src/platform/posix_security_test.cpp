/*
 * Checks the descriptor text and its use on real files, each against a source other than the code
 * under test. Text is compared with literals, both written and read back, and a list of near
 * misses shows what the parser turns down. The file tests prepare owners and modes with plain
 * system calls, run PosixSecurity, and look at the outcome with lstat. Two of them must start as
 * root, and one of these forks a child that gives root up, so the test process itself stays
 * privileged.
 */
#include "platform/posix_security.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "testing/support/temp_dir.h"

namespace vellbrim::platform {
namespace {

using testsupport::TempDir;

// Looks at a link itself rather than its target. A failed lstat is recorded as a test failure, but
// the caller still goes on with a zeroed struct.
struct stat Lstat(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

// Sets the SDDL and leaves the other fields at their defaults, so the tests built on it reach
// Apply through the text alone.
Descriptor Text(std::string sddl) {
  Descriptor d;
  d.SDDL = std::move(sddl);
  return d;
}

// Mode 0754 splits into 7, 5 and 4: FRFWFX for the owner, FRFX for the group and FR for Everyone.
// The other rows cover no bits at all, a group without an entry, and a group standing alone.
TEST(PosixSDDL, WritesOneEntryPerClassWithBits) {
  struct Case {
    PosixOwnership o;
    std::string want;
  } cases[] = {
      {{1000, 100, 0754},
       "O:S-1-22-1-1000G:S-1-22-2-100D:(A;;FRFWFX;;;S-1-22-1-1000)(A;;FRFX;;;S-1-22-2-100)"
       "(A;;FR;;;WD)"},
      {{0, 0, 0}, "O:S-1-22-1-0G:S-1-22-2-0D:"},
      {{0, 5, 0203}, "O:S-1-22-1-0G:S-1-22-2-5D:(A;;FW;;;S-1-22-1-0)(A;;FWFX;;;WD)"},
      {{7, 8, 0070}, "O:S-1-22-1-7G:S-1-22-2-8D:(A;;FRFWFX;;;S-1-22-2-8)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PosixSDDL(c.o), c.want);
    // Parses the expected literal, not the writer's output, so a mistake made alike in both
    // directions still shows.
    Result<PosixOwnership> back = ParsePosixSDDL(c.want);
    ASSERT_TRUE(back) << c.want << ": " << back.error().Message();
    EXPECT_EQ(back->uid, c.o.uid);
    EXPECT_EQ(back->gid, c.o.gid);
    EXPECT_EQ(back->mode, c.o.mode) << c.want;
  }
}

// The texts stay close to the valid form, each breaking it in some way: stray space, leading zero,
// wrong case, repeated or misordered rights and entries. 4294967295 fits 32 bits but is the id
// chown takes as "leave unchanged", while 4294967296 no longer fits.
TEST(PosixSDDL, RefusesEveryOtherText) {
  const char* bad[] = {
      "",
      " O:S-1-22-1-0G:S-1-22-2-0D:",
      "O:S-1-22-1-0G:S-1-22-2-0D: ",
      "O:S-1-22-1-0G:S-1-22-2-0",
      "O:S-1-22-1-00G:S-1-22-2-0D:",
      "O:S-1-22-1-+1G:S-1-22-2-0D:",
      "O:S-1-22-1-4294967295G:S-1-22-2-0D:",
      "O:S-1-22-1-4294967296G:S-1-22-2-0D:",
      "O:S-1-5-18G:S-1-22-2-0D:",
      "o:S-1-22-1-0G:S-1-22-2-0D:",
      "O:S-1-22-1-0G:S-1-22-2-0D:P(A;;FR;;;WD)",
      "O:S-1-22-1-0G:S-1-22-2-0D:(D;;FR;;;WD)",
      "O:S-1-22-1-0G:S-1-22-2-0D:(A;;FA;;;WD)",
      "O:S-1-22-1-0G:S-1-22-2-0D:(A;;;;;WD)",
      "O:S-1-22-1-0G:S-1-22-2-0D:(A;;FRFR;;;WD)",
      "O:S-1-22-1-0G:S-1-22-2-0D:(A;;FWFR;;;WD)",
      "O:S-1-22-1-0G:S-1-22-2-0D:(A;;FR;;;WD)(A;;FR;;;WD)",
      "O:S-1-22-1-0G:S-1-22-2-0D:(A;;FR;;;WD)(A;;FR;;;S-1-22-1-0)",
      "O:S-1-22-1-0G:S-1-22-2-0D:(A;;FR;;;S-1-22-1-1)",
      "O:S-1-22-1-0G:S-1-22-2-0D:(A;OICI;FR;;;S-1-22-1-0)",
      "O:S-1-22-1-0G:S-1-22-2-0D:(A;;FR;;;S-1-22-1-0",
      "O:S-1-22-1-0G:S-1-22-2-0D:(A;;FR;;;S-1-22-1-0)\n",
      "O:S-1-22-1-0G:S-1-22-2-0D:(A;;FR;;;S-1-22-1-0)S:(AU;SA;FA;;;WD)",
  };
  for (const char* text : bad) EXPECT_FALSE(ParsePosixSDDL(text)) << text;
}

TEST(PosixSecurity, DescribeThenApplyCarriesOwnerGroupAndMode) {
  ASSERT_EQ(::geteuid(), 0u) << "owner changes need root";
  TempDir tmp;
  const std::string from = tmp.Write("from", "x");
  const std::string to = tmp.Write("to", "y");
  ASSERT_EQ(::chown(from.c_str(), 1234, 5678), 0);
  ASSERT_EQ(::chmod(from.c_str(), 0751), 0);
  ASSERT_EQ(::chmod(to.c_str(), 04777), 0);

  PosixSecurity sec;
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means success here.
  ASSERT_FALSE(sec.EnsurePrivileges());
  Result<Descriptor> d = sec.Describe(from);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->Owner, "S-1-22-1-1234");
  EXPECT_EQ(d->Group, "S-1-22-2-5678");
  EXPECT_FALSE(d->SACL);
  EXPECT_EQ(d->Note, kDescriptorNote);

  ASSERT_FALSE(sec.Apply(to, *d));
  struct stat st = Lstat(to);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  // The setuid bit the target had is gone: a descriptor holds nine bits.
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  Result<Descriptor> again = sec.Describe(to);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->SDDL, d->SDDL);
}

TEST(PosixSecurity, ApplyRefusesBadTextAndLinks) {
  TempDir tmp;
  const std::string target = tmp.Write("target", "t");
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  const std::string link = tmp / "link";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  PosixSecurity sec;

  // Blanks alone count as an empty descriptor and get their own message, apart from text that
  // fails to parse.
  Error err = sec.Apply(target, Text("  "));
  EXPECT_EQ(err.Message(), "nothing to apply: the descriptor is empty");
  err = sec.Apply(target, Text("O:S-1-22-1-0G:S-1-22-2-0D:(A;;FA;;;WD)"));
  EXPECT_TRUE(err.Message().starts_with(
      "the catalogue's SDDL could not be read as a descriptor: "))
      << err.Message();

  // Mode 0777 differs from the target's 0600, so a link that was followed would show in the
  // target's mode.
  const Descriptor open = Text(PosixSDDL({0, 0, 0777}));
  EXPECT_TRUE(sec.Apply(link, open));
  EXPECT_EQ(Lstat(target).st_mode & 07777, 0600u);
  EXPECT_TRUE(sec.Apply(tmp / "missing", open));
}

TEST(PosixSecurity, WithoutPrivilegeOnlyTheModeIsSet) {
  ASSERT_EQ(::geteuid(), 0u) << "the child drops root";
  TempDir tmp;
  const std::string file = tmp.Write("f", "x");
  // Changing a mode takes ownership of the file, and reaching it takes search permission on the
  // directory, so both are arranged while still root.
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The group is dropped first, because after setuid the process may no longer change it. Leaving
  // through _exit skips the destructors and test teardown that belong to the parent.
  if (pid == 0) {
    // Exit codes: 0 all as expected, else the step that went wrong.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    PosixSecurity sec;
    if (sec.EnsurePrivileges().Message() !=
        "SeRestorePrivilege is not held by this process, so an owner cannot be restored") {
      ::_exit(11);
    }
    // The text names owner 0 while the file belongs to 65534. Apply still has to succeed and set
    // the mode.
    if (sec.Apply(file, Text(PosixSDDL({0, 0, 0604})))) ::_exit(12);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  struct stat st = Lstat(file);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
}

}  // namespace
}  // namespace vellbrim::platform
