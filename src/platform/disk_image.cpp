/*
 * Opens a disk image of any supported format behind the DiskImage interface. OpenDiskImage looks
 * for the VHDX identifier first, then for a VHD footer at the end or start of the file, and takes
 * what is left as raw. Raw files and fixed VHDs are served here by RawImage, while VHDX and
 * dynamic VHD files go to their own openers. The descriptor opened at the start passes to the
 * image that is returned.
 */
#include "platform/disk_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/syserror.h"
#include "platform/vhd.h"
#include "platform/vhdx.h"

namespace vellbrim::platform {
namespace {

// The array also holds a terminating zero, so comparisons name the length 8 instead of using
// sizeof.
constexpr char kVhdxIdentifier[] = "vhdxfile";

// A raw file: byte n of the disk is byte n of the file.
class RawImage final : public DiskImage {
 public:
  // Takes over fd, which the destructor closes. size may be smaller than the file, as it is for a
  // fixed VHD.
  RawImage(int fd, std::string name, uint64_t size) : fd_(fd), name_(std::move(name)), size_(size) {}
  ~RawImage() override { close(fd_); }

  uint64_t VirtualSize() const override { return size_; }

  Error ReadAt(std::span<uint8_t> buf, uint64_t offset) override {
    // Written as a subtraction because offset + buf.size() could wrap around. With a size of 1000,
    // 100 bytes at 900 fit and 101 do not.
    if (offset > size_ || buf.size() > size_ - offset) {
      return Errorf("read {}: {} bytes at {} past the end", name_, buf.size(), offset);
    }
    while (!buf.empty()) {
      // pread may return fewer bytes than asked, hence the loop. It leaves the shared file
      // position alone, so several threads can read through one descriptor.
      ssize_t r = pread(fd_, buf.data(), buf.size(), static_cast<off_t>(offset));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return ErrnoError(errno, "read", name_);
      // A file cut short under us reads as zeros up to its recorded size.
      if (r == 0) {
        std::memset(buf.data(), 0, buf.size());
        break;
      }
      buf = buf.subspan(static_cast<size_t>(r));
      offset += static_cast<uint64_t>(r);
    }
    return {};
  }

  Error WriteAt(std::span<const uint8_t> data, uint64_t offset) override {
    // Keeps writes within the recorded size, so the file does not grow and a fixed VHD's footer,
    // which follows the data, is not overwritten.
    if (offset > size_ || data.size() > size_ - offset) {
      return Errorf("write {}: {} bytes at {} past the end", name_, data.size(), offset);
    }
    while (!data.empty()) {
      ssize_t r = pwrite(fd_, data.data(), data.size(), static_cast<off_t>(offset));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return ErrnoError(errno, "write", name_);
      data = data.subspan(static_cast<size_t>(r));
      offset += static_cast<uint64_t>(r);
    }
    return {};
  }

  Error Flush() override {
    if (fdatasync(fd_) != 0) return ErrnoError(errno, "flush", name_);
    return {};
  }

 private:
  const int fd_;
  const std::string name_;
  const uint64_t size_;
};

}  // namespace

// Unlike RawImage::ReadAt, the end of the file is an error here. off moves with each read, so the
// message names where the data ran out: 512 bytes wanted at 1000 of a 1200-byte file report offset
// 1200.
Error ReadImageBytes(int fd, uint8_t* p, size_t n, uint64_t off, std::string_view format,
                     std::string_view name) {
  while (n > 0) {
    ssize_t r = pread(fd, p, n, static_cast<off_t>(off));
    if (r < 0) {
      if (errno == EINTR) continue;
      return ErrnoError(errno, "read", name);
    }
    if (r == 0) {
      return Error::WithCause(fmt::format("{} {}: file ends before offset {}", format, name, off), ErrImageCorrupt);
    }
    p += r;
    n -= static_cast<size_t>(r);
    off += static_cast<uint64_t>(r);
  }
  return {};
}

bool IsVhdxIdentifier(std::span<const uint8_t> head) {
  // The length is tested first, since a short file may give fewer than 8 bytes.
  return head.size() >= 8 && std::memcmp(head.data(), kVhdxIdentifier, 8) == 0;
}

Result<std::unique_ptr<DiskImage>> OpenDiskImage(const std::string& host_path, bool writable) {
  int fd = open(host_path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError(errno, "open", host_path));
  // For failures while fd still belongs to this function. Once it is handed to an image or an
  // opener, it must not be closed here.
  auto fail = [&](Error err) -> Result<std::unique_ptr<DiskImage>> {
    close(fd);
    return Fail(std::move(err));
  };
  uint8_t head[vhd::kFooterSize] = {};
  ssize_t n = pread(fd, head, sizeof head, 0);
  if (n < 0) return fail(ErrnoError(errno, "read", host_path));
  // Covers just the bytes read, so a file shorter than a footer gives a shorter span and an empty
  // file an empty one.
  const std::span<const uint8_t> start(head, static_cast<size_t>(n));
  if (IsVhdxIdentifier(start)) return vhdx::Open(fd, host_path, writable);
  struct stat st{};
  if (fstat(fd, &st) != 0) return fail(ErrnoError(errno, "stat", host_path));
  const uint64_t file_size = static_cast<uint64_t>(st.st_size);
  // A VHD's footer ends the file; a dynamic disk keeps a copy at its start,
  // read when the one at the end is damaged.
  uint8_t tail[vhd::kFooterSize] = {};
  // A shorter file has no room for a footer, and the subtraction below would wrap around.
  if (file_size >= sizeof tail) {
    ssize_t t = pread(fd, tail, sizeof tail, static_cast<off_t>(file_size - sizeof tail));
    if (t < 0) return fail(ErrnoError(errno, "read", host_path));
  }
  const bool at_end = vhd::IsFooter(tail), at_start = vhd::IsFooter(start);
  if (!at_end && !at_start) return std::unique_ptr<DiskImage>(new RawImage(fd, host_path, file_size));
  Result<vhd::Layout> layout = vhd::Read(fd, host_path, at_end ? tail : start, file_size);
  // Falls back to the copy at the start only when the footer at the end led to a corrupt result.
  // Other errors, such as an unsupported feature, are returned as they are.
  if (!layout && at_end && at_start && Is(layout.error(), ErrImageCorrupt)) {
    layout = vhd::Read(fd, host_path, start, file_size);
  }
  if (!layout) return fail(layout.error());
  // A fixed disk's data starts at byte 0, so it reads like a raw file cut off at the size in the
  // layout, which leaves the footer out.
  if (!layout->dynamic) return std::unique_ptr<DiskImage>(new RawImage(fd, host_path, layout->size));
  return vhd::OpenDynamic(fd, host_path, std::move(*layout), writable);
}

Result<std::unique_ptr<DiskImage>> CreateVhdx(const std::string& host_path, uint64_t virtual_size) {
  return vhdx::Create(host_path, virtual_size);
}

}  // namespace vellbrim::platform
