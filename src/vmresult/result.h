// The result records of one VM backup: what the backup returns, what the
// run observer receives when the VM finishes, and what the run summary is
// built from.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "pbs/upload_image.h"

namespace vellbrim::vmresult {

struct DiskResult {
  std::string Archive;   // "drive-scsi0.img.fidx"
  std::string Path;      // the virtual disk file on the host
  std::string Key;       // "<controller type>:<number>:<location>"
  std::string RCTID;     // the change-tracking id for the next run; empty without
  std::string ReadMode;  // "full", "rct" or "compare"
  // None when the upload did not complete.
  std::optional<pbs::ImageStats> Stats;
};

struct VMResult {
  std::string VM;
  std::string BackupID;
  Clock::time_point BackupTime{};  // the zero time when no snapshot was written
  std::string Consistency;         // "application" or "crash"; empty before the checkpoint
  std::vector<DiskResult> Disks;   // in archive order
  std::vector<std::string> Warnings;
  Error Err;
  vellbrim::Duration Duration{0};
};

}  // namespace vellbrim::vmresult
