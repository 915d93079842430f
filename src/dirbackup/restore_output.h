// The one way a restore writes its output: the content goes to a new file
// made exclusively, under a short name of fixed length, in the output's
// folder, is flushed and closed, and only then renamed over the output. The
// new file's name does not grow with the output's, so every name the folder
// can hold can be restored. A failed restore removes its new file and
// leaves an existing output untouched.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "core/error.h"
#include "dirbackup/extent_source.h"

namespace vellbrim::dirbackup {

// Receives restored content in order.
using ContentSink = std::function<Error(std::span<const uint8_t>)>;

// One output on its way: created by open, filled by write, flushed and
// closed by flush, and published by publish. Destroyed unpublished, it
// removes its new file.
class restoredFile {
 public:
  // A new file in the folder of target (a host path) whose permission bits
  // are mode's low nine less mask.
  static Result<restoredFile> open(const std::string& target, uint32_t mode, uint32_t mask);
  restoredFile(restoredFile&& o) noexcept;
  restoredFile& operator=(restoredFile&& o) noexcept;
  restoredFile(const restoredFile&) = delete;
  restoredFile& operator=(const restoredFile&) = delete;
  ~restoredFile();

  [[nodiscard]] Error write(std::span<const uint8_t> b);
  // Flushes and closes the new file; safe to call from any one thread.
  [[nodiscard]] Error flush();
  // Renames the flushed file over the target.
  [[nodiscard]] Error publish();
  // Removes the new file; the error text to add when that fails ("" when
  // it went).
  std::string discard();

  const std::string& target() const { return target_; }
  const std::string& temp() const { return temp_; }

 private:
  restoredFile(int fd, std::string target, std::string temp)
      : fd_(fd), target_(std::move(target)), temp_(std::move(temp)) {}

  int fd_ = -1;
  std::string target_;
  std::string temp_;
};

// err with what discard reported, when it reported anything.
Error withDiscard(Error err, restoredFile& f);

// Creates the output's folder (0750), then runs fill with a sink into the
// new file, whose permission bits are mode's low nine less the umask's;
// fill's error (and its count) comes back as it is. output is a host or
// Windows-form path.
ReadCount writeRestoredFile(const std::string& output, uint32_t mode,
                            const std::function<ReadCount(const ContentSink&)>& fill);

}  // namespace vellbrim::dirbackup
