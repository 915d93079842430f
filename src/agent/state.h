// The change-tracking state that a VM snapshot carries as
// "vellbrim-state.json.blob": per disk archive the RCT id the backup stopped
// at, where the disk was attached and the provenance of that baseline, and
// the group's count of state-writing runs. It lives only in PBS.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "hyperv/records.h"
#include "pbs/backup_writer.h"
#include "pbs/client.h"
#include "pbs/session_ref.h"
#include "rctprov/rctprov.h"

namespace vellbrim::agent {

inline constexpr char kStateBlob[] = "vellbrim-state.json.blob";

struct DiskState {
  std::string DiskKey;  // "disk_key"
  std::string RCTID;    // "rct_id": the next change set's baseline; empty when none is trusted
  std::string StoreID;  // "store_id"
  uint64_t Generation = 0;
  rctprov::Record Provenance;
};

struct State {
  std::string Source;                      // "vm" for the VM backup to PBS
  std::map<std::string, DiskState> Disks;  // by archive name
  int64_t Runs = 0;                        // state-writing runs of the group, this one included

  // Two-space indented JSON, disks in byte order of their archive names,
  // empty members left out, no trailing newline.
  std::string JSON() const;
  // Stores the state as the snapshot's state blob.
  [[nodiscard]] Error Upload(const Context& ctx, pbs::BackupWriter& w) const;
};

// The provenance record of each of the kept disks, by archive name: the
// host's provenance (empty fields, with a warning logged, when it cannot be
// read) with the disk's key and chain.
std::map<std::string, rctprov::Record> provenanceRecords(
    const Context& ctx, const std::string& vm_id, const std::vector<hyperv::DiskDrive*>& keep,
    const Logger& log);

// A state read from its blob: unknown keys are ignored and a negative run
// count reads as 0; a value of the wrong kind is an error.
Result<State> parseState(std::string_view text);

// The state of one snapshot. The reader session is closed on every path.
Result<State> readStateAt(const Context& ctx, const pbs::Client& client,
                          const pbs::SnapshotRef& ref, const Logger& log);

// The newest usable state of the group, trying its snapshots from the
// newest on; none when no snapshot has one.
std::optional<State> ReadState(const Context& ctx, const pbs::Client& client,
                               std::string_view type, std::string_view id, const Logger& log);

// The archive's entry; null without a state or entry.
const DiskState* Disk(const std::optional<State>& s, std::string_view archive);

// The baseline RCT id of the archive, when its recorded disk key matches the
// current one; empty otherwise and without a state.
std::string RCTID(const std::optional<State>& s, std::string_view archive,
                  std::string_view disk_key);

// The run count of the state the next run writes: one more than the
// previous state's, saturating; 1 without one.
int64_t nextRuns(const std::optional<State>& prev);

}  // namespace vellbrim::agent
