// The errors of the $MFT reader. Most failures wrap one of these sentinels in
// a text that begins with the sentinel's own, so every text starts "ntfs: ".
#pragma once

#include <utility>

#include <fmt/format.h>

#include "core/error.h"

namespace vellbrim::ntfs {

inline const Error ErrBadVolume = Error::Sentinel("ntfs: not a usable NTFS volume");
inline const Error ErrCorruptRecord = Error::Sentinel("ntfs: corrupt MFT record");
inline const Error ErrTornRecord =
    Error::Sentinel("ntfs: uncertain MFT record (update sequence mismatch)");
inline const Error ErrMFTAttributeList =
    Error::Sentinel("ntfs: $MFT's data is in an attribute list, unsupported");
inline const Error ErrNotFound = Error::Sentinel("ntfs: no such directory on the volume");
inline const Error ErrNotDirectory = Error::Sentinel("ntfs: that path is a file, not a directory");
inline const Error ErrAccessDenied =
    Error::Sentinel("ntfs: opening a volume needs administrator or SYSTEM rights");
inline const Error errNotDevicePath = Error::Sentinel("ntfs: not a local volume path");

// "<sentinel text>: <formatted>", with the sentinel reachable through Is.
template <class... A>
Error wrapf(const Error& sentinel, fmt::format_string<A...> f, A&&... args) {
  return Error::WithCause(
      sentinel.Message() + ": " + fmt::format(f, std::forward<A>(args)...), sentinel);
}

}  // namespace vellbrim::ntfs
