// The raw volume device of a mounted local volume, read at aligned offsets,
// and the step from a folder path to its volume's device.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "core/block_image.h"
#include "core/error.h"

namespace vellbrim::ntfs {

inline constexpr uint32_t ioctlDiskGetDriveGeometry = 0x70000;

// The drive-geometry answer; only BytesPerSector is used.
struct diskGeometry {
  int64_t Cylinders = 0;
  uint32_t MediaType = 0;
  uint32_t TracksPerCylinder = 0;
  uint32_t SectorsPerTrack = 0;
  uint32_t BytesPerSector = 0;
};

// The operations under the device reader, replaceable by tests: open (a
// file descriptor), the drive-geometry control, and one positioned read
// (bytes read, or -1 with errno set).
struct DeviceOps {
  std::function<Result<int>(std::string_view path)> open;
  std::function<Result<diskGeometry>(int fd)> geometry;
  std::function<ssize_t(int fd, std::span<uint8_t> buf, int64_t off)> read;
};
DeviceOps& deviceOps();

// Reads whole alignment units at absolute offsets: aligned parts of a
// request go straight into the caller's buffer, unaligned ends through a
// scratch unit.
class deviceReader : public ImageSource {
 public:
  deviceReader(int fd, int64_t align) : h_(fd), align_(align) {}
  ~deviceReader() override;
  deviceReader(const deviceReader&) = delete;
  deviceReader& operator=(const deviceReader&) = delete;

  ReadAtResult ReadAt(std::span<uint8_t> p, uint64_t off) override;
  Error Close();
  int64_t align() const { return align_; }

 private:
  struct fillResult {
    int64_t n = 0;
    Error err;  // set only when nothing at all was read
  };
  fillResult fill(uint8_t* dst, int64_t at, int64_t n);

  int h_ = -1;
  int64_t align_ = 512;
};

// Opens a volume device for reading. Access denied gives ErrAccessDenied.
Result<std::unique_ptr<deviceReader>> OpenDevice(std::string_view path);

struct DevicePath {
  std::string device;    // "\\.\E:"
  std::string relative;  // "Shared Files/x", "" for the drive's root
};

// The device of the drive holding dir and dir's path below the drive. A
// relative dir is taken against the working folder in Windows form.
Result<DevicePath> DeviceForPath(std::string_view dir);

}  // namespace vellbrim::ntfs
