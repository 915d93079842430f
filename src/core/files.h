// Whole-file reads and crash-safe whole-file writes (host paths).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/error.h"

namespace vellbrim {

// Wrapped by errors for a file that is not there, so callers can test with Is.
inline const Error ErrNotExist = Error::Sentinel("file does not exist");

// Replaces path with data so that a crash leaves either the old or the new
// content: data goes to "<path>.tmp" (created anew with mode), is flushed,
// renamed over path, and the folder is flushed. On failure the .tmp file is
// removed and the error names the step. The steps pass the crash points
// "WriteFileAtomic/write", "/flush", "/close", "/rename" and "/flush-folder"
// (see core/crash_point.h); the invariant each keeps is written beside the
// definition.
[[nodiscard]] Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

Result<std::string> ReadFile(const std::string& path);

}  // namespace vellbrim
