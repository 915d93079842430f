/*
 * Reads a volume device at any byte offset while asking the system only for whole aligned units,
 * and works out which device a folder lies on. OpenDevice opens the path, settles the alignment
 * and hands the descriptor to a deviceReader, whose ReadAt splits a request into a head, an
 * aligned middle and a tail. System access goes through the table from deviceOps, which tests
 * replace. DeviceForPath works on path text and opens nothing; its device string has the form
 * OpenDevice takes.
 */
#include "ntfs/device.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include "core/syserror.h"
#include "ntfs/errors.h"
#include "platform/raw_volume.h"
#include "platform/unicode.h"
#include "platform/volumes.h"
#include "platform/winerror.h"
#include "platform/winpath.h"

namespace vellbrim::ntfs {

// One table for the whole process, returned by reference so that a change lasts. fill looks it up
// for each read, so a replaced read also affects readers that are already open.
DeviceOps& deviceOps() {
  static DeviceOps ops{
      .open = [](std::string_view path) { return platform::OpenRawVolume(path); },
      .geometry = [](int fd) -> Result<diskGeometry> {
        Result<uint32_t> size = platform::SectorSizeOf(fd);
        if (!size) return Fail(size.error());
        return diskGeometry{.BytesPerSector = *size};
      },
      .read = [](int fd, std::span<uint8_t> buf, int64_t off) -> ssize_t {
        return ::pread(fd, buf.data(), buf.size(), off);
      },
  };
  return ops;
}

Result<std::unique_ptr<deviceReader>> OpenDevice(std::string_view path) {
  DeviceOps& ops = deviceOps();
  Result<int> fd = ops.open(path);
  if (!fd) {
    // A denial gets its own error value so that callers can tell it from a missing device. It is
    // matched by Windows error code; an EACCES from open counts as one too.
    auto code = platform::WinErrorOf(fd.error());
    if (code && code->Code == platform::kErrorAccessDenied) {
      return Fail(wrapf(ErrAccessDenied, "{}: {}", path, fd.error().Message()));
    }
    return Fail(fd.error().Wrapf("open {}", path));
  }
  // Without a usable geometry the reader falls back to 512 bytes. The range check also keeps out
  // zero, by which ReadAt would divide.
  int64_t align = 512;
  if (Result<diskGeometry> g = ops.geometry(*fd); g && g->BytesPerSector >= 512 && g->BytesPerSector <= 65536) {
    align = g->BytesPerSector;
  }
  return std::make_unique<deviceReader>(*fd, align);
}

deviceReader::~deviceReader() { (void)Close(); }

Error deviceReader::Close() {
  if (h_ < 0) return {};
  int fd = h_;
  // Cleared before the close, so that a second Close or the destructor does nothing. Even a failed
  // close is not repeated, as the number may by then belong to another open file.
  h_ = -1;
  if (::close(fd) != 0) return ErrnoError(errno, "close volume device");
  return {};
}

// Repeats short and interrupted reads until n bytes are in or the device ends. A failure after
// some bytes gives the count so far without an error.
deviceReader::fillResult deviceReader::fill(uint8_t* dst, int64_t at, int64_t n) {
  int64_t got = 0;
  while (got < n) {
    ssize_t r = deviceOps().read(h_, std::span<uint8_t>(dst + got, static_cast<size_t>(n - got)), at + got);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (got == 0) return {0, ErrnoError(errno, "read volume device")};
      break;
    }
    if (r == 0) break;
    got += r;
  }
  return {got, {}};
}

ReadAtResult deviceReader::ReadAt(std::span<uint8_t> p, uint64_t off) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // An offset above the int64_t range is shown as the negative number it would become: the largest
  // uint64_t prints as -1.
  if (off > kMax) return {0, Errorf("ntfs: negative device offset {}", static_cast<int64_t>(off))};
  if (p.empty()) return {0, {}};
  // Compares by subtraction because off plus the size could wrap around; the check above keeps the
  // subtraction from going below zero.
  if (p.size() > kMax - off) return {0, ErrUnexpectedEndOfData};
  const int64_t a = align_;
  const int64_t begin = static_cast<int64_t>(off);
  const int64_t end = begin + static_cast<int64_t>(p.size());
  int64_t copied = 0;  // bytes of p filled, in order
  int64_t readAny = 0;
  bool stopped = false;
  // One unaligned unit through scratch: copies [from, to) of the unit at u.
  std::vector<uint8_t> scratch;
  auto viaScratch = [&](int64_t u, int64_t from, int64_t to) -> Error {
    scratch.resize(static_cast<size_t>(a));
    fillResult f = fill(scratch.data(), u, a);
    if (f.err) return readAny == 0 ? f.err : Error();
    readAny += f.n;
    // The part of [from, to) that the device really had. With 3000 bytes and 512-byte units, a
    // read of 200 at 2900 loads the unit at 2560, gets 440 bytes and copies 3000 - 2900 = 100.
    int64_t have = std::min(to, u + f.n) - from;
    if (have > 0) {
      std::memcpy(p.data() + copied, scratch.data() + (from - u), static_cast<size_t>(have));
      copied += have;
    }
    if (have < to - from) stopped = true;
    return {};
  };
  int64_t pos = begin;
  // Head: an unaligned start, or a request shorter than a unit. With 512-byte units, 1100 bytes at
  // 500 become 12 through scratch, 1024 straight into p from 512, and 64 through scratch from
  // 1536.
  if (begin % a != 0 || end - begin < a) {
    int64_t u = begin / a * a;
    if (Error err = viaScratch(u, begin, std::min(end, u + a))) return {0, err};
    pos = std::min(end, u + a);
  }
  int64_t midEnd = end / a * a;
  if (!stopped && pos < midEnd) {
    fillResult f = fill(p.data() + copied, pos, midEnd - pos);
    if (f.err && readAny == 0) return {0, f.err};
    readAny += f.n;
    copied += f.n;
    pos += f.n;
    // A short middle rules out the tail, whose bytes would otherwise land in p right after a gap.
    if (pos < midEnd) stopped = true;
  }
  if (!stopped && pos < end) {
    if (Error err = viaScratch(pos, pos, end)) return {0, err};
  }
  if (copied == static_cast<int64_t>(p.size())) return {p.size(), {}};
  return {static_cast<size_t>(copied), ErrEndOfData};
}

Result<DevicePath> DeviceForPath(std::string_view dir) {
  auto notDevice = [&] { return Fail(wrapf(errNotDevicePath, "{}", dir)); };
  std::string abs(dir);
  platform::PathRoot root = platform::SplitRoot(abs);
  // A drive letter alone is not enough: "E:x" has a root but no separator after it, so it is
  // relative.
  bool absolute = root.kind != platform::RootKind::kNone &&
                  (root.rest.empty() || root.rest.front() == '\\' || root.rest.front() == '/');
  if (!absolute) {
    // Relative to the working folder, which the volume map names in Windows
    // form.
    char buf[4096];
    if (::getcwd(buf, sizeof buf) == nullptr) return Fail(ErrnoError(errno, "getcwd"));
    Result<std::string> cwd = platform::WindowsPathOf(buf);
    if (!cwd) return notDevice();
    if (root.kind == platform::RootKind::kDrive) {
      // "E:x": relative to the drive's folder when the working folder is on
      // that drive, else to its root.
      platform::PathRoot cwdRoot = platform::SplitRoot(*cwd);
      bool same = cwdRoot.kind == platform::RootKind::kDrive && platform::EqualFold(cwdRoot.root, root.root);
      // With the working folder E:\Shared, "E:x" becomes E:\Shared\x and "F:x" becomes F:\x.
      abs = same ? platform::Join({*cwd, root.rest}) : platform::Join({std::string(root.root) + "\\", root.rest});
    } else if (!abs.empty() && (abs.front() == '\\' || abs.front() == '/')) {
      abs = platform::Join({std::string(platform::SplitRoot(*cwd).root) + "\\", abs});
    } else {
      abs = platform::Join({*cwd, abs});
    }
  }
  abs = platform::Clean(abs);
  root = platform::SplitRoot(abs);
  // Checked after the path is complete, so a working folder on a share is refused just like a
  // share given directly.
  if (root.kind != platform::RootKind::kDrive || root.root.size() != 2) return notDevice();
  std::string_view rest = root.rest;
  while (!rest.empty() && (rest.front() == '\\' || rest.front() == '/')) rest.remove_prefix(1);
  while (!rest.empty() && (rest.back() == '\\' || rest.back() == '/')) rest.remove_suffix(1);
  DevicePath out{"\\\\.\\" + std::string(root.root), std::string(rest)};
  std::replace(out.relative.begin(), out.relative.end(), '\\', '/');
  return out;
}

}  // namespace vellbrim::ntfs
