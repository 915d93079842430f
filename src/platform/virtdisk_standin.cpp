/*
 * Emulates the Windows virtual disk calls on host files. Opening or creating a disk yields a
 * handle that shares one image, one DiskState and, unless it is info-only, one ShareLock;
 * attaching publishes these under a drive number, and CreateFile on that device path yields a
 * device handle for sector reads and writes. Writes are recorded in the DiskState, from which
 * QueryChangesVirtualDisk answers. The API calls check the unavailable flag first, then their
 * arguments, and ask DiskState::Code for an error to return before doing their work. Impl::mu
 * guards the handle and attachment tables and is released before image I/O.
 */
#include "platform/virtdisk_standin.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <variant>

#include <fmt/format.h>

#include "core/little_endian.h"
#include "core/encoding.h"
#include "core/syserror.h"
#include "platform/disk_image.h"
#include "platform/fileops.h"
#include "platform/unicode.h"
#include "platform/virtdisk_state.h"
#include "platform/volumes.h"
#include "platform/winerror.h"

namespace vellbrim::platform {

using virtdisk_internal::ByteRange;
using virtdisk_internal::DiskState;

namespace {

constexpr uint32_t kOk = 0;
constexpr uint32_t kStorageTypeSize = 20;
constexpr uint32_t kDeviceUnknown = 0;
constexpr uint32_t kDeviceVhd = 2;
constexpr uint32_t kDeviceVhdx = 3;
constexpr uint8_t kVendorMicrosoft[16] = {0xEC, 0x4A, 0x98, 0xEC, 0xF9, 0xA0, 0xE9, 0x47,
                                          0x90, 0x1F, 0x71, 0x41, 0x5A, 0x66, 0x34, 0x5B};
// Version at 0, info-only flag at 4, read-only flag at 8, then 16 bytes that must be zero.
constexpr size_t kOpenParamsV2Size = 28;
// Version at 0, the maximum size at 24, and zeros required in the rest, bytes 4 to 23 and 32 to
// 127.
constexpr size_t kCreateParamsV2Size = 128;
constexpr size_t kCreateMaximumSizeAt = 24;
constexpr size_t kAttachParamsV1Size = 8;
constexpr uint32_t kAttachReadOnly = 1;
constexpr uint32_t kAttachNoDriveLetter = 2;
constexpr uint32_t kInfoSize = 1;
constexpr uint32_t kInfoChangeTrackingState = 15;
constexpr size_t kQueryRangeSize = 24;
constexpr uint32_t kIoctlSetDiskAttributes = 0x7C0F4;
// Own size at 0, reserved bytes 5 to 7, attributes at 8, mask at 16 and 16 reserved bytes at 24.
constexpr size_t kSetDiskAttributesSize = 40;
constexpr uint64_t kDiskAttributeOffline = 1;
constexpr uint64_t kSectorSize = 512;
constexpr char kDevicePrefix[] = "\\\\.\\PhysicalDrive";

// An empty span counts as all zero.
bool AllZero(std::span<const uint8_t> b) {
  for (uint8_t c : b) {
    if (c != 0) return false;
  }
  return true;
}

// The Windows code for a failure of this host's calls or of the image
// layer.
uint32_t CodeOf(const Error& err) {
  // The image layer's own kinds are tested first. A failure with no Windows counterpart ends as an
  // I/O device error, so callers always get a non-zero code for it.
  if (Is(err, ErrImageUnsupported)) return kErrorNotSupported;
  if (Is(err, ErrImageCorrupt)) return kErrorFileCorrupt;
  if (std::optional<WinError> w = WinErrorOf(err)) return w->Code;
  return kErrorIoDevice;
}

// A disk file's share lock. One open for reading and writing excludes
// every other open of the file but info-only ones, which Windows answers with
// a sharing violation; read-only opens share the file with each other. The
// lock is a flock on a descriptor of its own, so it holds between opens in
// this process as between processes, and ends when the last handle, the
// attachment and its devices let go of it.
class ShareLock {
 public:
  explicit ShareLock(int fd) : fd_(fd) {}
  ~ShareLock() { ::close(fd_); }
  // A copy would close the same descriptor twice and drop the lock while the other copy still
  // counted on it, so owners share one object through shared_ptr.
  ShareLock(const ShareLock&) = delete;
  ShareLock& operator=(const ShareLock&) = delete;

  // The lock, or the Windows code that refuses it.
  static std::variant<std::shared_ptr<ShareLock>, uint32_t> Take(const std::string& host, bool writer) {
    // Read-only is enough even for a writer, since flock does not depend on the open mode.
    // O_CLOEXEC keeps a program started by exec from inheriting the descriptor and holding the
    // lock on.
    int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return CodeOf(ErrnoError(errno, "open", host));
    // The descriptor gets its owner before the lock is tried, so each return below closes it.
    auto lock = std::make_shared<ShareLock>(fd);
    // LOCK_NB turns a conflict into EWOULDBLOCK instead of a wait; a signal merely repeats the
    // attempt.
    while (::flock(fd, (writer ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno == EWOULDBLOCK) return kErrorSharingViolation;
      return CodeOf(ErrnoError(errno, "lock", host));
    }
    return lock;
  }

 private:
  const int fd_;
};

// State of one open of a disk file. OpenVirtualDisk sets read_only for info-only opens too, so
// info_only implies read_only. The size is taken once at open or create and bounds the later
// change queries.
struct VirtualDiskHandle {
  std::string host_path;
  std::shared_ptr<DiskState> state;
  std::shared_ptr<ShareLock> lock;  // none for an info-only open
  // The one image object of this open, which its attachment and devices
  // share, so that every write goes through one block table.
  std::shared_ptr<DiskImage> image;
  bool read_only = false;
  bool info_only = false;
  uint64_t size = 0;
  // Processed lengths that replace the computed ones, used up one per successful change query. The
  // queue is copied from the DiskState, so handles do not consume each other's entries.
  std::deque<uint64_t> processed;
  int drive = 0;  // 0 when not attached
};

// What a drive number leads to. It shares the lock and image of the handle that attached it, and
// offline is read and written under Impl::mu.
struct Attachment {
  std::string host_path;
  std::shared_ptr<DiskState> state;
  std::shared_ptr<ShareLock> lock;
  std::shared_ptr<DiskImage> image;
  bool read_only = false;
  bool offline = false;
};

// An open of an attached device. It holds its own references, so after a detach it still reads and
// writes the image, and the share lock stays taken until this handle is closed as well.
struct DeviceHandle {
  std::shared_ptr<DiskImage> image;
  std::shared_ptr<DiskState> state;
  std::shared_ptr<Attachment> attachment;
  bool writable = false;
};

using Object = std::variant<std::shared_ptr<VirtualDiskHandle>, std::shared_ptr<DeviceHandle>>;

}  // namespace

struct StandInVirtDisk::Impl {
  // Atomic because the calls read it without taking mu.
  std::atomic<bool> unavailable{false};
  std::mutex mu;
  // Handles run 0x1000, 0x1004, 0x1008 and so on. They are not reused after closing, so a stale
  // handle is refused rather than reaching a newer object.
  Handle next_handle = 0x1000;
  std::map<Handle, Object> handles;
  int next_drive = 1;
  std::map<int, std::shared_ptr<Attachment>> attached;

  Handle Add(Object o) {
    std::lock_guard lock(mu);
    Handle h = next_handle;
    next_handle += 4;
    handles.emplace(h, std::move(o));
    return h;
  }

  // Returns null both for an unknown handle and for one of the other kind, so a device handle
  // given to a virtual disk call is an invalid handle. The returned reference keeps the object
  // alive after mu is released, even if another thread closes the handle meanwhile.
  template <class T>
  std::shared_ptr<T> Get(Handle h) {
    std::lock_guard lock(mu);
    auto it = handles.find(h);
    if (it == handles.end()) return nullptr;
    auto* p = std::get_if<std::shared_ptr<T>>(&it->second);
    return p ? *p : nullptr;
  }

  // Finds the attachment for a device path, ignoring the case of the prefix. The path must have at
  // least one digit after the prefix and nothing but digits. Takes mu itself, so it must not be
  // called with mu held.
  std::shared_ptr<Attachment> AttachmentOf(std::u16string_view device_path) {
    std::string p = Utf16ToUtf8(device_path);
    const size_t n = sizeof kDevicePrefix - 1;
    if (p.size() <= n || ToLower(p.substr(0, n)) != ToLower(kDevicePrefix)) return nullptr;
    int drive = 0;
    for (char c : p.substr(n)) {
      // The limit is tested before each multiplication, so the number never exceeds 1,000,009 and
      // cannot overflow an int.
      if (c < '0' || c > '9' || drive > 100000) return nullptr;
      drive = drive * 10 + (c - '0');
    }
    std::lock_guard lock(mu);
    auto it = attached.find(drive);
    return it == attached.end() ? nullptr : it->second;
  }

  // Shared by DetachVirtualDisk and CloseHandle. The drive number is withdrawn first and the state
  // saved outside the lock, so a failed save is reported although the disk is already detached.
  uint32_t Detach(VirtualDiskHandle& d) {
    {
      std::lock_guard lock(mu);
      attached.erase(d.drive);
    }
    d.drive = 0;
    if (Error err = d.state->Save()) return CodeOf(err);
    return kOk;
  }
};

StandInVirtDisk::StandInVirtDisk() : impl_(std::make_unique<Impl>()) {}
// Defined here because destroying impl_ needs the complete Impl type.
StandInVirtDisk::~StandInVirtDisk() = default;

void StandInVirtDisk::SetUnavailable(bool unavailable) { impl_->unavailable = unavailable; }

namespace {

Result<std::string> HostOf(std::u16string_view path) {
  std::string p = Utf16ToUtf8(path);
  // The host calls take C strings and would stop at an embedded NUL, acting on a different,
  // shorter path.
  if (p.find('\0') != std::string::npos) return Fail(Errorf("path holds a NUL character"));
  return HostPath(p);
}

// Checks the 4-byte device id and the 16-byte vendor id. Creating demands VHDX with the Microsoft
// vendor; opening also takes VHD or unknown, and a zero vendor. The device id given to an open is
// not used further: OpenDiskImage gets only the path and the access.
bool ValidStorageType(std::span<const uint8_t> t, bool create) {
  if (t.size() != kStorageTypeSize) return false;
  uint32_t device = le::U32(t.data());
  bool vendor_ms = std::memcmp(t.data() + 4, kVendorMicrosoft, 16) == 0;
  if (create) return device == kDeviceVhdx && vendor_ms;
  bool vendor_zero = AllZero(t.subspan(4, 16));
  return (device == kDeviceUnknown || device == kDeviceVhd || device == kDeviceVhdx) &&
         (vendor_ms || vendor_zero);
}

}  // namespace

Result<std::string> StandInVirtDisk::NewRctId(std::string_view windows_path) {
  Result<std::string> host = HostPath(windows_path);
  if (!host) return Fail(host.error());
  Result<std::shared_ptr<DiskState>> state = DiskState::Load(*host);
  if (!state) return Fail(state.error());
  // The new id is returned only once the state that holds it has been saved.
  std::string id = (*state)->NewId();
  if (Error err = (*state)->Save()) return Fail(err);
  return id;
}

uint32_t StandInVirtDisk::OpenVirtualDisk(std::span<const uint8_t> storage_type,
                                          std::u16string_view path, uint32_t access_mask,
                                          uint32_t flags, std::span<const uint8_t> parameters,
                                          Handle* handle) {
  if (impl_->unavailable) return kErrorModNotFound;
  // The size test stands before the reads of parameters, and short-circuiting keeps a short span
  // from being read past its end. Only version 2 with a zero access mask is accepted.
  if (!handle || !ValidStorageType(storage_type, false) || access_mask != 0 || flags != 0 ||
      parameters.size() != kOpenParamsV2Size || le::U32(parameters.data()) != 2 ||
      !AllZero(parameters.subspan(12, 16))) {
    return kErrorInvalidParameter;
  }
  bool info_only = le::U32(parameters.data() + 4) != 0;
  bool read_only = le::U32(parameters.data() + 8) != 0;
  Result<std::string> host = HostOf(path);
  if (!host) return kErrorPathNotFound;
  Result<std::shared_ptr<DiskState>> state = DiskState::Load(*host);
  if (!state) return kErrorFileCorrupt;
  if (uint32_t code = (*state)->Code("OpenVirtualDisk")) return code;
  const bool writable = !read_only && !info_only;
  std::shared_ptr<ShareLock> lock;
  // The lock comes before the image is opened, so a conflicting open is turned away without
  // touching the image. An info-only open takes none and therefore works while a writer has the
  // disk.
  if (!info_only) {
    auto taken = ShareLock::Take(*host, writable);
    if (const uint32_t* code = std::get_if<uint32_t>(&taken)) return *code;
    lock = std::get<std::shared_ptr<ShareLock>>(std::move(taken));
  }
  Result<std::unique_ptr<DiskImage>> image = OpenDiskImage(*host, writable);
  if (!image) return CodeOf(image.error());
  auto d = std::make_shared<VirtualDiskHandle>();
  d->host_path = *host;
  d->state = *state;
  d->lock = std::move(lock);
  d->image = std::move(*image);
  d->read_only = read_only || info_only;
  d->info_only = info_only;
  d->size = d->image->VirtualSize();
  d->processed = d->state->Processed();
  *handle = impl_->Add(std::move(d));
  return kOk;
}

uint32_t StandInVirtDisk::CreateVirtualDisk(std::span<const uint8_t> storage_type,
                                            std::u16string_view path, uint32_t access_mask,
                                            std::span<const uint8_t> security_descriptor,
                                            uint32_t flags, uint32_t provider_specific_flags,
                                            std::span<const uint8_t> parameters,
                                            std::span<uint8_t> overlapped, Handle* handle) {
  if (impl_->unavailable) return kErrorModNotFound;
  if (!handle || !ValidStorageType(storage_type, true) || access_mask != 0 ||
      !security_descriptor.empty() || flags != 0 || provider_specific_flags != 0 ||
      !overlapped.empty() || parameters.size() != kCreateParamsV2Size ||
      le::U32(parameters.data()) != 2 || !AllZero(parameters.subspan(4, 20)) ||
      !AllZero(parameters.subspan(kCreateMaximumSizeAt + 8))) {
    return kErrorInvalidParameter;
  }
  uint64_t size = le::U64(parameters.data() + kCreateMaximumSizeAt);
  // The size must be a whole number of sectors: 1,048,576 passes, while 1,000 leaves a remainder
  // of 488 and is refused.
  if (size == 0 || size > kVhdxMaxSize || size % kSectorSize != 0) return kErrorInvalidParameter;
  Result<std::string> host = HostOf(path);
  if (!host) return kErrorPathNotFound;
  Result<std::shared_ptr<DiskState>> state = DiskState::Load(*host);
  if (!state) return kErrorFileCorrupt;
  // Asked before CreateVhdx, so a code returned here leaves no file behind.
  if (uint32_t code = (*state)->Code("CreateVirtualDisk")) return code;
  Result<std::unique_ptr<DiskImage>> image = CreateVhdx(*host, size);
  if (!image) {
    // The API creates the file as CreateFile with CREATE_NEW does, which
    // reports a taken name as "file exists".
    const SysError* sys = As<SysError>(image.error());
    return sys && sys->Errno == EEXIST ? kErrorFileExists : CodeOf(image.error());
  }
  // Taken at once: the file is new and nobody else has opened it yet.
  auto taken = ShareLock::Take(*host, true);
  (*state)->StartTracking();
  Error saved = (*state)->Save();
  // Either failure undoes the creation: the image is closed first, then the file removed. If both
  // failed, the save error is the one reported.
  if (saved || std::holds_alternative<uint32_t>(taken)) {
    image->reset();
    unlink(host->c_str());
    return saved ? CodeOf(saved) : std::get<uint32_t>(taken);
  }
  auto d = std::make_shared<VirtualDiskHandle>();
  d->host_path = *host;
  d->state = *state;
  d->lock = std::get<std::shared_ptr<ShareLock>>(std::move(taken));
  d->image = std::move(*image);
  d->size = size;
  d->processed = d->state->Processed();
  *handle = impl_->Add(std::move(d));
  return kOk;
}

uint32_t StandInVirtDisk::AttachVirtualDisk(Handle disk,
                                            std::span<const uint8_t> security_descriptor,
                                            uint32_t flags, uint32_t provider_specific_flags,
                                            std::span<const uint8_t> parameters,
                                            std::span<uint8_t> overlapped) {
  if (impl_->unavailable) return kErrorModNotFound;
  auto d = impl_->Get<VirtualDiskHandle>(disk);
  if (!d) return kErrorInvalidHandle;
  // The no-drive-letter flag is mandatory and read-only is the one flag allowed beside it, so
  // flags 2 and 3 pass while 0, 1 and 6 do not. A handle can have one attachment at a time, and an
  // info-only handle none.
  if (!security_descriptor.empty() || provider_specific_flags != 0 || !overlapped.empty() ||
      parameters.size() != kAttachParamsV1Size || le::U32(parameters.data()) != 1 ||
      le::U32(parameters.data() + 4) != 0 || (flags & kAttachNoDriveLetter) == 0 ||
      (flags & ~(kAttachNoDriveLetter | kAttachReadOnly)) != 0 || d->info_only || d->drive != 0) {
    return kErrorInvalidParameter;
  }
  // A read-only open holds only a shared lock and a read-only image, so it cannot back a writable
  // attachment.
  if (d->read_only && (flags & kAttachReadOnly) == 0) return kErrorAccessDenied;
  if (uint32_t code = d->state->Code("AttachVirtualDisk")) return code;
  auto a = std::make_shared<Attachment>();
  a->host_path = d->host_path;
  a->state = d->state;
  a->lock = d->lock;
  a->image = d->image;
  a->read_only = (flags & kAttachReadOnly) != 0;
  std::lock_guard lock(impl_->mu);
  // Drive numbers start at 1, which leaves 0 free to mean not attached, and are not reused, so an
  // old device path cannot reach a disk attached later.
  d->drive = impl_->next_drive++;
  impl_->attached.emplace(d->drive, std::move(a));
  return kOk;
}

uint32_t StandInVirtDisk::GetVirtualDiskPhysicalPath(Handle disk, uint32_t* size_in_bytes,
                                                     std::span<char16_t> path) {
  if (impl_->unavailable) return kErrorModNotFound;
  auto d = impl_->Get<VirtualDiskHandle>(disk);
  if (!d) return kErrorInvalidHandle;
  // The size counts bytes while the span counts 16-bit units, hence the factor of two.
  if (!size_in_bytes || *size_in_bytes > path.size() * 2 || d->drive == 0) {
    return kErrorInvalidParameter;
  }
  if (uint32_t code = d->state->Code("GetVirtualDiskPhysicalPath")) return code;
  std::u16string dev = Utf8ToUtf16(fmt::format("{}{}", kDevicePrefix, d->drive));
  // Includes the terminating NUL. For drive 1 the path has 18 characters, so 19 * 2 = 38 bytes are
  // needed; a caller offering 36 gets 38 back with the insufficient-buffer code.
  uint32_t need = static_cast<uint32_t>((dev.size() + 1) * 2);
  if (*size_in_bytes < need) {
    *size_in_bytes = need;
    return kErrorInsufficientBuffer;
  }
  std::copy(dev.begin(), dev.end(), path.begin());
  path[dev.size()] = 0;
  *size_in_bytes = need;
  return kOk;
}

uint32_t StandInVirtDisk::GetVirtualDiskInformation(Handle disk, uint32_t* size,
                                                    std::span<uint8_t> info,
                                                    uint32_t* size_used) {
  if (impl_->unavailable) return kErrorModNotFound;
  auto d = impl_->Get<VirtualDiskHandle>(disk);
  if (!d) return kErrorInvalidHandle;
  if (!size || *size > info.size() || *size < 8) return kErrorInvalidParameter;
  if (uint32_t code = d->state->Code("GetVirtualDiskInformation")) return code;
  // The buffer is input as well as output: its first four bytes select which information is
  // wanted. The size check above guarantees they are there.
  uint32_t version = le::U32(info.data());
  uint32_t need = 0;
  if (version == kInfoSize) {
    need = 32;
    if (*size < need) return kErrorInsufficientBuffer;
    le::Store64(info.data() + 8, d->size);
    le::Store64(info.data() + 16, d->size);
    le::Store32(info.data() + 24, 0);
    le::Store32(info.data() + 28, static_cast<uint32_t>(kSectorSize));
  } else if (version == kInfoChangeTrackingState) {
    std::u16string id = Utf8ToUtf16(d->state->MostRecentId());
    // A 16-byte head, then the id in UTF-16 with its NUL: an id of 10 characters takes 16 + 22 =
    // 38 bytes, an empty one 18.
    need = static_cast<uint32_t>(16 + (id.size() + 1) * 2);
    if (*size < need) return kErrorInsufficientBuffer;
    le::Store32(info.data() + 8, d->state->Enabled() ? 1 : 0);
    le::Store32(info.data() + 12, 0);
    // Runs one step past the id to write the terminator.
    for (size_t i = 0; i <= id.size(); i++) {
      le::Store16(info.data() + 16 + 2 * i, i < id.size() ? id[i] : 0);
    }
  } else {
    return kErrorInvalidParameter;
  }
  if (size_used) *size_used = need;
  return kOk;
}

uint32_t StandInVirtDisk::QueryChangesVirtualDisk(Handle disk,
                                                  std::u16string_view change_tracking_id,
                                                  uint64_t byte_offset, uint64_t byte_length,
                                                  uint32_t flags, std::span<uint8_t> ranges,
                                                  uint32_t* range_count,
                                                  uint64_t* processed_length) {
  if (impl_->unavailable) return kErrorModNotFound;
  auto d = impl_->Get<VirtualDiskHandle>(disk);
  if (!d) return kErrorInvalidHandle;
  // The product is taken in 64 bits so that a large count cannot wrap. The length is compared with
  // what remains after the offset, which is known by then to be within the disk, so no sum can
  // overflow.
  if (flags != 0 || !range_count || !processed_length ||
      ranges.size() < uint64_t{*range_count} * kQueryRangeSize || byte_offset > d->size ||
      byte_length > d->size - byte_offset) {
    return kErrorInvalidParameter;
  }
  if (uint32_t code = d->state->Code("QueryChangesVirtualDisk")) return code;
  if (!d->state->Enabled()) return kErrorNotSupported;
  std::vector<ByteRange> changes;
  if (!d->state->ChangesSince(Utf16ToUtf8(change_tracking_id), changes)) {
    return kErrorInvalidParameter;
  }
  const uint64_t end = byte_offset + byte_length;
  uint32_t filled = 0;
  uint64_t processed = byte_length;
  uint64_t last_end = byte_offset;
  for (const ByteRange& r : changes) {
    // Each change is clipped to the queried window; one that falls outside it uses up no entry.
    uint64_t from = std::max(r.offset, byte_offset);
    uint64_t to = std::min(r.offset + r.length, end);
    if (from >= to) continue;
    // For a query at 4096 of 8192 bytes with room for one range, changes 0 to 6144 and 8192 to
    // 9216 fill the entry (4096, 2048). The second change finds no room, so processed is 6144 -
    // 4096 = 2048 and the caller resumes at 6144. This needs the changes in ascending order, or
    // resuming would skip some.
    if (filled == *range_count) {
      // The rest is left for a call that continues where this one ended.
      processed = last_end - byte_offset;
      break;
    }
    uint8_t* e = ranges.data() + filled * kQueryRangeSize;
    le::Store64(e, from);
    le::Store64(e + 8, to - from);
    le::Store64(e + 16, 0);
    filled++;
    last_end = to;
  }
  // A queued value replaces the computed length but leaves the ranges already filled in as they
  // are.
  if (!d->processed.empty()) {
    processed = d->processed.front();
    d->processed.pop_front();
  }
  *range_count = filled;
  *processed_length = processed;
  return kOk;
}

uint32_t StandInVirtDisk::DetachVirtualDisk(Handle disk, uint32_t flags,
                                            uint32_t provider_specific_flags) {
  if (impl_->unavailable) return kErrorModNotFound;
  auto d = impl_->Get<VirtualDiskHandle>(disk);
  if (!d) return kErrorInvalidHandle;
  if (flags != 0 || provider_specific_flags != 0 || d->drive == 0) return kErrorInvalidParameter;
  if (uint32_t code = d->state->Code("DetachVirtualDisk")) return code;
  return impl_->Detach(*d);
}

uint32_t StandInVirtDisk::CreateFile(std::u16string_view path, uint32_t desired_access,
                                     uint32_t share_mode, uint32_t creation_disposition,
                                     uint32_t flags_and_attributes, Handle* handle) {
  (void)share_mode;
  (void)flags_and_attributes;
  if (impl_->unavailable) return kErrorModNotFound;
  // Only existing devices can be opened, with read access, write access or both; other access bits
  // are refused.
  if (!handle || creation_disposition != kOpenExisting || desired_access == 0 ||
      (desired_access & ~(kGenericRead | kGenericWrite)) != 0) {
    return kErrorInvalidParameter;
  }
  std::shared_ptr<Attachment> a = impl_->AttachmentOf(path);
  if (!a) return kErrorFileNotFound;
  if (uint32_t code = a->state->Code("CreateFile")) return code;
  bool writable = (desired_access & kGenericWrite) != 0;
  if (writable && a->read_only) return kErrorAccessDenied;
  auto dev = std::make_shared<DeviceHandle>();
  dev->image = a->image;
  dev->state = a->state;
  // Lets DeviceIoControl reach the offline flag, and keeps the attachment alive after a detach.
  dev->attachment = a;
  dev->writable = writable;
  *handle = impl_->Add(std::move(dev));
  return kOk;
}

uint32_t StandInVirtDisk::ReadFileAt(Handle file, std::span<uint8_t> buffer, uint64_t offset,
                                     uint32_t* bytes_read) {
  if (impl_->unavailable) return kErrorModNotFound;
  auto dev = impl_->Get<DeviceHandle>(file);
  if (!dev) return kErrorInvalidHandle;
  // Offset and length must be whole sectors, and the length must fit the 32-bit count that is
  // returned.
  if (!bytes_read || offset % kSectorSize != 0 || buffer.size() % kSectorSize != 0 ||
      buffer.size() > UINT32_MAX) {
    return kErrorInvalidParameter;
  }
  *bytes_read = 0;
  if (uint32_t code = dev->state->Code("ReadFile")) return code;
  uint64_t size = dev->image->VirtualSize();
  // Reading at or past the end succeeds with zero bytes. A read that crosses the end is shortened:
  // on an 8192-byte disk, 1024 bytes at 7680 give 512.
  if (offset >= size) return kOk;
  size_t n = static_cast<size_t>(std::min<uint64_t>(buffer.size(), size - offset));
  if (Error err = dev->image->ReadAt(buffer.first(n), offset)) return CodeOf(err);
  *bytes_read = static_cast<uint32_t>(n);
  return kOk;
}

uint32_t StandInVirtDisk::WriteFileAt(Handle file, std::span<const uint8_t> buffer,
                                      uint64_t offset, uint32_t* bytes_written) {
  if (impl_->unavailable) return kErrorModNotFound;
  auto dev = impl_->Get<DeviceHandle>(file);
  if (!dev) return kErrorInvalidHandle;
  if (!bytes_written || offset % kSectorSize != 0 || buffer.size() % kSectorSize != 0 ||
      buffer.size() > UINT32_MAX) {
    return kErrorInvalidParameter;
  }
  *bytes_written = 0;
  if (!dev->writable) return kErrorAccessDenied;
  if (uint32_t code = dev->state->Code("WriteFile")) return code;
  uint64_t size = dev->image->VirtualSize();
  // Unlike a read, a write crossing the end is refused whole: 1024 bytes at 7680 on an 8192-byte
  // disk write nothing. Subtracting after the offset test avoids overflow in the sum.
  if (offset > size || buffer.size() > size - offset) return kErrorInvalidParameter;
  if (Error err = dev->image->WriteAt(buffer, offset)) return CodeOf(err);
  // Recorded only after the write succeeded, in the state object shared with the disk's handle,
  // where change queries look.
  dev->state->AddChange(offset, buffer.size());
  *bytes_written = static_cast<uint32_t>(buffer.size());
  return kOk;
}

uint32_t StandInVirtDisk::DeviceIoControl(Handle device, uint32_t control_code,
                                          std::span<const uint8_t> in, std::span<uint8_t> out,
                                          uint32_t* bytes_returned) {
  if (impl_->unavailable) return kErrorModNotFound;
  auto dev = impl_->Get<DeviceHandle>(device);
  if (!dev) return kErrorInvalidHandle;
  if (uint32_t code = dev->state->Code("DeviceIoControl")) return code;
  if (control_code != kIoctlSetDiskAttributes) return kErrorNotSupported;
  if (in.size() != kSetDiskAttributesSize || le::U32(in.data()) != kSetDiskAttributesSize ||
      !AllZero(in.subspan(5, 3)) || !AllZero(in.subspan(24, 16)) || !out.empty()) {
    return kErrorInvalidParameter;
  }
  if (!dev->writable) return kErrorAccessDenied;
  uint64_t attributes = le::U64(in.data() + 8);
  uint64_t mask = le::U64(in.data() + 16);
  // The mask says which attributes to change. Mask 1 with attributes 0 brings the disk online; a
  // mask without the offline bit succeeds and changes nothing.
  if ((mask & kDiskAttributeOffline) != 0) {
    std::lock_guard lock(impl_->mu);
    dev->attachment->offline = (attributes & kDiskAttributeOffline) != 0;
  }
  if (bytes_returned) *bytes_returned = 0;
  return kOk;
}

uint32_t StandInVirtDisk::CloseHandle(Handle handle) {
  if (impl_->unavailable) return kErrorModNotFound;
  Object o;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->handles.find(handle);
    if (it == impl_->handles.end()) return kErrorInvalidHandle;
    // The object leaves the table before any flush or save, so the handle is gone even when the
    // close reports an error, and closing it again gives an invalid handle. Moving it out also
    // lets the slow work run without mu.
    o = std::move(it->second);
    impl_->handles.erase(it);
  }
  if (auto* dev = std::get_if<std::shared_ptr<DeviceHandle>>(&o)) {
    // Data is flushed before the state is saved; if the flush fails, the state is not saved here.
    if (Error err = (*dev)->image->Flush()) return CodeOf(err);
    if (Error err = (*dev)->state->Save()) return CodeOf(err);
    return kOk;
  }
  auto& d = std::get<std::shared_ptr<VirtualDiskHandle>>(o);
  // Closing the last handle of a disk attached for this process detaches it.
  if (d->drive != 0) return impl_->Detach(*d);
  if (Error err = d->state->Save()) return CodeOf(err);
  return kOk;
}

uint32_t StandInVirtDisk::DeleteFile(std::u16string_view path) {
  if (impl_->unavailable) return kErrorModNotFound;
  Result<std::string> host = HostOf(path);
  if (!host) return kErrorPathNotFound;
  Result<std::shared_ptr<DiskState>> state = DiskState::Load(*host);
  // A state that cannot be loaded does not stop the deletion, so a disk with a damaged sidecar can
  // still be removed.
  if (state) {
    if (uint32_t code = (*state)->Code("DeleteFile")) return code;
  }
  // The disk goes before its sidecar, so a failed delete leaves the pair intact.
  if (unlink(host->c_str()) != 0) return CodeOf(ErrnoError(errno, "delete", *host));
  std::string sidecar = *host + kVirtDiskSidecarSuffix;
  if (unlink(sidecar.c_str()) != 0 && errno != ENOENT) {
    return CodeOf(ErrnoError(errno, "delete", sidecar));
  }
  return kOk;
}

uint32_t StandInVirtDisk::MoveFile(std::u16string_view from, std::u16string_view to) {
  if (impl_->unavailable) return kErrorModNotFound;
  Result<std::string> host_from = HostOf(from);
  Result<std::string> host_to = HostOf(to);
  if (!host_from || !host_to) return kErrorPathNotFound;
  Result<std::shared_ptr<DiskState>> state = DiskState::Load(*host_from);
  if (state) {
    if (uint32_t code = (*state)->Code("MoveFile")) return code;
  }
  // From here on the disk has its new name, even if a later step returns an error.
  if (Error err = RenameNoReplace(*host_from, *host_to)) {
    return Is(err, ErrTargetExists) ? kErrorAlreadyExists : CodeOf(err);
  }
  // The sidecar follows its disk; a stale one under the new name goes.
  const std::string sidecar_from = *host_from + kVirtDiskSidecarSuffix;
  const std::string sidecar_to = *host_to + kVirtDiskSidecarSuffix;
  if (::rename(sidecar_from.c_str(), sidecar_to.c_str()) != 0) {
    if (errno != ENOENT) return CodeOf(ErrnoError(errno, "rename", sidecar_from));
    if (::unlink(sidecar_to.c_str()) != 0 && errno != ENOENT) {
      return CodeOf(ErrnoError(errno, "delete", sidecar_to));
    }
  }
  // Flushing both parent directories makes the renames durable, so it has to follow them.
  for (const std::string* p : {&*host_from, &*host_to}) {
    if (Error err = FlushDir(std::filesystem::path(*p).parent_path().string())) return CodeOf(err);
  }
  return kOk;
}

bool StandInVirtDisk::IsOffline(std::u16string_view device_path) {
  std::shared_ptr<Attachment> a = impl_->AttachmentOf(device_path);
  // Taken only after AttachmentOf has returned, because that call locks the same non-recursive
  // mutex. A path with no attachment counts as not offline.
  std::lock_guard lock(impl_->mu);
  return a && a->offline;
}

}  // namespace vellbrim::platform
