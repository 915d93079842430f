// The volume map: where the Windows volumes the system reasons about (drive
// letters, share roots, shadow-copy devices) live on this host, and what file
// system and serial each declares. Every file-system call turns its
// Windows-form path into a host path here.
//
// The setting VELLBRIM_VOLUMES names a JSON file that replaces the default
// map ("C:" on "/", NTFS). The file is a list of volumes:
//
//   [
//     {"volume": "C:", "path": "/srv/c", "filesystem": "NTFS", "serial": 1234},
//     {"volume": "\\\\nas\\backups", "path": "/mnt/nas"},
//     {"volume": "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy12",
//      "path": "/srv/shadow12", "filesystem": "NTFS", "serial": 1234}
//   ]
//
// "volume" and "path" (an absolute host directory) are required;
// "filesystem" defaults to "NTFS" and "serial" to 0. The optional "device"
// names the host file or block device (an NTFS image, say) behind the raw
// volume "\\.\X:" of a drive (see raw_volume.h). A volume is named by a
// path root (see SplitRoot in winpath.h), optionally followed by folders
// below it; each shadow-copy device is a root, and so a volume, of its own.
//
// Optional keys that describe a volume as the system would:
//   "guid"      the volume's GUID, with or without braces; when absent one is
//               derived from the volume's name, so it stays the same between
//               runs. "\\?\Volume{<guid>}\..." paths reach the volume.
//   "label"     the volume label (empty by default).
//   "drivetype" "fixed" (default), "removable", "remote", "cdrom" or
//               "ramdisk".
//   "remote"    for a drive whose drivetype is "remote", the share it is
//               connected to ("\\server\share").
//   "state"     an absolute host directory holding the volume's change
//               journal as journal_files.h lays it out; a volume without it
//               has no journal at all.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vellbrim::platform {

inline constexpr char kVolumesSetting[] = "VELLBRIM_VOLUMES";
inline constexpr uint64_t kDefaultVolumeSerial = 0x5642A1C3;

struct Volume {
  // "C:", "\\server\share" or a device path such as
  // "\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy12".
  std::string volume;
  // The host directory holding the volume's root.
  std::string path;
  std::string filesystem;
  uint64_t serial = 0;
  // Lower-case, without braces; filled from the name when not given.
  std::string guid = {};
  std::string label = {};
  std::string drivetype = {};  // "fixed" when not given
  std::string remote = {};
  // The host folder of the change-journal stand-in's files; empty for none.
  std::string state = {};
  // The host file or block device behind the raw volume; empty when none.
  std::string device = {};
};

// The GUID a volume without a "guid" key gets: derived from its name, read
// without regard to case.
std::string DerivedVolumeGuid(std::string_view volume_name);

class VolumeMap {
 public:
  // An empty map.
  VolumeMap() = default;
  // "C:" on "/", NTFS, kDefaultVolumeSerial.
  static VolumeMap Default();
  // A map in the file layout described above.
  static Result<VolumeMap> Parse(std::string_view json);
  static Result<VolumeMap> Load(const std::string& file);

  // Adds v, replacing a volume of the same name (compared without case). A
  // name without a complete root, or with "." or "..", is refused.
  [[nodiscard]] Error Put(Volume v);

  // The volume holding windows_path: once "." and ".." are resolved, the
  // volume of the same root whose folders lead the path's, the most folders
  // winning; names are compared without case, and "\\?\C:" and
  // "\\?\UNC\srv\share" name "C:" and "\\srv\share". A ".." above the
  // path's root (a drive, share or device such as one shadow copy) is
  // refused, so no path reaches a sibling volume or the host folder above.
  // "\\?\Volume{<guid>}\rest" names the volume with that GUID.
  Result<Volume> VolumeOf(std::string_view windows_path) const;
  // The host path of windows_path, resolved as VolumeOf resolves it.
  Result<std::string> HostPath(std::string_view windows_path) const;

  // The Windows-form path of host_path (absolute, on this host): the volume
  // whose host folder holds it, the deepest folder winning, followed by the
  // rest of host_path. Fails when no volume holds it.
  Result<std::string> WindowsPathOf(std::string_view host_path) const;

  const std::vector<Volume>& volumes() const { return volumes_; }

 private:
  struct Resolved;
  Result<Resolved> Resolve(std::string_view windows_path) const;
  Result<Resolved> ResolveGuid(std::string_view windows_path, std::string_view root,
                               std::string_view rest) const;

  std::vector<Volume> volumes_;
};

// The map VELLBRIM_VOLUMES names, or the default map when it is unset.
Result<VolumeMap> LoadVolumeMapFromEnvironment();

// The same operations on the process's map, loaded on first use by
// LoadVolumeMapFromEnvironment; a load failure is returned by every call.
Result<Volume> VolumeOf(std::string_view windows_path);
Result<std::string> HostPath(std::string_view windows_path);
// The volumes of the process's map.
Result<std::vector<Volume>> MappedVolumes();
Result<std::string> WindowsPathOf(std::string_view host_path);

// Replaces the process's map for its lifetime (tests).
class ScopedVolumeMap {
 public:
  explicit ScopedVolumeMap(VolumeMap map);
  ~ScopedVolumeMap();
  ScopedVolumeMap(const ScopedVolumeMap&) = delete;
  ScopedVolumeMap& operator=(const ScopedVolumeMap&) = delete;

 private:
  std::shared_ptr<const Result<VolumeMap>> previous_;
};

}  // namespace vellbrim::platform
