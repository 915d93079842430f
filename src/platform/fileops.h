// File-system operations the store and the file backup rely on: durable
// flushes, free space, rename without replace, sparse files and file
// identity. Every error names the step and the path and carries the system
// error code (SysError).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"

namespace vellbrim::platform {

// Matched by RenameNoReplace's error when the target name is taken.
inline const Error ErrTargetExists = Error::Sentinel("target exists");

// Flushes an open file's data and metadata to the disk; name is used in the
// error text only.
[[nodiscard]] Error Flush(int fd, std::string_view name);
[[nodiscard]] Error FlushFile(const std::string& path);
// Flushes a directory, making the creations and renames inside it durable.
[[nodiscard]] Error FlushDir(const std::string& path);

// Sets the access and modification times of the file at path (Windows-form
// through the volume map, else a host path) to t; a link is not followed.
[[nodiscard]] Error SetFileTimes(const std::string& path, Clock::time_point t);
// The same on the open file fd; name is used in the error text only.
[[nodiscard]] Error SetOpenFileTimes(int fd, std::string_view name, Clock::time_point t);

// The permission bits the process's umask takes from a new file, read
// without changing it (threads may be creating files meanwhile).
uint32_t FileCreationMask();

struct SpaceInfo {
  uint64_t available = 0;  // free bytes this process may use
  uint64_t free = 0;       // free bytes on the volume
  uint64_t total = 0;
};
Result<SpaceInfo> FreeSpace(const std::string& path);

// Renames from to to, failing with ErrTargetExists when to exists; both
// names are then left as they were.
[[nodiscard]] Error RenameNoReplace(const std::string& from, const std::string& to);

// Makes [offset, offset+length) of the file read as zeros and frees its
// blocks; the file size is unchanged.
[[nodiscard]] Error PunchHole(int fd, int64_t offset, int64_t length);
// The start of the first data at or after offset; empty when only a hole
// follows up to the end of the file.
Result<std::optional<int64_t>> NextData(int fd, int64_t offset);
// The start of the first hole at or after offset (the end of the file counts
// as one); offset itself when it lies at or past the end.
Result<int64_t> NextHole(int fd, int64_t offset);
// Whether files in the directory dir can have holes punched.
Result<bool> SupportsSparse(const std::string& dir);

struct FileID {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileID&) const = default;
};
Result<FileID> FileIdentity(const std::string& path);
Result<FileID> FileIdentity(int fd);
// Whether both paths name the same file (links followed).
Result<bool> SameFile(const std::string& a, const std::string& b);

namespace fileops_internal {
// The rename used where the file system lacks RENAME_NOREPLACE: a hard link
// under the new name, then removal of the old one.
[[nodiscard]] Error RenameByLink(const std::string& from, const std::string& to);
}  // namespace fileops_internal

}  // namespace vellbrim::platform
