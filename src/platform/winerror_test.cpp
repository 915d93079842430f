/*
 * Checks how Windows codes, errno values and wrapped errors meet in one error type. Each test
 * walks a table: the first fixes the message text of a code, the second which errors count as
 * ErrNotExist, the third which Windows code WinErrorOf finds in an error. Many cases wrap, join or
 * nest the error first, so a lookup that sees just the outermost error fails here.
 */
#include "platform/winerror.h"

#include <cerrno>
#include <optional>

#include <gtest/gtest.h>

#include "core/files.h"
#include "core/syserror.h"

namespace vellbrim::platform {
namespace {

TEST(WinError, Texts) {
  struct Case {
    uint32_t code;
    std::string text;
  };
  // Code 1180 covers a number without a text of its own: the message falls back to the number, so
  // the whole string expected is "connect: winapi error #1180".
  const Case cases[] = {
      {2, "The system cannot find the file specified."},
      {32, "The process cannot access the file because it is being used by another process."},
      {1326, "The user name or password is incorrect."},
      {2401, "This network connection has files open or requests pending."},
      {1179, "The volume change journal is not active."},
      {1180, "winapi error #1180"},
      {1053, "The service did not respond to the start or control request in a timely fashion."},
      {1056, "An instance of the service is already running."},
      {1060, "The specified service does not exist as an installed service."},
      {1061, "The service cannot accept control messages at this time."},
      {1062, "The service has not been started."},
      {1067, "The process terminated unexpectedly."},
      {1072, "The specified service has been marked for deletion."},
      {1073, "The specified service already exists."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Error::Of(WinError{c.code}).Wrap("connect").Message(), "connect: " + c.text);
  }
}

// "Does not exist" is one condition, whichever layer saw it and however the
// error travelled.
TEST(WinError, OneNotExistCondition) {
  struct Case {
    std::string name;
    Error err;
    bool not_exist;
  };
  // The last case carries the familiar words but neither a code nor an errno, so matching on
  // message text would fail it. The file read case does a real read, so its path must not exist on
  // the test host.
  const Case cases[] = {
      {"file not found", Error::Of(WinError{kErrorFileNotFound}).Wrap("open"), true},
      {"path not found", Join({Error::New("a"), Error::Of(WinError{kErrorPathNotFound})}), true},
      {"ENOENT", ErrnoError(ENOENT, "stat", "/x").Wrap("load"), true},
      {"ENOTDIR", Error::WithCause("no such folder", ErrnoError(ENOTDIR, "open")), true},
      {"file read", ReadFile("/nonexistent-vellbrim/config.json").error(), true},
      {"bad net path", Error::Of(WinError{kErrorBadNetpath}), false},
      {"access denied", Error::Of(WinError{kErrorAccessDenied}), false},
      {"EACCES", ErrnoError(EACCES, "open"), false},
      {"text alone", Error::New("open x: No such file or directory"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Is(c.err, ErrNotExist), c.not_exist) << c.name;
  }
}

TEST(WinError, CodeOfAnyError) {
  struct Case {
    std::string name;
    Error err;
    std::optional<uint32_t> code;
  };
  const Case cases[] = {
      {"WinError", Error::Of(WinError{kErrorLogonFailure}).Wrap("connect"), kErrorLogonFailure},
      {"ENOENT", ErrnoError(ENOENT, "open"), kErrorFileNotFound},
      {"ENOTDIR", ErrnoError(ENOTDIR, "open"), kErrorPathNotFound},
      {"EEXIST", ErrnoError(EEXIST, "rename").Wrap("publish"), kErrorAlreadyExists},
      {"EROFS", ErrnoError(EROFS, "create"), kErrorWriteProtect},
      {"ESTALE", ErrnoError(ESTALE, "read"), kErrorNetnameDeleted},
      {"ENOSPC", ErrnoError(ENOSPC, "write"), kErrorDiskFull},
      {"ETXTBSY", ErrnoError(ETXTBSY, "open"), kErrorSharingViolation},
      {"unmapped errno", ErrnoError(ECHILD, "wait"), std::nullopt},
      {"plain", Error::New("no code"), std::nullopt},
      {"success", Error(), std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<WinError> got = WinErrorOf(c.err);
    // Comparing two optionals checks presence and value at once: ECHILD, a plain error and a
    // default-constructed Error must yield no code at all, not some catch-all number.
    EXPECT_EQ(got ? std::optional<uint32_t>(got->Code) : std::nullopt, c.code) << c.name;
  }
}

}  // namespace
}  // namespace vellbrim::platform
