/*
 * Translates between the two kinds of error number the program meets: Windows codes, and the errno
 * values of this host's calls. Two constant tables drive it, one from code to message and one from
 * errno to code, both searched from the top. WinErrorOf is where they meet an error chain: it
 * takes a Windows code if the chain has one and otherwise converts the errno through
 * WinCodeOfErrno. The resulting WinError then supplies its message through Text and its match with
 * ErrNotExist through Is. Nothing here keeps changing state, so the functions need no order of
 * calls.
 */
#include "platform/winerror.h"

#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "core/syserror.h"

namespace vellbrim::platform {
namespace {

// A row of the message table. The text is a view of a string literal, which lives as long as the
// program, so the table can be constexpr and needs no allocation; a view of a temporary string
// would dangle.
struct Message {
  uint32_t code;
  std::string_view text;
};

// The first row with a matching code wins, so the order of rows is free as long as no code is
// repeated. A new code constant without a row here still works, but is shown by number alone.
constexpr Message kMessages[] = {
    {kErrorInvalidFunction, "Incorrect function."},
    {kErrorFileNotFound, "The system cannot find the file specified."},
    {kErrorPathNotFound, "The system cannot find the path specified."},
    {kErrorTooManyOpenFiles, "The system cannot open the file."},
    {kErrorAccessDenied, "Access is denied."},
    {kErrorInvalidHandle, "The handle is invalid."},
    {kErrorNotEnoughMemory, "Not enough memory resources are available to process this command."},
    {kErrorInvalidDrive, "The system cannot find the drive specified."},
    {kErrorNotSameDevice, "The system cannot move the file to a different disk drive."},
    {kErrorWriteProtect, "The media is write protected."},
    {kErrorNotReady, "The device is not ready."},
    {kErrorSharingViolation,
     "The process cannot access the file because it is being used by another process."},
    {kErrorNotSupported, "The request is not supported."},
    {kErrorBadNetpath, "The network path was not found."},
    {kErrorDevNotExist, "The specified network resource or device is no longer available."},
    {kErrorBadNetResp, "The specified server cannot perform the requested operation."},
    {kErrorUnexpNetErr, "An unexpected network error occurred."},
    {kErrorNetnameDeleted, "The specified network name is no longer available."},
    {kErrorBadNetName, "The network name cannot be found."},
    {kErrorFileExists, "The file exists."},
    {kErrorAlreadyAssigned, "The local device name is already in use."},
    {kErrorInvalidPassword, "The specified network password is not correct."},
    {kErrorInvalidParameter, "The parameter is incorrect."},
    {kErrorDiskFull, "There is not enough space on the disk."},
    {kErrorInsufficientBuffer, "The data area passed to a system call is too small."},
    {kErrorInvalidName, "The filename, directory name, or volume label syntax is incorrect."},
    {kErrorModNotFound, "The specified module could not be found."},
    {kErrorProcNotFound, "The specified procedure could not be found."},
    {kErrorDirNotEmpty, "The directory is not empty."},
    {kErrorAlreadyExists, "Cannot create a file when that file already exists."},
    {kErrorFilenameExcedRange, "The filename or extension is too long."},
    {kErrorMoreData, "More data is available."},
    {kErrorServiceRequestTimeout,
     "The service did not respond to the start or control request in a timely fashion."},
    {kErrorServiceAlreadyRunning, "An instance of the service is already running."},
    {kErrorServiceDoesNotExist, "The specified service does not exist as an installed service."},
    {kErrorServiceCannotAcceptCtrl,
     "The service cannot accept control messages at this time."},
    {kErrorServiceNotActive, "The service has not been started."},
    {kErrorProcessAborted, "The process terminated unexpectedly."},
    {kErrorServiceMarkedForDelete, "The specified service has been marked for deletion."},
    {kErrorServiceExists, "The specified service already exists."},
    {kErrorIoDevice, "The request could not be performed because of an I/O device error."},
    {kErrorJournalDeleteInProgress, "The volume change journal is being deleted."},
    {kErrorJournalNotActive, "The volume change journal is not active."},
    {kErrorJournalEntryDeleted, "The journal entry has been deleted from the journal."},
    {kErrorSessionCredentialConflict,
     "Multiple connections to a server or shared resource by the same user, using more than one "
     "user name, are not allowed. Disconnect all previous connections to the server or shared "
     "resource and try again."},
    {kErrorNoSuchLogonSession,
     "A specified logon session does not exist. It may already have been terminated."},
    {kErrorNoSuchUser, "The specified account does not exist."},
    {kErrorLogonFailure, "The user name or password is incorrect."},
    {kErrorAccountRestriction,
     "Account restrictions are preventing this user from signing in. For example: blank "
     "passwords aren't allowed, sign-in times are limited, or a policy restriction has been "
     "enforced."},
    {kErrorPasswordExpired, "The password for this account has expired."},
    {kErrorAccountDisabled, "This user can't sign in because this account is currently disabled."},
    {kErrorLogonTypeNotGranted,
     "Logon failure: the user has not been granted the requested logon type at this computer."},
    {kErrorFileCorrupt, "The file or directory is corrupted and unreadable."},
    {kErrorPasswordMustChange, "The user's password must be changed before signing in."},
    {kErrorNotConnected, "This network connection does not exist."},
    {kErrorOpenFiles, "This network connection has files open or requests pending."},
};

// A row of the errno table. Several errno values may share a code, so the mapping cannot be run
// backwards: EACCES, EPERM and EISDIR all become 5, and code 5 does not tell which of them
// occurred. An errno value should appear once, because a later row for it would never be reached.
struct ErrnoCode {
  int errno_value;
  uint32_t code;
};

// What Windows reports for the condition each errno value names.
constexpr ErrnoCode kErrnoCodes[] = {
    {ENOENT, kErrorFileNotFound},
    // A path component that is not a folder: Windows finds no such path.
    {ENOTDIR, kErrorPathNotFound},
    {EMFILE, kErrorTooManyOpenFiles},
    {ENFILE, kErrorTooManyOpenFiles},
    {EACCES, kErrorAccessDenied},
    {EPERM, kErrorAccessDenied},
    {EROFS, kErrorWriteProtect},
    // Opening a folder as a file is refused as access denied on Windows.
    {EISDIR, kErrorAccessDenied},
    {EBADF, kErrorInvalidHandle},
    {ENOMEM, kErrorNotEnoughMemory},
    {EXDEV, kErrorNotSameDevice},
    {EBUSY, kErrorSharingViolation},
    {ETXTBSY, kErrorSharingViolation},
    {EOPNOTSUPP, kErrorNotSupported},
    // Creating a folder or moving onto a taken name.
    {EEXIST, kErrorAlreadyExists},
    {EINVAL, kErrorInvalidParameter},
    {ENOSPC, kErrorDiskFull},
    {EDQUOT, kErrorDiskFull},
    {ENOTEMPTY, kErrorDirNotEmpty},
    {ENAMETOOLONG, kErrorFilenameExcedRange},
    {EIO, kErrorIoDevice},
    {ENXIO, kErrorNotReady},
    {ENODEV, kErrorNotReady},
    // A remote file system that dropped the connection under an open name.
    {ESTALE, kErrorNetnameDeleted},
    {ENOTCONN, kErrorNetnameDeleted},
    {ETIMEDOUT, kErrorNetnameDeleted},
};

}  // namespace

// Returns a copy of the table's text, so the caller owns it. Code 50 gives "The request is not
// supported."; a code without a row, such as 9999, gives "winapi error #9999". A default WinError
// has code 0, which has no row either, and so reads "winapi error #0".
std::string WinError::Text() const {
  for (const Message& m : kMessages) {
    if (m.code == Code) return std::string(m.text);
  }
  return fmt::format("winapi error #{}", Code);
}

// Lets callers test for absence with ErrNotExist, whether the failure began as a Windows code or
// as an errno: ENOENT maps to 2 and ENOTDIR to 3, and both match. Other codes that speak of
// something not found, such as 15 for a drive or 67 for a network name, do not match.
bool WinError::Is(const Error& target) const {
  return (Code == kErrorFileNotFound || Code == kErrorPathNotFound) && target.SameAs(ErrNotExist);
}

// ENOSPC, for example, gives 112. An errno without a row, 0 included, gives an empty result and
// not code 0, which on Windows means success; callers must check before using the value.
std::optional<uint32_t> WinCodeOfErrno(int e) {
  for (const ErrnoCode& m : kErrnoCodes) {
    if (m.errno_value == e) return m.code;
  }
  return std::nullopt;
}

std::optional<WinError> WinErrorOf(const Error& err) {
  // The Windows code is looked for first because it is the more exact answer: converting an errno
  // can merge distinct conditions into one code. The result is a copy, so it stays valid after err
  // is gone.
  if (const WinError* w = As<WinError>(err)) return *w;
  if (const SysError* s = As<SysError>(err)) {
    // An errno the table does not know ends in the empty result below, so a caller cannot tell it
    // from an error that carries no number at all. An EBUSY, by contrast, comes back as code 32.
    if (std::optional<uint32_t> code = WinCodeOfErrno(s->Errno)) return WinError{*code};
  }
  return std::nullopt;
}

}  // namespace vellbrim::platform
