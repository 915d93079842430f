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
// removed and the error names the step. The steps pass the crash points
// "WriteFileAtomic/write", "/flush", "/close", "/rename" and "/flush-folder"
// (see core/crash_point.h); the invariant each keeps is written beside the
// definition.
[[nodiscard]] Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

struct AtomicWriteOptions {
  mode_t mode = 0600;
  // Off only for data a crash may lose (a test server's store): neither the
  // file nor its folder is flushed, and the content is whole or absent only
  // as long as the system runs.
  bool flush = true;
  // The temporary name; empty for "<path>.tmp". Writers that may publish the
  // same path at once each pass a name of their own.
  std::string temp{};
};
[[nodiscard]] Error WriteFileAtomic(const std::string& path, std::string_view data,
                                    const AtomicWriteOptions& opts);

// Writes all of data to fd, through short writes and interruptions. The
// error names the step and, when given, the path ("write <path>: ...").
[[nodiscard]] Error WriteAll(int fd, std::string_view data, std::string_view path = {});

Result<std::string> ReadFile(const std::string& path);

// Creates path and every missing parent with mode; an existing folder is
// fine. The error names the folder that could not be made.
[[nodiscard]] Error MakeDirs(const std::string& path, mode_t mode);

}  // namespace vellbrim
