// The file operations through which a job folder is reached. A Dest is a
// record of replaceable operations; an absent Dest (a null pointer) or an
// unset field stands for this host's own operation, so every function here
// takes a possibly null `const Dest*`. For a share destination, In runs
// each path operation inside the share's session; operations on an opened
// PackFile are not hooked.
//
// The local operations take Windows-form paths through the volume map; any
// other path is a host path.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "platform/entry_kind.h"

namespace vellbrim::dirbackup {

// The cause of a rename refused because its target exists.
inline const Error ErrFileExists = Error::Sentinel("file already exists");

using FileType = platform::EntryKind;

struct FileInfo {
  std::string Name;  // the last element of the path
  int64_t Size = 0;
  Clock::time_point ModTime;
  uint32_t Perm = 0;  // permission bits
  FileType Type = FileType::kRegular;

  bool IsDir() const { return Type == FileType::kDir; }
  bool IsRegular() const { return Type == FileType::kRegular; }
};

// Open flags for OpenFile.
inline constexpr int kOpenReadOnly = 0;
inline constexpr int kOpenReadWrite = 1 << 0;
inline constexpr int kOpenCreate = 1 << 1;
inline constexpr int kOpenExclusive = 1 << 2;
inline constexpr int kOpenTruncate = 1 << 3;

inline constexpr uint32_t kPackFilePerm = 0640;
inline constexpr uint32_t kDirPerm = 0750;

// A count of bytes moved together with the error that stopped the transfer.
struct IOResult {
  size_t n = 0;
  Error err;
};

// An opened pack segment, tail or other destination file.
class PackFile {
 public:
  virtual ~PackFile() = default;
  virtual Error Close() = 0;
  virtual std::string Name() const = 0;
  // Fills buf from off; a short count comes with ErrEndOfData at the end of
  // the file, or with the error that stopped the read.
  virtual IOResult ReadAt(std::span<uint8_t> buf, int64_t off) = 0;
  // whence is SEEK_SET, SEEK_CUR or SEEK_END.
  virtual Result<int64_t> Seek(int64_t offset, int whence) = 0;
  virtual Result<FileInfo> Stat() = 0;
  virtual Error Sync() = 0;
  virtual Error Truncate(int64_t size) = 0;
  virtual IOResult Write(std::span<const uint8_t> buf) = 0;
  virtual IOResult WriteAt(std::span<const uint8_t> buf, int64_t off) = 0;
};

// The bytes the caller may still write where a path lives, and what was
// measured (for a local volume its root, "C:\").
struct FreeBytes {
  uint64_t free = 0;
  std::string where;
};

using DestOp = std::function<Error()>;

struct Dest {
  std::function<Error(const DestOp& fn)> In;
  std::function<Result<std::unique_ptr<PackFile>>(const std::string& name, int flag,
                                                  uint32_t perm)>
      OpenFile;
  std::function<Result<FileInfo>(const std::string& name)> Stat;
  std::function<Result<FileInfo>(const std::string& name)> Lstat;
  std::function<Error(const std::string& path, uint32_t perm)> MkdirAll;
  std::function<Error(const std::string& path, uint32_t perm)> Mkdir;
  std::function<Error(const std::string& name)> RemoveDir;
  std::function<Error(const std::string& oldpath, const std::string& newpath)> Rename;
  std::function<Error(const std::string& oldpath, const std::string& newpath)> RenameNoReplace;
  std::function<Error(const std::string& name)> Remove;
  // Entries sorted by name.
  std::function<Result<std::vector<FileInfo>>(const std::string& name)> ReadDir;
  std::function<Result<FreeBytes>(const std::string& path)> FreeSpace;
};

// Runs fn through d's In, or directly.
Error within(const Dest* d, const DestOp& fn);
// Never a file together with an error.
Result<std::unique_ptr<PackFile>> openFile(const Dest* d, const std::string& name, int flag,
                                           uint32_t perm);
Result<FileInfo> stat(const Dest* d, const std::string& name);
Result<FileInfo> StatPath(const Dest* d, const std::string& name);
Result<FileInfo> lstatPath(const Dest* d, const std::string& name);
Result<std::vector<FileInfo>> readDir(const Dest* d, const std::string& name);
Error mkdirAll(const Dest* d, const std::string& path, uint32_t perm);
Error mkdir(const Dest* d, const std::string& path, uint32_t perm);
Error renameNoReplace(const Dest* d, const std::string& oldpath, const std::string& newpath);
Error removeDir(const Dest* d, const std::string& name);
Error rename(const Dest* d, const std::string& oldpath, const std::string& newpath);
Error remove(const Dest* d, const std::string& name);
// Opens name read-write, truncates it to size and closes it.
Error truncatePath(const Dest* d, const std::string& name, int64_t size);
// d's FreeSpace through In; else the package hook freeSpace, through In
// when d has one.
Result<FreeBytes> freeBytes(const Dest* d, const std::string& path);
// The same with fallback in place of freeSpace.
Result<FreeBytes> freeBytesWith(const Dest* d, const std::string& path,
                                const std::function<Result<FreeBytes>(const std::string&)>& fallback);
// Flushes a folder on this host, so that a rename or a create in it
// survives a power cut. A destination that renames by its own operation
// keeps that promise itself, so nothing is done for it.
Error flushFolder(const Dest* d, const std::string& dir);

// Package hooks, set to the real operations; tests swap them.
using FreeSpaceFunc = std::function<Result<FreeBytes>(const std::string& path)>;
extern FreeSpaceFunc freeSpace;
extern FreeSpaceFunc splitFreeSpace;
extern FreeSpaceFunc repackFreeSpace;
extern std::function<Error(const Dest* d, const std::string& oldpath, const std::string& newpath)>
    repackRename;
extern std::function<Error(PackFile& f)> packSync;

// Renames on this host without ever replacing the target, and makes the
// move durable before it returns. A taken target gives the cause
// ErrFileExists. The error reads "rename <old> <new>: <cause>".
Error renameNoReplace(const std::string& oldpath, const std::string& newpath);
// The bytes available to the caller on the volume holding path, and that
// volume's root.
Result<FreeBytes> PackVolume(const std::string& path);
// The nearest existing folder at or above path on this host.
Result<std::string> existingAncestor(const std::string& path);

// The error of a rename that names both paths.
struct LinkError {
  std::string Op;
  std::string Old;
  std::string New;
  Error Err;
  std::string Text() const;
  bool Is(const Error& target) const;
};

}  // namespace vellbrim::dirbackup
