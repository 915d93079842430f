// Test fixture: a volume "D:" on a temporary folder and the stand-in
// virtual disk API behind a wrapper that records each call and lets a test
// replace the answers of QueryChangesVirtualDisk and
// GetVirtualDiskInformation.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/encoding.h"
#include "platform/virtdisk.h"
#include "platform/virtdisk_standin.h"
#include "platform/volumes.h"
#include "testing/support/temp_dir.h"

namespace vellbrim::vdisk {

class Recorder final : public platform::VirtDisk {
 public:
  using QueryHook = std::function<uint32_t(uint64_t offset, uint64_t length,
                                           std::span<uint8_t> ranges, uint32_t* count,
                                           uint64_t* processed)>;
  using InfoHook = std::function<uint32_t(std::span<uint8_t> info)>;

  platform::StandInVirtDisk real;
  QueryHook query;
  InfoHook info;

  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The calls other than device reads and writes.
  std::vector<std::string> ControlCalls() {
    std::vector<std::string> out;
    for (const std::string& c : Calls()) {
      if (c.rfind("ReadFile", 0) != 0 && c.rfind("WriteFile", 0) != 0) out.push_back(c);
    }
    return out;
  }

  uint32_t OpenVirtualDisk(std::span<const uint8_t> storage_type, std::u16string_view path,
                           uint32_t access_mask, uint32_t flags,
                           std::span<const uint8_t> parameters, platform::Handle* handle) override {
    Record("OpenVirtualDisk");
    return real.OpenVirtualDisk(storage_type, path, access_mask, flags, parameters, handle);
  }
  uint32_t CreateVirtualDisk(std::span<const uint8_t> storage_type, std::u16string_view path,
                             uint32_t access_mask, std::span<const uint8_t> sd, uint32_t flags,
                             uint32_t provider_flags, std::span<const uint8_t> parameters,
                             std::span<uint8_t> overlapped, platform::Handle* handle) override {
    Record("CreateVirtualDisk");
    return real.CreateVirtualDisk(storage_type, path, access_mask, sd, flags, provider_flags,
                                  parameters, overlapped, handle);
  }
  uint32_t AttachVirtualDisk(platform::Handle disk, std::span<const uint8_t> sd, uint32_t flags,
                             uint32_t provider_flags, std::span<const uint8_t> parameters,
                             std::span<uint8_t> overlapped) override {
    Record(fmt::format("AttachVirtualDisk flags={}", flags));
    return real.AttachVirtualDisk(disk, sd, flags, provider_flags, parameters, overlapped);
  }
  uint32_t GetVirtualDiskPhysicalPath(platform::Handle disk, uint32_t* size,
                                      std::span<char16_t> path) override {
    Record("GetVirtualDiskPhysicalPath");
    return real.GetVirtualDiskPhysicalPath(disk, size, path);
  }
  uint32_t GetVirtualDiskInformation(platform::Handle disk, uint32_t* size,
                                     std::span<uint8_t> buf, uint32_t* used) override {
    Record("GetVirtualDiskInformation");
    if (info) return info(buf);
    return real.GetVirtualDiskInformation(disk, size, buf, used);
  }
  uint32_t QueryChangesVirtualDisk(platform::Handle disk, std::u16string_view id, uint64_t offset,
                                   uint64_t length, uint32_t flags, std::span<uint8_t> ranges,
                                   uint32_t* count, uint64_t* processed) override {
    Record(fmt::format("QueryChangesVirtualDisk {} {}", offset, length));
    if (query) return query(offset, length, ranges, count, processed);
    return real.QueryChangesVirtualDisk(disk, id, offset, length, flags, ranges, count, processed);
  }
  uint32_t DetachVirtualDisk(platform::Handle disk, uint32_t flags, uint32_t pflags) override {
    Record("DetachVirtualDisk");
    return real.DetachVirtualDisk(disk, flags, pflags);
  }
  uint32_t CreateFile(std::u16string_view path, uint32_t access, uint32_t share, uint32_t disp,
                      uint32_t flags, platform::Handle* handle) override {
    Record(fmt::format("CreateFile {} access={:#x}", Utf16ToUtf8(path), access));
    return real.CreateFile(path, access, share, disp, flags, handle);
  }
  uint32_t ReadFileAt(platform::Handle file, std::span<uint8_t> buffer, uint64_t offset,
                      uint32_t* n) override {
    Record("ReadFile");
    return real.ReadFileAt(file, buffer, offset, n);
  }
  uint32_t WriteFileAt(platform::Handle file, std::span<const uint8_t> buffer, uint64_t offset,
                       uint32_t* n) override {
    Record("WriteFile");
    return real.WriteFileAt(file, buffer, offset, n);
  }
  uint32_t DeviceIoControl(platform::Handle device, uint32_t code, std::span<const uint8_t> in,
                           std::span<uint8_t> out, uint32_t* returned) override {
    Record(fmt::format("DeviceIoControl {:#x}", code));
    return real.DeviceIoControl(device, code, in, out, returned);
  }
  uint32_t CloseHandle(platform::Handle handle) override {
    Record("CloseHandle");
    return real.CloseHandle(handle);
  }
  uint32_t DeleteFile(std::u16string_view path) override {
    Record("DeleteFile");
    return real.DeleteFile(path);
  }
  uint32_t MoveFile(std::u16string_view from, std::u16string_view to) override {
    Record("MoveFile");
    return real.MoveFile(from, to);
  }

 private:
  void Record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// "D:" on a temporary folder, the recorder as the API.
class VdiskTest : public ::testing::Test {
 protected:
  VdiskTest()
      : api_(std::make_shared<Recorder>()),
        volumes_(MakeMap(dir_.path())),
        scoped_api_(platform::VirtDiskSlot(), *api_) {}

  static platform::VolumeMap MakeMap(const std::string& root) {
    platform::VolumeMap m;
    EXPECT_FALSE(m.Put({"D:", root, "NTFS", 1}));
    return m;
  }
  // The host path of a file on "D:".
  std::string Host(const std::string& name) const { return dir_ / name; }

  testsupport::TempDir dir_;
  std::shared_ptr<Recorder> api_;
  platform::ScopedVolumeMap volumes_;
  platform::ScopedApi<platform::VirtDisk> scoped_api_;
};

}  // namespace vellbrim::vdisk
