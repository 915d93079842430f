// The errors of shadow-copy operations: the documented return codes of
// Win32_ShadowCopy.Create, a copy that is gone, and a volume that cannot be
// copied. Compared by identity with Is.
#pragma once

#include <cstdint>

#include "core/error.h"

namespace vellbrim::vss {

inline const Error ErrAccessDenied = Error::Sentinel(
    "access denied: the agent has to run as LocalSystem or as an administrator on the volume's host");
inline const Error ErrInvalidArgument =
    Error::Sentinel("invalid argument: the volume root is not in the form the provider takes");
inline const Error ErrVolumeNotFound = Error::Sentinel("the volume was not found");
inline const Error ErrVolumeNotSupported =
    Error::Sentinel("the volume's filesystem is not supported by the shadow copy provider");
inline const Error ErrUnsupportedContext = Error::Sentinel(
    "the shadow copy context is not supported: this build asks for ClientAccessible");
inline const Error ErrInsufficientStorage = Error::Sentinel(
    "there is not enough space in the shadow copy storage area: check the volume's shadow storage "
    "limit");
inline const Error ErrVolumeInUse = Error::Sentinel("the volume is in use");
inline const Error ErrTooManyShadowCopies = Error::Sentinel(
    "the maximum number of shadow copies has been reached: delete one, or raise the limit");
inline const Error ErrAnotherOperationInProgress =
    Error::Sentinel("another shadow copy operation is in progress on this volume");
inline const Error ErrProviderVetoed = Error::Sentinel("the shadow copy provider vetoed the operation");
inline const Error ErrProviderNotRegistered = Error::Sentinel("the shadow copy provider is not registered");
inline const Error ErrProviderFailure = Error::Sentinel("the shadow copy provider failed");
inline const Error ErrShadowGone = Error::Sentinel("the shadow copy is already gone");
inline const Error ErrNotLocalVolume =
    Error::Sentinel("a snapshot can only be taken of a local volume, not a share");

// Success for 0, the sentinel of a documented code 1-12, otherwise
// "Win32_ShadowCopy.Create returned N, which the provider does not document".
[[nodiscard]] Error CreateError(uint32_t code);

}  // namespace vellbrim::vss
