/*
 * Opens files by their 64-bit id on a Windows volume and turns the handle back into a path. A
 * volume handle from OpenVolumeForIDs or OpenPathForIDs comes first; PathByID and PathByIDOnDevice
 * then go through ByID and differ in whether the name has a DOS or a device form. Files opened by
 * id share the volume's I/O object.
 */
#include "usn/ids.h"

#include "core/syserror.h"
#include "platform/winerror.h"
#include "usn/journal.h"
#include "core/little_endian.h"

namespace vellbrim::usn {
namespace {

constexpr uint32_t kPathBufferUnits = 512;
constexpr uint32_t kFileIDDescriptorSize = 24;

// The final path with the given volume form, asked again with the size the
// system says it needs when the first buffer was too small.
Result<std::string> FinalPath(const platform::UniqueHandle& file, uint32_t volume_form) {
  const uint32_t flags = platform::kFileNameNormalized | volume_form;
  Result<platform::FinalPath> p = file.io().FinalPathName(file.get(), flags, kPathBufferUnits);
  if (!p) return Fail(p.error());
  // On success Windows reports the length without the closing null, otherwise the size it needs. A
  // length of 600 thus leads to a second call with 601 units; if that is too small as well, the
  // path may have grown in between, and an error ends the attempt instead of a loop.
  if (p->length >= kPathBufferUnits) {
    const uint32_t units = p->length + 1;
    p = file.io().FinalPathName(file.get(), flags, units);
    if (!p) return Fail(p.error());
    if (p->length >= units) return Fail(Errorf("the final path needs {} characters, more than asked", p->length));
  }
  return std::move(p->path);
}

Result<std::string> ByID(const platform::UniqueHandle& volume, uint64_t id,
                         Result<std::string> (*path_of)(const platform::UniqueHandle&)) {
  Result<platform::UniqueHandle> file = OpenByID(volume, id);
  if (!file) {
    std::optional<platform::WinError> w = platform::WinErrorOf(file.error());
    // Both codes are taken to mean that the id names no file, so callers can tell that from other
    // failures by ErrNotExist.
    if (w && (w->Code == platform::kErrorFileNotFound || w->Code == platform::kErrorInvalidParameter)) {
      return Fail(ErrNotExist);
    }
    return Fail(file.error());
  }
  Result<std::string> path = path_of(*file);
  (void)file->Close();
  return path;
}

}  // namespace

Result<platform::UniqueHandle> OpenVolumeForIDs(std::string_view volume) {
  Result<std::string> path = volumePath(volume);
  if (!path) return Fail(path.error());
  return OpenPathForIDs(*path);
}

Result<platform::UniqueHandle> OpenPathForIDs(std::string_view path) {
  std::shared_ptr<platform::VolumeIo> io = platform::CurrentVolumeIo();
  Result<platform::Handle> h = io->OpenDevice(
      openPath(path), platform::kGenericRead,
      platform::kFileShareRead | platform::kFileShareWrite | platform::kFileShareDelete, 0);
  if (!h) return Fail(h.error());
  return platform::UniqueHandle(io, *h);
}

Result<platform::UniqueHandle> OpenByID(const platform::UniqueHandle& volume, uint64_t id) {
  // Little-endian layout: size at 0, type at 4, id at 8. The id field is 16 bytes wide, so bytes
  // 16 to 23 are filled with zeros.
  std::string descriptor;
  le::Put(descriptor, kFileIDDescriptorSize, 4);
  le::Put(descriptor, 0, 4);  // a plain 64-bit file id
  le::Put(descriptor, id, 8);
  descriptor.resize(kFileIDDescriptorSize, '\0');
  // Backup semantics let Windows open directories as well, and attribute access is enough to ask
  // for a name.
  Result<platform::Handle> h = volume.io().OpenFileById(
      volume.get(), descriptor, platform::kFileReadAttributes,
      platform::kFileShareRead | platform::kFileShareWrite | platform::kFileShareDelete,
      platform::kFileFlagBackupSemantics);
  if (!h) return Fail(h.error());
  return platform::UniqueHandle(volume.io_ptr(), *h);
}

Result<std::string> PathOf(const platform::UniqueHandle& file) {
  Result<std::string> p = FinalPath(file, platform::kVolumeNameDos);
  if (!p) return Fail(p.error());
  // For example, \\?\C:\a becomes C:\a.
  if (p->starts_with("\\\\?\\")) p->erase(0, 4);
  return p;
}

Result<std::string> PathOfDevice(const platform::UniqueHandle& file) {
  Result<std::string> p = FinalPath(file, platform::kVolumeNameNT);
  if (!p) return Fail(p.error());
  // \Device\HarddiskVolume3\a becomes \\?\GLOBALROOT\Device\HarddiskVolume3\a, which needs no
  // drive letter.
  return "\\\\?\\GLOBALROOT" + *p;
}

Result<std::string> PathByID(const platform::UniqueHandle& volume, uint64_t id) {
  return ByID(volume, id, PathOf);
}

Result<std::string> PathByIDOnDevice(const platform::UniqueHandle& volume, uint64_t id) {
  return ByID(volume, id, PathOfDevice);
}

}  // namespace vellbrim::usn
