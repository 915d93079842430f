#include "platform/winerror.h"

#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "core/syserror.h"

namespace vellbrim::platform {
namespace {

struct Message {
  uint32_t code;
  std::string_view text;
};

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
    {kErrorNotReady, "The device is not ready."},
    {kErrorSharingViolation,
     "The process cannot access the file because it is being used by another process."},
    {kErrorNotSupported, "The request is not supported."},
    {kErrorBadNetpath, "The network path was not found."},
    {kErrorDevNotExist, "The specified network resource or device is no longer available."},
    {kErrorBadNetName, "The network name cannot be found."},
    {kErrorFileExists, "The file exists."},
    {kErrorAlreadyAssigned, "The local device name is already in use."},
    {kErrorInvalidPassword, "The specified network password is not correct."},
    {kErrorInvalidParameter, "The parameter is incorrect."},
    {kErrorDiskFull, "There is not enough space on the disk."},
    {kErrorInsufficientBuffer, "The data area passed to a system call is too small."},
    {kErrorModNotFound, "The specified module could not be found."},
    {kErrorProcNotFound, "The specified procedure could not be found."},
    {kErrorDirNotEmpty, "The directory is not empty."},
    {kErrorFilenameExcedRange, "The filename or extension is too long."},
    {kErrorIoDevice, "The request could not be performed because of an I/O device error."},
    {kErrorJournalDeleteInProgress, "The volume change journal is being deleted."},
    {kErrorJournalNotActive, "The volume change journal is not active."},
    {kErrorJournalEntryDeleted, "The journal entry has been deleted from the journal."},
    {kErrorSessionCredentialConflict,
     "Multiple connections to a server or shared resource by the same user, using more than one "
     "user name, are not allowed. Disconnect all previous connections to the server or shared "
     "resource and try again."},
    {kErrorLogonFailure, "The user name or password is incorrect."},
    {kErrorFileCorrupt, "The file or directory is corrupted and unreadable."},
    {kErrorOpenFiles, "This network connection has files open or requests pending."},
};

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
    // Writing to a read-only volume and opening a folder as a file are
    // refused as access denied on Windows.
    {EROFS, kErrorAccessDenied},
    {EISDIR, kErrorAccessDenied},
    {EBADF, kErrorInvalidHandle},
    {ENOMEM, kErrorNotEnoughMemory},
    {EXDEV, kErrorNotSameDevice},
    {EBUSY, kErrorSharingViolation},
    {ETXTBSY, kErrorSharingViolation},
    {EOPNOTSUPP, kErrorNotSupported},
    {EEXIST, kErrorFileExists},
    {EINVAL, kErrorInvalidParameter},
    {ENOSPC, kErrorDiskFull},
    {EDQUOT, kErrorDiskFull},
    {ENOTEMPTY, kErrorDirNotEmpty},
    {ENAMETOOLONG, kErrorFilenameExcedRange},
    {EIO, kErrorIoDevice},
};

}  // namespace

std::string WinError::Text() const {
  for (const Message& m : kMessages) {
    if (m.code == Code) return std::string(m.text);
  }
  return fmt::format("winapi error #{}", Code);
}

bool WinError::Is(const Error& target) const {
  return (Code == kErrorFileNotFound || Code == kErrorPathNotFound) && target.SameAs(ErrNotExist);
}

std::optional<uint32_t> WinCodeOfErrno(int e) {
  for (const ErrnoCode& m : kErrnoCodes) {
    if (m.errno_value == e) return m.code;
  }
  return std::nullopt;
}

std::optional<WinError> WinErrorOf(const Error& err) {
  if (const WinError* w = As<WinError>(err)) return *w;
  if (const SysError* s = As<SysError>(err)) {
    if (std::optional<uint32_t> code = WinCodeOfErrno(s->Errno)) return WinError{*code};
  }
  return std::nullopt;
}

}  // namespace vellbrim::platform
