// Descriptions of local volumes: which volume a path lies on, its file
// system, drive type and space, and the list of the host's volumes. Nothing
// is cached; each call asks the system again.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "local/target.h"

namespace vellbrim::local {

// The volume of a drive path ("E:\x") or a GUID path ("\\?\Volume{...}\x").
// A missing drive matches ErrTargetAbsent; on failure the description is
// empty.
Result<VolumeInfo> DescribeVolume(std::string_view path);
// DescribeVolume, refusing a file system other than NTFS and ReFS: the
// description then comes with the refusal.
struct Inspected {
  VolumeInfo info;
  Error err;
};
Inspected InspectVolume(std::string_view path);
// The removable and fixed drives, in letter order; a drive that cannot be
// described is left out.
std::vector<VolumeInfo> Volumes();

// The volume GUID path ("\\?\Volume{...}\") of a path.
Result<std::string> volumeRootOf(std::string_view path);
// "E:\" for a path on drive E, else empty.
std::string mountPointOf(std::string_view path);

}  // namespace vellbrim::local
