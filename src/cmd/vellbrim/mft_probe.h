// mft-probe: a folder's files listed straight from its volume's $MFT,
// compared with an ordinary directory walk of the same folder.
#pragma once

#include <string>
#include <vector>

#include "cmd/vellbrim/dispatch.h"
#include "core/error.h"
#include "ntfs/report.h"
#include "ntfs/volume.h"

namespace vellbrim::cli {

struct mftListing {
  std::vector<ntfs::File> files;
  ntfs::Stats stats;
};

int mftProbeCommand(const Args& args);

// Opens device, reads its $MFT and lists the files below subdir; the device
// is closed before it returns.
Result<mftListing> enumerateMFT(const std::string& device, const std::string& subdir);

// The regular files below root (a Windows-form or host folder), symbolic
// links not followed nor listed, sorted by "/"-joined relative path.
Result<std::vector<ntfs::Observation>> walkFiles(const std::string& root);

}  // namespace vellbrim::cli
