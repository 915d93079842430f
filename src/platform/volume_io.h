// The volume calls of the change journal and of file-id lookups, in Windows
// terms: open a volume or device, file-system controls, open a file by its
// id, the final path of an open file, the file system of a volume. Every
// failure carries the Windows code (WinError).
//
// On this host the calls are served by a stand-in over the volume map:
//   - "\\.\C:" is the volume C: of the map, a shadow-copy device path
//     ("\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopyN") that copy; the
//     journal lives in the volume's "state" folder (journal_files.h), and a
//     volume without one answers every journal control with 1 (invalid
//     function);
//   - query answers the 56-byte journal data (1179 without a journal, 1178
//     while it is being deleted); read answers the next USN followed by the
//     whole records at or after the start whose reasons meet the mask, as
//     many as fit (1181 for a start below the first USN, 87 for another
//     journal id); create makes a new journal with a fresh id and USNs from
//     0, or sets new sizes on the present one (1178 while deleting);
//   - a file id is the inode. On a live volume the id is found by walking
//     the volume's folder (once per volume handle, again once on a miss); on
//     a shadow copy it is looked up in the copy's "ids" file. An unknown id
//     gives 2;
//   - final paths: the drive form "\\?\C:\docs\a.txt" for a drive volume,
//     the NT form "\Device\HarddiskVolumeShadowCopyN\docs" for a copy; the
//     other pairings are refused (50 and 3). A buffer that is too small gets
//     the size needed, terminator included.
// Damaged journal files give 1392 (file corrupt) from the control.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/winfile.h"

namespace vellbrim::platform {

// GetFinalPathNameByHandle flags: the normalised name with the volume as a
// drive letter, or as its NT device name.
inline constexpr uint32_t kFileNameNormalized = 0x0;
inline constexpr uint32_t kVolumeNameDos = 0x0;
inline constexpr uint32_t kVolumeNameNT = 0x2;

// The change-journal controls.
inline constexpr uint32_t kFsctlQueryUsnJournal = 0x900F4;
inline constexpr uint32_t kFsctlReadUsnJournal = 0x900BB;
inline constexpr uint32_t kFsctlCreateUsnJournal = 0x900E7;

// GetFinalPathNameByHandle's answer: the path when it fit (length, in UTF-16
// units, below the buffer's size), else only length: the size needed,
// terminator included.
struct FinalPath {
  uint32_t length = 0;
  std::string path;
};

class VolumeIo {
 public:
  virtual ~VolumeIo() = default;
  // CreateFile of an existing object with the given access and sharing.
  virtual Result<Handle> OpenDevice(std::string_view path, uint32_t access, uint32_t share,
                                    uint32_t flags) = 0;
  // DeviceIoControl: at most out_size bytes come back.
  virtual Result<std::string> Control(Handle h, uint32_t code, std::string_view in, size_t out_size) = 0;
  // OpenFileById with a FILE_ID_DESCRIPTOR of 24 bytes.
  virtual Result<Handle> OpenFileById(Handle volume, std::string_view descriptor, uint32_t access,
                                      uint32_t share, uint32_t flags) = 0;
  virtual Result<FinalPath> FinalPathName(Handle h, uint32_t flags, uint32_t buffer_units) = 0;
  // GetVolumeInformation of a root ("C:\"): the file-system name.
  virtual Result<std::string> FileSystemName(std::string_view root) = 0;
  [[nodiscard]] virtual Error Close(Handle h) = 0;
};

// The object the journal code calls: the stand-in above unless a
// ScopedVolumeIo replaced it.
std::shared_ptr<VolumeIo> CurrentVolumeIo();

// The stand-in over the process's volume map.
std::shared_ptr<VolumeIo> NewHostVolumeIo();

// Replaces CurrentVolumeIo for its lifetime (tests).
class ScopedVolumeIo {
 public:
  explicit ScopedVolumeIo(std::shared_ptr<VolumeIo> io);
  ~ScopedVolumeIo();
  ScopedVolumeIo(const ScopedVolumeIo&) = delete;
  ScopedVolumeIo& operator=(const ScopedVolumeIo&) = delete;

 private:
  std::shared_ptr<VolumeIo> previous_;
};

// An open handle, closed on destruction by the object that opened it.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  UniqueHandle(std::shared_ptr<VolumeIo> io, Handle h) : io_(std::move(io)), h_(h) {}
  UniqueHandle(UniqueHandle&& o) noexcept : io_(std::move(o.io_)), h_(o.h_) { o.io_.reset(); }
  UniqueHandle& operator=(UniqueHandle&& o) noexcept;
  ~UniqueHandle();

  bool valid() const { return io_ != nullptr; }
  Handle get() const { return h_; }
  VolumeIo& io() const { return *io_; }
  const std::shared_ptr<VolumeIo>& io_ptr() const { return io_; }
  // Closes now and returns the closing error; a closed handle gives none.
  [[nodiscard]] Error Close();

 private:
  std::shared_ptr<VolumeIo> io_;
  Handle h_ = 0;
};

}  // namespace vellbrim::platform
