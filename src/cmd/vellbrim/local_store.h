// The local store as the console commands reach it: the store target on a
// volume or a share, one VM's disk found by the VM's recorded name, and a
// generation written out as a fixed VHD or a dynamic VHDX.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "local/disk.h"
#include "local/restore.h"
#include "local/volume_target.h"

namespace vellbrim::cli {

// The target of a store root: a share path or a mapped network drive
// through the share layer as share_user, any other root as a local volume,
// where share flags are refused.
Result<std::shared_ptr<local::VolumeTarget>> openStore(std::string_view root,
                                                       std::string_view share_user,
                                                       const std::string& share_secret);

// Refuses a volume store root that is a file, or lies below one, since the
// store's folders can never be made there; the message names the file as
// root spells it. A path that cannot be looked at is left to the store.
[[nodiscard]] Error refuseFileStoreRoot(const std::string& root);

struct StoreDisk {
  local::Disk disk;
  std::string vmPath;    // "vms/<VM folder>"
  std::string diskPath;  // vmPath + "/<disk folder>"
  std::string folder;    // the disk folder
};

// The disk of the VM whose recorded name is vm (letter case counts): the
// folder disk_dir, or the VM's only disk folder when disk_dir is empty.
// shown_root names the store in the refusals.
Result<StoreDisk> resolveStoreDisk(const std::shared_ptr<local::VolumeTarget>& t,
                                   std::string_view vm, std::string_view disk_dir,
                                   std::string_view shown_root);

// Refuses an output path that resolves inside the store t, whatever the
// form it is given in (a drive letter, "..", a share path, a link), so that a
// restore never writes into the store it reads. shown_root names the store.
[[nodiscard]] Error refuseOutputInStore(const local::VolumeTarget& t, const std::string& out,
                                        std::string_view shown_root);

// Writes generation gen as a fixed VHD at out (a Windows-form or host
// path): the whole image, zeros included, then the footer. The file is
// written under a temporary name in out's folder and replaces out only when
// complete; on any failure out stays as it was.
[[nodiscard]] Error restoreFixed(local::Disk& d, uint64_t gen, const std::string& out,
                                 local::RestoreStats& stats);

// Writes generation gen into a new dynamic VHDX of that generation's size at out,
// only non-zero blocks written. out must not exist; the disk is made under
// a temporary name in out's folder and takes out's name only when complete.
// A failure to close the finished disk is handed to warn, and the restore
// still succeeds.
[[nodiscard]] Error restoreDynamic(local::Disk& d, uint64_t gen, const std::string& out,
                                   local::RestoreStats& stats,
                                   const std::function<void(const Error&)>& warn);

}  // namespace vellbrim::cli
