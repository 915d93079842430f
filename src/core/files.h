// Whole-file reads and crash-safe whole-file writes (host paths).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/syserror.h"

namespace vellbrim {

// Replaces path with data so that a crash leaves either the old or the new
// content: data goes to "<path>.tmp" (created anew with mode), is flushed,
// renamed over path, and the folder is flushed. On failure the .tmp file is
// removed and the error names the step.
[[nodiscard]] Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

Result<std::string> ReadFile(const std::string& path);

}  // namespace vellbrim
