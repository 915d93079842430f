/*
 * Drives virtual disk files through the platform::VirtDisk interface and turns its result codes
 * into errors. Opening or creating a file gives a Disk that owns the file's handle. Attach adds a
 * second handle, to the device, and ReadAt and WriteAt move data through that one, so they refuse
 * to run before it. Close gives back the device, the attachment and the file handle in that order.
 * CreateAttached joins these steps and removes the file when they fail. Information and changed
 * ranges need just the first handle, and their replies are read from raw buffers by byte offset.
 */
#include "vdisk/disk.h"

#include <algorithm>
#include <limits>

#include "core/little_endian.h"
#include "core/encoding.h"
#include "core/gotext.h"
#include "core/syserror.h"
#include "platform/winerror.h"
#include "vdisk/layout.h"

namespace vellbrim::vdisk {
namespace {

// The largest single device transfer: the API counts bytes in 32 bits.
constexpr size_t kMaxTransfer = size_t{1} << 30;

// A zero character would cut the string short at the API, so it is refused.
Result<std::u16string> utf16(std::string_view s) {
  if (s.find('\0') != std::string_view::npos) {
    return Fail(Errorf("convert {} to UTF-16: invalid argument", Quote(s)));
  }
  return Utf8ToUtf16(s);
}

Error closeErr(uint32_t code, std::string_view what) { return callErr(what, code); }

Result<std::unique_ptr<Disk>> openDisk(std::string_view path, bool info_only, bool read_only,
                                       std::string_view op) {
  Result<std::u16string> p = utf16(path);
  if (!p) return Fail(p.error());
  platform::VirtDisk& api = platform::CurrentVirtDisk();
  // An unknown type leaves it to Windows to find out the format, so VHD and VHDX take the same
  // path.
  auto type = virtualStorageType(storageTypeUnknown, Guid{});
  auto params = openParamsV2(info_only, read_only);
  platform::Handle h = 0;
  // Version 2 parameters require the access mask to be none; the wish for read-only or
  // information-only access travels in params.
  uint32_t code = api.OpenVirtualDisk(type, *p, accessNone, openFlagNone, params, &h);
  if (Error err = callErr(fmt::format("{} {}", op, path), code)) return Fail(err);
  // A disk opened for information counts as read-only too, although OpenInfoOnly passes read_only
  // as false.
  return std::make_unique<Disk>(std::string(path), api, h, read_only || info_only);
}

}  // namespace

Error callErr(std::string_view operation, uint32_t code) {
  if (code == 0) return {};
  return Error::Of(platform::WinError{code}).Wrap(operation);
}

// Takes over the handle h, which Close gives back, and keeps a reference to api, which must
// therefore outlive the Disk.
Disk::Disk(std::string path, platform::VirtDisk& api, platform::Handle h, bool read_only)
    : Path(std::move(path)), api_(api), h_(h), readOnly_(read_only) {}

Disk::~Disk() { (void)Close(); }

Result<std::unique_ptr<Disk>> Open(std::string_view path, bool read_only) {
  return openDisk(path, false, read_only, "OpenVirtualDisk");
}

Result<std::unique_ptr<Disk>> OpenInfoOnly(std::string_view path) {
  return openDisk(path, true, false, "OpenVirtualDisk(info)");
}

Result<std::unique_ptr<Disk>> Create(std::string_view path, uint64_t size) {
  // Checked before the API is touched, so a refused size leaves no file behind.
  if (size % sectorSize != 0) {
    return Fail(Errorf("size {} is not a multiple of {}", size, sectorSize));
  }
  Result<std::u16string> p = utf16(path);
  if (!p) return Fail(p.error());
  platform::VirtDisk& api = platform::CurrentVirtDisk();
  auto type = virtualStorageType(storageTypeVHDX, vendorMicrosoft);
  auto params = createParamsV2(size);
  platform::Handle h = 0;
  // Flags 0: a dynamically growing disk.
  uint32_t code = api.CreateVirtualDisk(type, *p, accessNone, {}, 0, 0, params, {}, &h);
  if (Error err = callErr(fmt::format("CreateVirtualDisk {}", path), code)) return Fail(err);
  return std::make_unique<Disk>(std::string(path), api, h, false);
}

Result<AttachedDisk> CreateAttached(std::string_view path, uint64_t size) {
  Result<std::unique_ptr<Disk>> created = Create(path, size);
  if (!created) return Fail(created.error());
  // Shared because the caller and the finish function both hold the disk, and std::function needs
  // a callable that can be copied, which a captured unique_ptr would prevent.
  std::shared_ptr<Disk> disk = std::move(*created);
  // The path is copied since finish may run long after the caller's string_view has ended.
  auto remove = [p = std::string(path)] { return Delete(p); };
  // Attach can fail after the disk was attached, so Close runs before the deletion to detach it
  // and free the file. The attach error comes first in the result, and a failed deletion is joined
  // to it.
  if (Error err = disk->Attach()) {
    (void)disk->Close();
    if (Error rm = remove()) return Fail(Join({err, rm.Wrap("remove the unattached file")}));
    return Fail(err);
  }
  AttachedDisk out;
  out.disk = disk;
  // Closing comes first in both cases because the file can't be deleted while it is in use. A
  // failed close does not stop the deletion; both errors are returned together.
  out.finish = [disk, remove](bool ok) -> Error {
    Error closed = disk->Close();
    if (ok) return closed;
    return Join({closed, remove()});
  };
  return out;
}

Error Delete(std::string_view path) {
  Result<std::u16string> p = utf16(path);
  if (!p) return p.error();
  Error err =
      callErr(fmt::format("DeleteFile {}", path), platform::CurrentVirtDisk().DeleteFile(*p));
  return Is(err, ErrNotExist) ? Error{} : err;
}

Error Move(std::string_view from, std::string_view to) {
  Result<std::u16string> f = utf16(from);
  if (!f) return f.error();
  Result<std::u16string> t = utf16(to);
  if (!t) return t.error();
  return callErr(fmt::format("MoveFileEx {} to {}", from, to),
                 platform::CurrentVirtDisk().MoveFile(*f, *t));
}

Result<uint64_t> Disk::VirtualSize() {
  std::array<uint8_t, kSizeInfoBytes> info{};
  // The first 4 bytes say what is asked for, and the reply overwrites the same buffer. Its data
  // starts at offset 8, since the union holds 8-byte values.
  le::Store32(info.data(), infoSize);
  uint32_t size = kSizeInfoBytes;
  uint32_t code = api_.GetVirtualDiskInformation(h_, &size, info, nullptr);
  if (Error err = callErr("GetVirtualDiskInformation(size)", code)) return Fail(err);
  return le::U64(info.data() + 8);
}

Result<ChangeTrackingState> Disk::ChangeTracking() {
  std::vector<uint8_t> info(kChangeTrackingInfoBytes);
  le::Store32(info.data(), infoChangeTrackingState);
  uint32_t size = kChangeTrackingInfoBytes;
  uint32_t code = api_.GetVirtualDiskInformation(h_, &size, info, nullptr);
  if (Error err = callErr("GetVirtualDiskInformation(change tracking)", code)) return Fail(err);
  ChangeTrackingState st;
  st.enabled = le::U32(info.data() + 8) != 0;
  // The id runs to its terminating zero, or to the end of the buffer.
  std::u16string id;
  // The flag is at offset 8 and the id starts at 16. Testing at + 2 keeps the last two-byte read
  // inside the buffer when no terminator comes.
  for (size_t at = 16; at + 2 <= info.size(); at += 2) {
    char16_t c = le::U16(info.data() + at);
    if (c == 0) break;
    id.push_back(c);
  }
  st.mostRecentID = Utf16ToUtf8(id);
  return st;
}

Result<std::vector<Range>> Disk::QueryChanges(std::string_view rct_id, uint64_t offset,
                                              uint64_t length) {
  Result<std::u16string> id = utf16(rct_id);
  if (!id) return Fail(id.error());
  std::vector<Range> out;
  std::vector<uint8_t> ranges;
  // One call may cover just part of the span, so the loop goes on from where the last call stopped
  // until nothing is left.
  while (length != 0) {
    ranges.assign(kQueryRangeCount * kQueryRangeBytes, 0);
    uint32_t count = kQueryRangeCount;
    uint64_t processed = 0;
    uint32_t code = api_.QueryChangesVirtualDisk(h_, *id, offset, length, 0, ranges, &count,
                                                  &processed);
    if (Error err = callErr("QueryChangesVirtualDisk", code)) return Fail(err);
    // Must come before the loop below, which trusts count as the number of entries in the array
    // and would otherwise read past its end.
    if (count > kQueryRangeCount) {
      return Fail(Errorf("QueryChangesVirtualDisk returned {} ranges for an array of {}", count,
                         kQueryRangeCount));
    }
    for (uint32_t i = 0; i < count; i++) {
      const uint8_t* e = ranges.data() + i * kQueryRangeBytes;
      out.push_back({le::U64(e), le::U64(e + 8)});
    }
    // With no progress the next call would ask the same again and the loop would never end. The
    // ranges gathered so far are dropped with the error.
    if (processed == 0) return Fail(Error::New("QueryChangesVirtualDisk made no progress"));
    offset += processed;
    // The minimum keeps the unsigned length from wrapping: with 512 bytes left and 4096 reported
    // as processed, it becomes 0 and the loop ends.
    length -= std::min(processed, length);
  }
  return out;
}

Result<std::string> Disk::physicalPath() {
  std::vector<char16_t> buf(kPhysicalPathUnits);
  // The API counts this size in bytes, two for each UTF-16 unit.
  uint32_t size = kPhysicalPathUnits * 2;
  uint32_t code = api_.GetVirtualDiskPhysicalPath(h_, &size, buf);
  if (Error err = callErr("GetVirtualDiskPhysicalPath", code)) return Fail(err);
  auto end = std::find(buf.begin(), buf.end(), u'\0');
  return Utf16ToUtf8(std::u16string(buf.begin(), end));
}

// Offline keeps Windows from mounting the volumes on the disk while it is being written. The error
// carries no path here; Attach adds it.
Error Disk::setOffline() {
  auto in = setDiskAttributes();
  uint32_t returned = 0;
  uint32_t code = api_.DeviceIoControl(dev_, ioctlDiskSetDiskAttributes, in, {}, &returned);
  if (code == 0) return {};
  return Error::Of(platform::WinError{code});
}

Error Disk::Attach() {
  uint32_t flags = attachNoDriveLetter | (readOnly_ ? attachReadOnly : 0);
  auto params = attachParamsV1();
  uint32_t code = api_.AttachVirtualDisk(h_, {}, flags, 0, params, {});
  if (Error err = callErr(fmt::format("AttachVirtualDisk {}", Path), code)) return err;
  // Set before the steps below that can still fail, since Close looks at this flag to decide
  // whether to detach.
  attached_ = true;

  Result<std::string> dev_path = physicalPath();
  if (!dev_path) return dev_path.error();
  Result<std::u16string> wide = utf16(*dev_path);
  if (!wide) return wide.error();
  uint32_t access = platform::kGenericRead | (readOnly_ ? 0 : platform::kGenericWrite);
  platform::Handle dev = 0;
  code = api_.CreateFile(*wide, access, platform::kFileShareRead | platform::kFileShareWrite,
                          platform::kOpenExisting, platform::kFileFlagSequentialScan, &dev);
  if (code != 0) return Error::Of(platform::WinError{code}).Wrapf("open {}", *dev_path);
  dev_ = dev;
  if (!readOnly_) {
    if (Error err = setOffline()) {
      (void)api_.CloseHandle(dev_);
      dev_ = 0;
      return err.Wrapf("offline {}", *dev_path);
    }
  }
  dev_path_ = *dev_path;
  return {};
}

ReadAtResult Disk::ReadAt(std::span<uint8_t> buf, uint64_t offset) {
  if (dev_ == 0) return {0, Error::New("disk not attached")};
  size_t done = 0;
  while (done < buf.size()) {
    // Longer buffers go in pieces: 2.5 GiB takes transfers of 1, 1 and 0.5 GiB. The position is
    // passed with the call and done is local, so parallel calls share no file position.
    std::span<uint8_t> part = buf.subspan(done, std::min(buf.size() - done, kMaxTransfer));
    uint32_t n = 0;
    uint32_t code = api_.ReadFileAt(dev_, part, offset + done, &n);
    if (code != 0) {
      return {done, Error::Of(platform::WinError{code}).Wrapf("read {}", dev_path_)};
    }
    // A successful read of zero bytes is the end of the disk; a shorter read than asked just
    // continues the loop.
    if (n == 0) return {done, ErrEndOfData};
    done += n;
  }
  return {done, {}};
}

Error Disk::WriteAt(std::span<const uint8_t> data, uint64_t offset) {
  if (dev_ == 0) return Error::New("disk not attached");
  size_t done = 0;
  while (done < data.size()) {
    std::span<const uint8_t> part = data.subspan(done, std::min(data.size() - done, kMaxTransfer));
    uint32_t n = 0;
    uint32_t code = api_.WriteFileAt(dev_, part, offset + done, &n);
    if (code != 0) return Error::Of(platform::WinError{code}).Wrapf("write {}", dev_path_);
    // A write that succeeds with zero bytes would repeat forever, so it becomes an error.
    if (n == 0) return Errorf("write {}: short write", dev_path_);
    done += n;
  }
  return {};
}

Error Disk::Close() {
  std::vector<Error> errs;
  if (dev_ != 0) {
    uint32_t code = api_.CloseHandle(dev_);
    // Cleared whatever the code says, so a second Close skips this step. The same holds for the
    // attachment and the file handle below, and an error in one step does not stop the next.
    dev_ = 0;
    if (code != 0) errs.push_back(closeErr(code, fmt::format("close {}", dev_path_)));
  }
  if (attached_) {
    attached_ = false;
    errs.push_back(callErr("DetachVirtualDisk", api_.DetachVirtualDisk(h_, 0, 0)));
  }
  if (h_ != 0) {
    uint32_t code = api_.CloseHandle(h_);
    h_ = 0;
    if (code != 0) errs.push_back(closeErr(code, "CloseHandle"));
  }
  return Join(std::move(errs));
}

}  // namespace vellbrim::vdisk
