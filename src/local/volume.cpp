/*
 * Turns a path into its volume GUID root and gathers the facts of that volume afresh through the
 * current VolumeApi. DescribeVolume is the centre: it resolves the root first, since the later
 * queries take the root and not the path. InspectVolume adds the file system rule on top, and
 * Volumes runs DescribeVolume over the drive letters.
 */
#include "local/volume.h"

#include "core/gotext.h"
#include "core/text.h"
#include "local/path_text.h"
#include "platform/unicode.h"
#include "platform/volume_api.h"

namespace vellbrim::local {
namespace {

std::string DriveTypeName(uint32_t t) {
  switch (t) {
    case platform::kDriveRemovable: return "removable";
    case platform::kDriveFixed: return "fixed";
    case platform::kDriveRemote: return "remote";
    default: return "unknown";
  }
}

// The path without a leading "\\?\" before a drive letter: "\\?\E:\x"
// is the same place as "E:\x".
std::string_view DropLongDrivePrefix(std::string_view p) {
  // In "\\?\E:\x" the colon is at index 5, so four characters go. A "\\?\Volume{" path has a
  // letter there and stays whole.
  if (p.starts_with("\\\\?\\") && p.size() >= 6 && p[5] == ':') p.remove_prefix(4);
  return p;
}

}  // namespace

Result<std::string> volumeRootOf(std::string_view path) {
  std::string_view p = TrimSpace(path);
  if (UpperASCII(p).starts_with("\\\\?\\VOLUME{")) {
    size_t close = p.find('}');
    if (close == std::string_view::npos) return Fail(Errorf("local: {} is not a volume path", Quote(path)));
    // For "\\?\Volume{ab}\x" the brace is at 13, so ten characters from index 4 give "Volume{ab}",
    // and the result is "\\?\Volume{ab}\".
    return "\\\\?\\" + std::string(p.substr(4, close - 4 + 1)) + "\\";
  }
  p = DropLongDrivePrefix(p);
  if (p.size() >= 2 && p[1] == ':') {
    // Windows wants a mount point name to end in a backslash, so "E:\x" is looked up as "E:\".
    Result<std::string> name =
        platform::CurrentVolumeApi().VolumeNameForMountPoint(std::string(p.substr(0, 2)) + "\\");
    if (!name) return Fail(volumeErr(name.error()));
    return name;
  }
  return Fail(Errorf("local: {} is neither a drive path nor a volume path", Quote(path)));
}

std::string mountPointOf(std::string_view path) {
  std::string_view p = DropLongDrivePrefix(TrimSpace(path));
  if (p.size() < 2 || p[1] != ':') return {};
  return UpperASCII(p.substr(0, 2)) + "\\";
}

Result<VolumeInfo> DescribeVolume(std::string_view path) {
  platform::VolumeApi& api = platform::CurrentVolumeApi();
  VolumeInfo info;
  Result<std::string> root = volumeRootOf(path);
  if (!root) return Fail(root.error());
  info.Root = *root;
  Result<platform::VolumeFacts> facts = api.VolumeInformation(info.Root);
  if (!facts) return Fail(volumeErr(facts.error()));
  info.Label = facts->label;
  info.FileSystem = facts->filesystem;
  info.MountPoint = mountPointOf(path);
  info.DriveType = DriveTypeName(api.DriveType(info.Root));
  Result<platform::DiskSpace> space = api.DiskFreeSpace(info.Root);
  if (!space) return Fail(volumeErr(space.error()));
  info.TotalBytes = space->total;
  info.FreeBytes = space->free;
  // Upper case makes the test independent of how the system spells the name, such as "ReFS".
  const std::string fs = UpperASCII(info.FileSystem);
  info.Supported = fs == "NTFS" || fs == "REFS";
  return info;
}

Inspected InspectVolume(std::string_view path) {
  Result<VolumeInfo> info = DescribeVolume(path);
  if (!info) return {{}, info.error()};
  if (!info->Supported) {
    return {*info, Errorf("local: {} is {}; the store needs NTFS or ReFS (exFAT has no sparse files, "
                          "no journal, and no honest flush)",
                          info->Root, info->FileSystem)};
  }
  return {*info, {}};
}

std::vector<VolumeInfo> Volumes() {
  platform::VolumeApi& api = platform::CurrentVolumeApi();
  std::vector<VolumeInfo> out;
  Result<uint32_t> mask = api.LogicalDrives();
  // A failed query gives an empty list, the same as a host with no drives.
  if (!mask) return out;
  for (int i = 0; i < 26; ++i) {
    // Bit 0 stands for A and bit 4, value 16, for E, so counting upward gives letter order.
    if ((*mask & (1u << i)) == 0) continue;
    const std::string root = std::string(1, static_cast<char>('A' + i)) + ":\\";
    uint32_t type = api.DriveType(root);
    // The type is tested first, so a network drive is passed over without being asked for its
    // label or space.
    if (type != platform::kDriveRemovable && type != platform::kDriveFixed) continue;
    if (Result<VolumeInfo> info = DescribeVolume(root)) out.push_back(std::move(*info));
  }
  return out;
}

}  // namespace vellbrim::local
