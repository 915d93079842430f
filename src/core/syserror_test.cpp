/*
 * Checks that an error made by ErrnoError still gives its errno value through As, and matches
 * ErrNotExist just for the two codes the table marks as not there.
 */
#include "core/syserror.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace vellbrim {
namespace {

TEST(SysError, TextAndNotExist) {
  struct Case {
    int errno_value;
    bool not_exist;
  };
  const Case cases[] = {
      {ENOENT, true}, {ENOTDIR, true}, {EACCES, false}, {EEXIST, false}, {EISDIR, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.errno_value);
    Error e = ErrnoError(c.errno_value, "open", "/x");
    // The extra Wrap shows that the match survives another layer of prefix.
    EXPECT_EQ(Is(e.Wrap("load"), ErrNotExist), c.not_exist);
    ASSERT_NE(As<SysError>(e), nullptr);
    EXPECT_EQ(As<SysError>(e)->Errno, c.errno_value);
  }
  EXPECT_EQ(ErrnoError(ENOENT, "open", "/x").Message(), "open /x: No such file or directory");
  EXPECT_EQ(ErrnoError(EACCES, "lock").Message(), "lock: Permission denied");
}

}  // namespace
}  // namespace vellbrim
