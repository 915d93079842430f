// VM restore from a VM snapshot: the disk images written out as new VHDX
// files below a destination folder and, on request, the VM registered again
// in Hyper-V, by importing its configuration bundle or, without one, by
// creating it from its description. The restored VM is never started.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "pbs/backup_reader.h"
#include "pbs/client.h"
#include "pbs/fixed_index.h"
#include "pbs/session_ref.h"

namespace vellbrim::agent {

inline constexpr char kVMDescriptionBlob[] = "hyperv-vm.json.blob";

struct RestoreOptions {
  std::string BackupID{};
  int64_t BackupTime = 0;  // Unix seconds; 0 is the newest snapshot
  std::string DestDir{};
  std::string NewName{};  // empty: the described name followed by " (restored)"
  bool Register = false;
  bool KeepMAC = false;
  bool Connect = false;
  int Workers = 0;  // parallel chunk downloads per disk; below 1 means 4
};

// The snapshot of the group at time (Unix seconds): time 0 picks the newest
// finished one, any other time exactly that snapshot.
Result<pbs::SnapshotRef> ResolveSnapshot(const Context& ctx, const pbs::Client& client,
                                         std::string_view type, std::string_view id, int64_t time);

// Restores the VM of the snapshot; returns at the first failure, leaving the
// disks restored before it in place.
[[nodiscard]] Error RestoreVM(const Context& ctx, const pbs::Client& client,
                              const RestoreOptions& opts, const Logger& log);

// Writes the image of index (of the image archive, read through reader)
// into a new VHDX of the image's size at target; on failure the file is
// deleted.
[[nodiscard]] Error restoreDisk(const Context& ctx, pbs::BackupReader& reader,
                                std::string_view archive, const pbs::FixedIndex& index,
                                const std::string& target, int workers, const Logger& log);

// A name usable as one folder or file name: <, >, :, /, \, |, ?, *, " and
// control characters become "_", and so does every dot of a name made only
// of dots, so that it never names the folder itself or its parent.
std::string safeFileName(std::string_view name);

}  // namespace vellbrim::agent
