// Windows error codes as typed errors. Stand-ins for Windows facilities
// report failures with the code Windows would give; errors that come from
// this host's calls carry an errno (SysError), which maps to the code
// Windows reports for the same condition.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"

namespace vellbrim::platform {

inline constexpr uint32_t kErrorInvalidFunction = 1;
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorPathNotFound = 3;
inline constexpr uint32_t kErrorTooManyOpenFiles = 4;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorInvalidHandle = 6;
inline constexpr uint32_t kErrorNotEnoughMemory = 8;
inline constexpr uint32_t kErrorInvalidDrive = 15;
inline constexpr uint32_t kErrorNotSameDevice = 17;
inline constexpr uint32_t kErrorWriteProtect = 19;
inline constexpr uint32_t kErrorNotReady = 21;
inline constexpr uint32_t kErrorSharingViolation = 32;
inline constexpr uint32_t kErrorNotSupported = 50;
inline constexpr uint32_t kErrorBadNetpath = 53;
inline constexpr uint32_t kErrorDevNotExist = 55;
inline constexpr uint32_t kErrorBadNetResp = 58;
inline constexpr uint32_t kErrorUnexpNetErr = 59;
inline constexpr uint32_t kErrorNetnameDeleted = 64;
inline constexpr uint32_t kErrorBadNetName = 67;
inline constexpr uint32_t kErrorFileExists = 80;
inline constexpr uint32_t kErrorAlreadyAssigned = 85;
inline constexpr uint32_t kErrorInvalidPassword = 86;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorDiskFull = 112;
inline constexpr uint32_t kErrorInsufficientBuffer = 122;
inline constexpr uint32_t kErrorInvalidName = 123;
inline constexpr uint32_t kErrorModNotFound = 126;
inline constexpr uint32_t kErrorProcNotFound = 127;
inline constexpr uint32_t kErrorDirNotEmpty = 145;
inline constexpr uint32_t kErrorAlreadyExists = 183;
inline constexpr uint32_t kErrorFilenameExcedRange = 206;
inline constexpr uint32_t kErrorMoreData = 234;
inline constexpr uint32_t kErrorServiceRequestTimeout = 1053;
inline constexpr uint32_t kErrorServiceAlreadyRunning = 1056;
inline constexpr uint32_t kErrorServiceDoesNotExist = 1060;
inline constexpr uint32_t kErrorServiceCannotAcceptCtrl = 1061;
inline constexpr uint32_t kErrorServiceNotActive = 1062;
inline constexpr uint32_t kErrorProcessAborted = 1067;
inline constexpr uint32_t kErrorServiceMarkedForDelete = 1072;
inline constexpr uint32_t kErrorServiceExists = 1073;
inline constexpr uint32_t kErrorIoDevice = 1117;
inline constexpr uint32_t kErrorJournalDeleteInProgress = 1178;
inline constexpr uint32_t kErrorJournalNotActive = 1179;
inline constexpr uint32_t kErrorJournalEntryDeleted = 1181;
inline constexpr uint32_t kErrorSessionCredentialConflict = 1219;
inline constexpr uint32_t kErrorNoSuchLogonSession = 1312;
inline constexpr uint32_t kErrorNoSuchUser = 1317;
inline constexpr uint32_t kErrorLogonFailure = 1326;
inline constexpr uint32_t kErrorAccountRestriction = 1327;
inline constexpr uint32_t kErrorPasswordExpired = 1330;
inline constexpr uint32_t kErrorAccountDisabled = 1331;
inline constexpr uint32_t kErrorLogonTypeNotGranted = 1385;
inline constexpr uint32_t kErrorFileCorrupt = 1392;
inline constexpr uint32_t kErrorPasswordMustChange = 1907;
inline constexpr uint32_t kErrorNotConnected = 2250;
inline constexpr uint32_t kErrorOpenFiles = 2401;

struct WinError {
  uint32_t Code = 0;
  // The system's message for the code, or "winapi error #<code>" for a code
  // without one here.
  std::string Text() const;
  // Codes 2 and 3 (file or path not found) match ErrNotExist.
  bool Is(const Error& target) const;
};

// The Windows code for errno value e; empty when none stands for it.
std::optional<uint32_t> WinCodeOfErrno(int e);

// The Windows error err carries: the first WinError in its chain, else the
// code its errno maps to; empty when it carries neither.
std::optional<WinError> WinErrorOf(const Error& err);

}  // namespace vellbrim::platform
