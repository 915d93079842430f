// The storage target of a local store: names under one root (Target) and
// one open file (File), the two errors every target reports "not there" and
// "cannot do sparse files" with, and the description of a volume or share.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/winfs.h"

namespace vellbrim::local {

// A file, folder, drive or share is not there.
inline const Error ErrTargetAbsent = Error::Sentinel("local: target absent");
// The target cannot make a file sparse or punch holes in it.
inline const Error ErrUnsupported = Error::Sentinel("local: operation not supported by this target");

using platform::IoResult;

struct VolumeInfo {
  std::string Root;        // "\\?\Volume{GUID}\", or the share root
  std::string MountPoint;  // "E:\", empty for a GUID path, the share root for a share
  std::string Label;
  std::string FileSystem;
  std::string DriveType;  // "removable", "fixed", "remote" or "unknown"
  uint64_t TotalBytes = 0;
  uint64_t FreeBytes = 0;
  bool Supported = false;  // NTFS or ReFS; always true for a share
  bool operator==(const VolumeInfo&) const = default;
};

// A share account. The password is clear text in memory only.
struct Credential {
  std::string Username;
  std::string Password;
};

// One open file. Used by one task at a time.
class File {
 public:
  virtual ~File() = default;
  [[nodiscard]] virtual Error Close() = 0;
  // At the end of the file: the bytes read and ErrEndOfData.
  virtual IoResult ReadAt(std::span<uint8_t> buf, int64_t offset) = 0;
  // Failures match ErrUnsupported.
  [[nodiscard]] virtual Error SetSparse() = 0;
  virtual Result<int64_t> Size() = 0;
  [[nodiscard]] virtual Error Sync() = 0;
  [[nodiscard]] virtual Error Truncate(int64_t length) = 0;
  virtual IoResult WriteAt(std::span<const uint8_t> data, int64_t offset) = 0;
  // Makes [offset, offset+length) read as zeros without occupying space;
  // failures match ErrUnsupported.
  [[nodiscard]] virtual Error ZeroRange(int64_t offset, int64_t length) = 0;
};

// Names relative to the target root; "/" and "\" both separate components
// and leading separators are ignored. May be used by several tasks at once.
class Target {
 public:
  virtual ~Target() = default;
  // Makes the folders above name when missing and opens the file, creating
  // it when absent; an existing file keeps its bytes.
  virtual Result<std::unique_ptr<File>> Create(std::string_view name) = 0;
  virtual bool Exists(std::string_view name) = 0;
  // The entry names of a folder, sorted.
  virtual Result<std::vector<std::string>> List(std::string_view name) = 0;
  [[nodiscard]] virtual Error MkdirAll(std::string_view name) = 0;
  virtual Result<std::unique_ptr<File>> Open(std::string_view name) = 0;
  // A file or an empty folder.
  [[nodiscard]] virtual Error Remove(std::string_view name) = 0;
  // Replaces a file under the new name; durable when it returns.
  [[nodiscard]] virtual Error Rename(std::string_view old_name, std::string_view new_name) = 0;
};

// The error mapping of every target failure: a missing file, folder or
// drive (Windows codes 2, 3 and 15, and the file layer's not-found error)
// becomes "local: target absent: <err>", matching ErrTargetAbsent and err
// alike. Every other error, a denied access or an unreachable server
// included, is returned unchanged so that callers never take it for "not
// there".
Error volumeErr(const Error& err);

// "<sentinel's text>: <what>: <cause's text>", matching both.
Error sentinelError(const Error& sentinel, std::string_view what, const Error& cause);

}  // namespace vellbrim::local
