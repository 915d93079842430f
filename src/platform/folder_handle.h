// A folder held open by a handle: what is made, renamed or removed in it
// lands in that very folder whatever is done to its path meanwhile, and a
// folder below it is entered only when it is a real folder, never through
// a link (on Windows, a junction or any other reparse point). Paths are
// Windows-form (through the volume map) or host paths; errors name them in
// the form the caller gave.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/error.h"

namespace vellbrim::platform {

// Matched by the error of entering a name that is a link.
inline const Error ErrIsLink = Error::Sentinel("is a link");
// Matched by the error of entering a name that is neither folder nor link.
inline const Error ErrNotFolder = Error::Sentinel("is not a folder");

// One entry of a folder, as the entry itself is (a link is not followed).
struct FolderEntry {
  std::string name;
  bool regular = false;
  int64_t size = 0;
  Clock::time_point modified{};
};

class FolderHandle {
 public:
  // The folder at path, links in path followed: the place the caller named.
  static Result<FolderHandle> Open(const std::string& path);
  // The folder at path; the folders missing at its end are made (perm, less
  // the umask), each in the handle of the one above it and entered without
  // following a link. made, when given, tells whether any was made.
  static Result<FolderHandle> OpenMaking(const std::string& path, uint32_t perm, bool* made);

  FolderHandle(FolderHandle&& o) noexcept
      : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}
  FolderHandle& operator=(FolderHandle&& o) noexcept;
  FolderHandle(const FolderHandle&) = delete;
  FolderHandle& operator=(const FolderHandle&) = delete;
  ~FolderHandle();

  // The folder name in this one, made (perm, less the umask) when missing
  // and create is set; made, when given, tells whether this call made it.
  // A link there fails matching ErrIsLink, anything else not a folder
  // ErrNotFolder.
  Result<FolderHandle> Child(std::string_view name, bool create, uint32_t perm,
                             bool* made = nullptr) const;
  // A new file made exclusively as name (perm, less the umask), never
  // through a link; its open descriptor, for writing. A name taken fails
  // matching ErrTargetExists.
  Result<int> CreateFile(std::string_view name, uint32_t perm) const;
  // Renames from to to inside this folder, replacing a file at to.
  [[nodiscard]] Error Rename(std::string_view from, std::string_view to) const;
  // Removes the file name.
  [[nodiscard]] Error Remove(std::string_view name) const;
  // The entry name, as it is; matches ErrNotExist when there is none.
  Result<FolderEntry> Entry(std::string_view name) const;
  // The entries whose names start with prefix.
  Result<std::vector<FolderEntry>> List(std::string_view prefix) const;
  // Makes the creations, renames and removals in this folder durable.
  [[nodiscard]] Error Flush() const;

  // The folder's path as the caller named it.
  const std::string& path() const { return path_; }
  // name below path(), in its form.
  std::string PathOf(std::string_view name) const;

 private:
  FolderHandle(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::string path_;
};

}  // namespace vellbrim::platform
