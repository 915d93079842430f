/*
 * Pins down which errors may skip a file, using one table for perFileFault, perFileFaultOS and
 * skipAllowed and a separate test for the path length limit. Errors are built both from Windows
 * codes and from errno values, so the table also shows that the two kinds are judged alike.
 */
#include "dirbackup/faults.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "core/context.h"
#include "core/syserror.h"
#include "platform/winerror.h"

namespace vellbrim::dirbackup {
namespace {

// The Wrap puts the code one level down, so the checks have to find it inside a wrapped error.
Error Code(uint32_t c) { return Error::Of(platform::WinError{c}).Wrap("open D:\\a.txt"); }

TEST(Faults, Table) {
  // snapshot_skip differs from fault only in the not-found rows, such as code 2, ENOENT and code
  // 53. The os column is true just for the codes that perFileFaultOS lists, and for ENAMETOOLONG,
  // which is judged like 206.
  struct Case {
    std::string name;
    Error err;
    bool fault, os, snapshot_skip;
  } cases[] = {
      {"none", Error(), false, false, false},
      {"cancellation", ErrCanceled.Wrap("read"), false, false, false},
      {"deadline", ErrDeadlineExceeded, false, false, false},
      {"disk full", ErrnoError(ENOSPC, "write", "x"), false, false, false},
      {"disk full code", Code(112), false, false, false},
      {"plain", Error::New("catalogue is corrupt"), false, false, false},
      {"access denied", Code(5), true, false, true},
      {"EACCES", ErrnoError(EACCES, "open", "x"), true, false, true},
      {"EPERM", ErrnoError(EPERM, "open", "x"), true, false, true},
      {"file not found", Code(2), true, false, false},
      {"path not found", Code(3), true, false, false},
      {"ENOENT", ErrnoError(ENOENT, "open", "x"), true, false, false},
      {"ENOTDIR", ErrnoError(ENOTDIR, "open", "x"), true, false, false},
      {"not exist sentinel", ErrNotExist.Wrap("open"), true, false, false},
      {"bad network path", Code(53), true, false, false},
      {"sharing violation", Code(32), true, true, true},
      {"lock violation", Code(33), true, true, true},
      {"sharing buffer exceeded", Code(36), true, true, true},
      {"network name deleted", Code(64), true, true, true},
      {"network access denied", Code(65), true, true, true},
      {"bad network name", Code(67), true, true, true},
      {"name too long", Code(206), true, true, true},
      {"ENAMETOOLONG", ErrnoError(ENAMETOOLONG, "open", "x"), true, true, true},
      {"request aborted", Code(1235), true, true, true},
      {"invalid handle", Code(6), false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(perFileFault(c.err), c.fault) << c.name;
    EXPECT_EQ(perFileFaultOS(c.err), c.os) << c.name;
    // Without a snapshot skipAllowed must agree with perFileFault, so the fault column serves
    // both.
    EXPECT_EQ(skipAllowed(c.err, false), c.fault) << c.name;
    EXPECT_EQ(skipAllowed(c.err, true), c.snapshot_skip) << c.name;
  }
}

TEST(Faults, UnaddressableName) {
  // Three characters of "C:\" and 257 letters make exactly 260, the longest path still treated as
  // addressable; one more letter crosses the limit.
  const std::string at260 = "C:\\" + std::string(257, 'a');
  const std::string at261 = at260 + "b";
  ASSERT_EQ(at260.size(), 260u);
  EXPECT_FALSE(skipUnaddressableName(at260, Code(206)));
  EXPECT_FALSE(skipUnaddressableName(at260, Code(3)));
  EXPECT_TRUE(skipUnaddressableName(at261, Code(206)));
  EXPECT_TRUE(skipUnaddressableName(at261, Code(3)));
  EXPECT_TRUE(skipUnaddressableName(at261, ErrnoError(ENOENT, "open", "x")));
  // Length alone is not enough: access denied on a long path says nothing about its name.
  EXPECT_FALSE(skipUnaddressableName(at261, Code(5)));
  EXPECT_FALSE(skipUnaddressableName(at261, Error()));
}

}  // namespace
}  // namespace vellbrim::dirbackup
