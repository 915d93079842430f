// Files and devices as image sources and restore targets.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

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

// A new output file written under a temporary name in its folder and
// published under its own name only once complete; dropped unpublished, the
// temporary file is removed, so a failed restore leaves no output behind.
class RestoreOutput : public WriterAt {
 public:
  // Refuses an existing path with the system's error.
  static Result<std::unique_ptr<RestoreOutput>> Create(const std::string& path, uint64_t size);
  ~RestoreOutput() override;
  RestoreOutput(const RestoreOutput&) = delete;
  RestoreOutput& operator=(const RestoreOutput&) = delete;

  [[nodiscard]] Error WriteAt(std::span<const uint8_t> data, uint64_t offset) override;
  // Flushes the data and renames the file to its own name, which must still
  // be free.
  [[nodiscard]] Error Publish();

 private:
  RestoreOutput(int fd, std::string path, std::string temp)
      : fd_(fd), path_(std::move(path)), temp_(std::move(temp)) {}
  int fd_;
  std::string path_;
  std::string temp_;
  bool published_ = false;
};

}  // namespace vellbrim::cli
