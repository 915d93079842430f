// Files and devices as image sources and restore targets.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/block_image.h"
#include "core/error.h"

namespace vellbrim::cli {

// A file or block device opened for reading, with its size: a device's from
// the device itself, since its file status gives 0.
class ImageFile : public ImageSource {
 public:
  static Result<std::unique_ptr<ImageFile>> Open(const std::string& path);
  ~ImageFile() override;
  ImageFile(const ImageFile&) = delete;
  ImageFile& operator=(const ImageFile&) = delete;

  ReadAtResult ReadAt(std::span<uint8_t> buf, uint64_t offset) override;
  uint64_t size() const { return size_; }

 private:
  ImageFile(int fd, uint64_t size) : fd_(fd), size_(size) {}
  int fd_;
  uint64_t size_;
};

// Refuses an output path (Windows-form or host) that names a folder, so a
// restore stops before it reads anything; flag names the path ("-file").
[[nodiscard]] Error refuseFolderOutput(const std::string& path, std::string_view flag);
// The same for a path to read an image from, so that a backup stops before
// it opens a session with the server.
[[nodiscard]] Error refuseFolderInput(const std::string& path, std::string_view flag);

// A new output file written under a temporary name in its folder and
// published under its own name only once complete; dropped unpublished, the
// temporary file is removed, so a failed restore leaves no output behind and
// an existing file as it was.
// Crash points: "RestoreOutput/write", "/flush", "/close", "/rename",
// "/flush-folder".
class RestoreOutput : public WriterAt {
 public:
  // Refuses an existing path with the system's error, unless replace is set:
  // then Publish puts the output in place of the existing file.
  static Result<std::unique_ptr<RestoreOutput>> Create(const std::string& path, uint64_t size,
                                                       bool replace = false);
  ~RestoreOutput() override;
  RestoreOutput(const RestoreOutput&) = delete;
  RestoreOutput& operator=(const RestoreOutput&) = delete;

  [[nodiscard]] Error WriteAt(std::span<const uint8_t> data, uint64_t offset) override;
  // Flushes the data and renames the file to its own name, which must still
  // be free unless the output replaces.
  [[nodiscard]] Error Publish();

 private:
  RestoreOutput(int fd, std::string path, std::string temp, bool replace)
      : fd_(fd), path_(std::move(path)), temp_(std::move(temp)), replace_(replace) {}
  int fd_;
  std::string path_;
  std::string temp_;
  bool replace_;
  bool published_ = false;
};

}  // namespace vellbrim::cli
