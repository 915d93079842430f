// The records of one VM backed up into the local store: the VM's result,
// one record per disk written, and the run record the local summary reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/json_writer.h"

namespace vellbrim::agent {

struct LocalDiskResult {
  std::string Archive;
  std::string Path;
  std::string Key;       // "<controller type>:<number>:<location>"
  std::string ReadMode;  // "full", "rct" or "compare"
  uint64_t Generation = 0;
  uint64_t SizeBytes = 0;
  uint64_t TotalChunks = 0;     // 4 MiB blocks of the disk
  uint64_t UploadedChunks = 0;  // BlocksWritten
  uint64_t ReusedChunks = 0;    // BlocksSkipped
  int64_t BlocksWritten = 0;
  int64_t BlocksZeroed = 0;
  int64_t BlocksSkipped = 0;
  int64_t BytesRead = 0;
  int64_t BytesWritten = 0;
  int64_t RollbackBytes = 0;
  vellbrim::Duration Duration{0};  // not written

  void WriteJson(JsonWriter& w) const;
};

struct LocalResult {
  std::string VM;
  std::string BackupID;
  std::string Consistency;  // "application" or "crash"; empty without a checkpoint
  std::string StoreRoot;
  std::vector<LocalDiskResult> Disks;  // in archive order
  std::vector<std::string> Warnings;   // left out when empty
  vellbrim::Duration Duration{0};      // not written

  void WriteJson(JsonWriter& w) const;
  std::string JSON(bool indent = false) const;
};

// One VM of a local-store stage.
struct LocalVMRun {
  LocalResult Res;
  Error Err;
};

}  // namespace vellbrim::agent
