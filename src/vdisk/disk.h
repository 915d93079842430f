// Virtual disks (VHD and VHDX files) through the virtual disk API: open for
// backup or for information, create a new dynamic VHDX, ask for size,
// change tracking and changed ranges, attach as a device without a drive
// letter, then read and write by position through that device.
//
// A Disk has no lock. Open, attach and close belong to one thread; ReadAt
// and WriteAt may run from several threads at once on disjoint ranges, and
// Close must not overlap any other call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/block_image.h"
#include "core/error.h"
#include "platform/virtdisk.h"

namespace vellbrim::vdisk {

// One changed byte range as the API reports it.
struct Range {
  uint64_t Offset = 0;
  uint64_t Length = 0;
  bool operator==(const Range&) const = default;
};

struct ChangeTrackingState {
  bool enabled = false;
  std::string mostRecentID;
};

class Disk final : public ImageSource, public WriterAt {
 public:
  Disk(std::string path, platform::VirtDisk& api, platform::Handle h, bool read_only);
  // Closes what is still open; the error is dropped, so callers that care
  // call Close.
  ~Disk() override;
  Disk(const Disk&) = delete;
  Disk& operator=(const Disk&) = delete;

  // The VHD/VHDX file path as given.
  const std::string Path;

  Result<uint64_t> VirtualSize();
  Result<ChangeTrackingState> ChangeTracking();
  // The ranges changed since rct_id inside [offset, offset+length), in the
  // order the API gave them, unmerged and unclipped. Length 0 calls nothing.
  Result<std::vector<Range>> QueryChanges(std::string_view rct_id, uint64_t offset,
                                          uint64_t length);

  // Attaches the disk (read-only when opened so) and opens its device; a
  // writable disk's device is set offline. Once the attach call succeeded
  // the disk counts as attached, so Close detaches it even when a later
  // step failed.
  [[nodiscard]] Error Attach();

  // Fills the whole buffer or returns an error with the bytes read;
  // ErrEndOfData past the end of the disk.
  ReadAtResult ReadAt(std::span<uint8_t> buf, uint64_t offset) override;
  // Writes the whole buffer or fails.
  [[nodiscard]] Error WriteAt(std::span<const uint8_t> data, uint64_t offset) override;

  // Closes the device, detaches, closes the handle; the errors of these
  // steps are joined. A second Close does nothing.
  [[nodiscard]] Error Close();

  bool attached() const { return attached_; }

 private:
  Result<std::string> physicalPath();
  [[nodiscard]] Error setOffline();

  platform::VirtDisk& api_;
  platform::Handle h_;
  bool attached_ = false;
  bool readOnly_;
  platform::Handle dev_ = 0;
  std::string dev_path_;
};

Result<std::unique_ptr<Disk>> Open(std::string_view path, bool read_only);
// Read-only, for VirtualSize and ChangeTracking.
Result<std::unique_ptr<Disk>> OpenInfoOnly(std::string_view path);
// A new dynamic VHDX of size bytes (a multiple of 512), writable and not
// attached.
Result<std::unique_ptr<Disk>> Create(std::string_view path, uint64_t size);

// A new disk, attached, writable and offline, with its end: finish(ok)
// closes the disk and, unless ok, deletes the file. Call it exactly once.
struct AttachedDisk {
  std::shared_ptr<Disk> disk;
  std::function<Error(bool ok)> finish;
};
Result<AttachedDisk> CreateAttached(std::string_view path, uint64_t size);

// Deletes a closed disk file; an absent one counts as deleted.
[[nodiscard]] Error Delete(std::string_view path);
// Renames a closed disk file to a free name; a taken name fails with the
// code 183 (platform::WinError) and leaves both names as they were.
[[nodiscard]] Error Move(std::string_view from, std::string_view to);

// Result code to error: "<operation>: <the Windows message>", with the code
// reachable as platform::WinError. Success for 0.
Error callErr(std::string_view operation, uint32_t code);

}  // namespace vellbrim::vdisk
