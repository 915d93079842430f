// The file calls a storage target makes, on Windows-form paths: open or
// create without truncation, folders, removal, a rename that replaces and
// reaches the disk, listing, and the handle operations including sparse
// files and zeroed ranges. Paths become host paths through the volume map;
// every failure carries the WinError code the system would give, and names
// the step and the Windows path, never the host path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vellbrim::platform {

struct [[nodiscard]] IoResult {
  size_t n = 0;
  Error err;
};

// Marks an open file sparse (FSCTL_SET_SPARSE). Linux has no such flag, so
// the real call succeeds; tests replace it to count or fail the calls.
extern std::function<Error(int fd)> set_sparse_call;
// Zeroes [offset, beyond_final_zero) and frees its clusters
// (FSCTL_SET_ZERO_DATA): a punched hole that keeps the size.
extern std::function<Error(int fd, int64_t offset, int64_t beyond_final_zero)> zero_data_call;

// An open file; closed on destruction when Close was not called.
class WinFile {
 public:
  WinFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  WinFile(WinFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), name_(std::move(o.name_)) {}
  WinFile& operator=(WinFile&&) = delete;
  WinFile(const WinFile&) = delete;
  ~WinFile();

  const std::string& name() const { return name_; }

  // A short count comes with ErrEndOfData when the file ended first.
  IoResult ReadAt(std::span<uint8_t> buf, int64_t offset);
  IoResult WriteAt(std::span<const uint8_t> data, int64_t offset);
  Result<int64_t> Size();
  [[nodiscard]] Error Truncate(int64_t length);
  [[nodiscard]] Error Flush();
  [[nodiscard]] Error SetSparse();
  [[nodiscard]] Error ZeroData(int64_t offset, int64_t beyond_final_zero);
  [[nodiscard]] Error Close();

 private:
  int fd_;
  std::string name_;
};

// Opens an existing file for reading and writing; with create, a missing
// one is made (and its folder flushed). Never truncates.
Result<WinFile> OpenWinFile(std::string_view path, bool create);
// Makes one folder; an existing name gives code 183.
[[nodiscard]] Error CreateFolder(std::string_view path);
struct FileAttributes {
  bool folder = false;
};
Result<FileAttributes> GetAttributes(std::string_view path);
// Deletes a file or an empty folder.
[[nodiscard]] Error DeletePath(std::string_view path);
// Renames, replacing a file under the new name, and flushes the folders
// involved before returning.
[[nodiscard]] Error MoveReplace(std::string_view from, std::string_view to);
// The names in a folder, sorted by bytes.
Result<std::vector<std::string>> ListFolder(std::string_view path);
// At most limit of the names in a folder, the first the system hands out,
// sorted by bytes: a peek that reads no more of a large folder.
Result<std::vector<std::string>> ListFolder(std::string_view path, size_t limit);

}  // namespace vellbrim::platform
