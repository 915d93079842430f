/*
 * Answers Windows volume queries from the host's volume map, with failures given as Windows error
 * codes. Methods that take a root find its entry through VolumeOf, or through DriveOf and
 * DriveEntry when the question is about a drive letter. Label and free space queries also need the
 * mapped directory to be present; the others go by the map alone.
 */
#include "platform/volume_api.h"

#include <sys/stat.h>

#include "platform/fileops.h"
#include "platform/unicode.h"
#include "platform/volumes.h"
#include "platform/winerror.h"
#include "platform/winpath.h"

namespace vellbrim::platform {
namespace {

Error Code(uint32_t code) { return Error::Of(WinError{code}); }

// The code the system gives for a root that names no volume.
uint32_t MissingCode(std::string_view root) {
  return SplitRoot(root).kind == RootKind::kShare ? kErrorBadNetpath : kErrorInvalidDrive;
}

// The volume whose root root is, present on this host.
Result<Volume> VolumeAtRoot(std::string_view root) {
  Result<Volume> v = VolumeOf(root);
  if (!v) return Fail(Code(MissingCode(root)));
  struct stat st {};
  // The root is mapped but its directory is missing or is no directory, which is kept apart from a
  // root that names no volume.
  if (::stat(v->path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Fail(Code(kErrorNotReady));
  return v;
}

// The map's entry named exactly by the drive ("E:"), if any.
std::optional<Volume> DriveEntry(std::string_view drive) {
  Result<std::vector<Volume>> all = MappedVolumes();
  // A map that cannot be read counts as having no such drive, whereas LogicalDrives reports it as
  // an error.
  if (!all) return std::nullopt;
  for (const Volume& v : *all) {
    // Trailing separators are dropped, so an entry "E:\" matches "E:", while one for a folder
    // below the drive does not.
    std::string_view name = v.volume;
    while (name.size() > 2 && (name.back() == '\\' || name.back() == '/')) name.remove_suffix(1);
    if (EqualFold(name, drive)) return v;
  }
  return std::nullopt;
}

// "E:" of a drive root such as "e:\" or "E:"; empty for anything else.
std::string DriveOf(std::string_view root) {
  // The casts matter: isalpha and toupper are undefined for negative char values.
  if (root.size() < 2 || root[1] != ':' || !std::isalpha(static_cast<unsigned char>(root[0]))) return {};
  std::string_view rest = root.substr(2);
  if (!rest.empty() && rest != "\\" && rest != "/") return {};
  return {static_cast<char>(std::toupper(static_cast<unsigned char>(root[0]))), ':'};
}

class StandIn : public VolumeApi {
 public:
  Result<std::string> VolumeNameForMountPoint(std::string_view mount_point) override {
    std::string drive = DriveOf(mount_point);
    if (drive.empty()) return Fail(Code(kErrorInvalidName));
    std::optional<Volume> v = DriveEntry(drive);
    if (!v) return Fail(Code(kErrorInvalidDrive));
    return "\\\\?\\Volume{" + v->guid + "}\\";
  }

  Result<VolumeFacts> VolumeInformation(std::string_view root) override {
    Result<Volume> v = VolumeAtRoot(root);
    if (!v) return Fail(v.error());
    return VolumeFacts{.label = v->label, .filesystem = v->filesystem};
  }

  uint32_t DriveType(std::string_view root) override {
    // There is no error to return here, so an unmapped root is reported as a drive type of its
    // own.
    if (SplitRoot(root).kind == RootKind::kShare) return VolumeOf(root) ? kDriveRemote : kDriveNoRootDir;
    Result<Volume> v = VolumeOf(root);
    if (!v) return kDriveNoRootDir;
    if (v->drivetype == "fixed") return kDriveFixed;
    if (v->drivetype == "removable") return kDriveRemovable;
    if (v->drivetype == "remote") return kDriveRemote;
    if (v->drivetype == "cdrom") return kDriveCdrom;
    if (v->drivetype == "ramdisk") return kDriveRamdisk;
    return kDriveUnknown;
  }

  Result<DiskSpace> DiskFreeSpace(std::string_view root) override {
    Result<Volume> v = VolumeAtRoot(root);
    if (!v) return Fail(v.error());
    Result<SpaceInfo> space = FreeSpace(v->path);
    if (!space) {
      std::optional<WinError> w = WinErrorOf(space.error());
      // A host error with no Windows counterpart is reported as a device error.
      return Fail(Code(w ? w->Code : kErrorIoDevice));
    }
    return DiskSpace{.total = space->total, .free = space->free};
  }

  Result<uint32_t> LogicalDrives() override {
    Result<std::vector<Volume>> all = MappedVolumes();
    if (!all) return Fail(Code(kErrorInvalidParameter));
    uint32_t mask = 0;
    for (const Volume& v : *all) {
      std::string drive = DriveOf(v.volume);
      // Bit 0 is A, so "D:" sets 1 << 3 = 8. DriveOf gives an upper-case letter, which keeps the
      // shift within 0 to 25; entries that are not drive roots are left out.
      if (!drive.empty()) mask |= 1u << (drive[0] - 'A');
    }
    return mask;
  }

  Result<std::string> NetConnection(std::string_view drive) override {
    std::string letter = DriveOf(drive);
    std::optional<Volume> v = letter.empty() ? std::nullopt : DriveEntry(letter);
    // A malformed name, an unmapped drive, a local drive and a remote one without a target all get
    // the same answer.
    if (!v || v->drivetype != "remote" || v->remote.empty()) return Fail(Code(kErrorNotConnected));
    return v->remote;
  }
};

}  // namespace

VolumeApi& VolumeStandIn() {
  static StandIn s;
  return s;
}

ApiSlot<VolumeApi>& VolumeApiSlot() {
  // Built on first use, after the instance it is given, so it is also destroyed before that
  // instance.
  static ApiSlot<VolumeApi> slot(VolumeStandIn());
  return slot;
}

}  // namespace vellbrim::platform
