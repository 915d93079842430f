// Volume names and the wording of snapshot failures: which drive a path is
// on, and an error text that names the volume once.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace vellbrim::vss {

// The drive of a path as an upper-case letter and a colon. Shares, device
// and long-path forms (anything beginning with two slashes of either kind),
// drive-less and blank paths are refused with errors that match
// ErrNotLocalVolume.
Result<std::string> VolumeRoot(std::string_view path);
// VolumeRoot under the name callers validating roots use.
Result<std::string> VolumeOf(std::string_view path);

// 'a'-'z' or 'A'-'Z'.
bool isDriveLetter(char c);

// The volume a message names: the drive of path, else path trimmed, else
// "an unnamed volume".
std::string snapshotLabel(std::string_view path);

// op without a trailing " of <label>" or " <label>" (compared without
// case), when something is left; op otherwise.
std::string opStage(std::string_view op, std::string_view label);

// err with the label dropped from the end of its PSFailure's Op, so that a
// message naming the volume first does not repeat it; err when it holds no
// PSFailure or nothing would change.
Error withoutRepeatedVolume(const Error& err, std::string_view label);

// "could not snapshot <label>", followed by " - <err>" when err is set.
Error CouldNotSnapshot(std::string_view volume, const Error& err);

}  // namespace vellbrim::vss
