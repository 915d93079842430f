#include "local/target.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "core/syserror.h"
#include "platform/winerror.h"

namespace vellbrim::local {
namespace {

Error Win(uint32_t code) { return Error::Of(platform::WinError{code}).Wrap("open E:\\x"); }

// Only "not there" is absent: a denied access, an unready drive or an
// unreachable server must never read as an empty store.
TEST(VolumeErr, OnlyMissingIsAbsent) {
  struct Case {
    std::string name;
    Error err;
    bool absent;
  };
  const Case cases[] = {
      {"file not found", Win(2), true},
      {"path not found", Win(3), true},
      {"invalid drive", Win(15), true},
      {"errno ENOENT", ErrnoError(ENOENT, "open", "/x"), true},
      {"errno ENOTDIR", ErrnoError(ENOTDIR, "open", "/x"), true},
      {"file layer not found", ErrNotExist.Wrap("read"), true},
      {"access denied", Win(5), false},
      {"not ready", Win(21), false},
      {"bad net path", Win(53), false},
      {"device gone", Win(55), false},
      {"invalid name", Win(123), false},
      {"net name deleted", Win(64), false},
      {"plain", Error::New("boom"), false},
  };
  for (const Case& c : cases) {
    Error got = volumeErr(c.err);
    EXPECT_EQ(Is(got, ErrTargetAbsent), c.absent) << c.name;
    // The original stays reachable with its code either way.
    EXPECT_TRUE(Is(got, c.err)) << c.name;
    if (c.absent) {
      EXPECT_EQ(got.Message(), "local: target absent: " + c.err.Message()) << c.name;
    } else {
      EXPECT_TRUE(got.SameAs(c.err)) << c.name;
    }
  }
  EXPECT_FALSE(volumeErr(Error()));
  EXPECT_EQ(platform::WinErrorOf(volumeErr(Win(5)))->Code, 5u);
}

}  // namespace
}  // namespace vellbrim::local
