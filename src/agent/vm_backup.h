// Backing up one Hyper-V VM into one PBS snapshot of type "vm": the disks
// read through a recovery checkpoint as fixed-index images, the change
// tracking state, the configuration bundle, the VM description and the PVE
// configuration, in a session that is started again when its connection
// is lost.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "config/config.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "hyperv/records.h"
#include "pbs/backup_writer.h"
#include "pbs/client.h"
#include "vmresult/result.h"

namespace vellbrim::agent {

// Backs vm up. Every outcome is in the result; it never throws.
vmresult::VMResult BackupVM(const Context& ctx, const config::Config& cfg,
                            const pbs::Client& client, const hyperv::VMSummary& vm,
                            const Logger& log);

// The VM description blob: info as two-space indented JSON.
std::string vmDescription(const hyperv::VMInfo& info);

// How change tracking limits what a disk backup reads.
struct rctPlan {
  bool Enabled = false;  // hyperv.rct
  std::string SinceID;   // the previous run's RCT id; empty without a baseline
  bool Compare = false;  // an audit: read every block and check the change set
};

// Bytes read, bytes in all, bytes sent so far.
using diskProgressFunc = std::function<void(uint64_t done, uint64_t total, uint64_t sent)>;
using warningFunc = std::function<void(const std::string&)>;

struct diskRun {
  vmresult::DiskResult Res;  // filled as far as the disk got
  Error Err;
};

// Uploads disk as the image archive disk.Archive of the session w, and sets
// its VirtualSize. Failures to open, size or attach the disk are not
// retryable; upload errors come back as the upload gave them.
diskRun backupDisk(const Context& ctx, pbs::BackupWriter& w, hyperv::DiskDrive& disk,
                   int workers, const rctPlan& plan, const Logger& log,
                   const diskProgressFunc& progress, const warningFunc& warn);

// The upload's progress turned into at most about two callbacks a second
// and one "progress" record every 30 s, a final one of each included.
// Called from one task at a time.
class uploadProgress {
 public:
  uploadProgress(std::string archive, uint64_t size, diskProgressFunc fn, Logger log);
  void operator()(uint64_t blocks_done, uint64_t blocks, uint64_t sent);

 private:
  std::string archive_;
  uint64_t size_;
  diskProgressFunc fn_;
  Logger log_;
  bool called_ = false;
  Clock::time_point last_call_{};
  Clock::time_point last_record_;
  uint64_t record_blocks_ = 0;
  uint64_t record_sent_ = 0;
};

}  // namespace vellbrim::agent
