// Which read errors skip a single file and which end the run. A per-file
// fault is one the next run may not meet again (a locked, vanished or
// unreachable file); anything else (a cancellation, a full disk, a broken
// catalogue) stops the work.
#pragma once

#include <string_view>

#include "core/error.h"

namespace vellbrim::dirbackup {

// Full paths longer than this cannot be opened without the long-path form.
inline constexpr size_t maxAddressablePath = 260;

// A permission failure (5), a not-found failure (2, 3, 53, or ErrNotExist)
// or one of perFileFaultOS's codes.
bool perFileFault(const Error& err);
// The error carries code 32, 33, 36, 64, 65, 67, 206 or 1235.
bool perFileFaultOS(const Error& err);
// perFileFault, except a not-found failure of a file read from a snapshot:
// a snapshot does not change, so a file missing there is no passing fault.
bool skipAllowed(const Error& err, bool snapshot);
// A not-found failure or code 206 for a read path longer than 260 bytes:
// the name is too long to be opened.
bool skipUnaddressableName(std::string_view read_path, const Error& err);

}  // namespace vellbrim::dirbackup
