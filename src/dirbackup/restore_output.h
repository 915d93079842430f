// The one way a restore writes its output: the content goes to a new file
// made exclusively in the output's folder, through a handle of that folder
// opened without following links, under a short name of fixed length that
// names this process as its owner (restore_temps.h); it is flushed, then
// renamed over the output inside the same folder, and whatever is set on
// it afterwards (times, owner, permissions) is set through the file's own
// descriptor, never by its name. The new file's name does not grow with
// the output's, so every name the folder can hold can be restored. A failed
// restore removes its new file and leaves an existing output untouched.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "core/clock.h"
#include "core/error.h"
#include "dirbackup/extent_source.h"
#include "platform/folder_handle.h"

namespace vellbrim::dirbackup {

// Receives restored content in order.
using ContentSink = std::function<Error(std::span<const uint8_t>)>;

using sharedFolder = std::shared_ptr<const platform::FolderHandle>;

// The folder name in folder, entered or made (0750) without following a
// link; a link there is refused with "%s is a link, not a folder: refusing
// to restore through it". made tells whether it was made.
Result<sharedFolder> restoreChild(const platform::FolderHandle& folder, std::string_view name,
                                  bool* made);
// The folder at path, its missing folders made (0750) the same way: the
// existing part of path is the place the caller named, links and all.
Result<sharedFolder> restoreFolder(const std::string& path, bool* made);

// One output on its way: created by open, filled by write, flushed by
// flush, published by publish, then given what the restore sets on it and
// closed. Destroyed unpublished, it removes its new file.
class restoredFile {
 public:
  // A new file in folder, to be published there as name, whose permission
  // bits are mode's low nine less mask.
  static Result<restoredFile> open(sharedFolder folder, std::string name, uint32_t mode,
                                   uint32_t mask);
  restoredFile(restoredFile&& o) noexcept;
  restoredFile& operator=(restoredFile&& o) noexcept;
  restoredFile(const restoredFile&) = delete;
  restoredFile& operator=(const restoredFile&) = delete;
  ~restoredFile();

  [[nodiscard]] Error write(std::span<const uint8_t> b);
  // Flushes the new file to the disk; safe to call from any one thread.
  [[nodiscard]] Error flush();
  // Renames the flushed file over the output.
  [[nodiscard]] Error publish();
  // Sets the published file's access and modification times.
  [[nodiscard]] Error setTimes(Clock::time_point t);
  // Closes the file.
  [[nodiscard]] Error close();
  // Removes the new file; the error text to add when that fails ("" when
  // it went).
  std::string discard();

  // The open file, for what is set on it once it is published.
  int fd() const { return fd_; }
  const sharedFolder& folder() const { return folder_; }
  // The output's path in the restore's form.
  std::string target() const { return folder_->PathOf(name_); }

 private:
  restoredFile(int fd, sharedFolder folder, std::string name, std::string temp)
      : fd_(fd), folder_(std::move(folder)), name_(std::move(name)), temp_(std::move(temp)) {}

  int fd_ = -1;
  sharedFolder folder_;
  std::string name_;
  std::string temp_;  // empty once published or removed
};

// err with what discard reported, when it reported anything.
Error withDiscard(Error err, restoredFile& f);

// Run on a published output before it is closed.
using PublishedFunc = std::function<Error(restoredFile&)>;

// Creates the output's folder (0750) as restoreFolder does, removes the
// temporaries that stopped restores left in it, then runs fill with a sink
// into the new file, whose permission bits are mode's low nine less the
// umask's, and, once it is published, published when given. fill's error
// (and its count) comes back as it is. output is a host or Windows-form
// path.
ReadCount writeRestoredFile(const std::string& output, uint32_t mode,
                            const std::function<ReadCount(const ContentSink&)>& fill,
                            const PublishedFunc& published = {});

}  // namespace vellbrim::dirbackup
