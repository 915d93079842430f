// The registry of the recovery checkpoints this agent created
// ("checkpoints.json" in the data directory), so that a checkpoint left by a
// run that died is removed later, and one made by anybody else never is.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"

namespace vellbrim::checkpoint {

// One recovery checkpoint this agent created. The registry's key is
// InstanceID, compared without regard to case.
struct Owner {
  std::string VMID{};           // "vm_id": the VM that carries the checkpoint
  std::string VM{};             // "vm": the VM's name at creation
  std::string InstanceID{};     // "instance_id": the checkpoint's WMI instance id
  std::string WMIPath{};        // "wmi_path": its WMI object path; left out when empty
  Clock::time_point Created{};  // "created": when the agent recorded it
  int64_t PID = 0;              // "pid": the creating process; left out when 0
  int64_t Attempts = 0;         // "attempts": failed removals; left out when 0
  std::string LastError{};      // "last_error": the last failed removal; left out when empty
};

// A checkpoint found on a VM (or just created), as Decide judges it.
enum Kind : int { KindUnknown = 0, KindRecovery = 1, KindStandard = 2 };
// "unknown", "recovery" or "standard"; any other value reads "unknown".
std::string_view String(Kind k);

struct Checkpoint {
  std::string VMID{};
  std::string InstanceID{};
  std::string WMIPath{};
  checkpoint::Kind Kind = KindUnknown;
  Clock::time_point Created{};  // as Hyper-V reports it; zero when it gives none
  std::vector<std::string> DiskPaths{};
};

// The situation of the process that asks Decide.
struct Context {
  int64_t CurrentPID = 0;      // this agent process
  bool RunInProgress = false;  // another agent process is running a backup
  // When this process started; a row created before it was written by an
  // earlier process that had the same id. Zero: unknown, every row with
  // CurrentPID counts as this process's.
  Clock::time_point ProcessStarted{};
};

// Only RemoveOwned allows removal; every other value keeps the checkpoint.
enum Decision : int {
  KeepNotRecovery = 0,
  KeepNotRecorded = 1,
  KeepOtherVM = 2,
  KeepRunInProgress = 3,
  RemoveOwned = 4,
};

struct Verdict {
  checkpoint::Decision decision = KeepNotRecovery;
  std::string reason;
};

// The registry path inside a data directory, joined in the directory's form.
std::string Path(std::string_view data_dir);

// The rows of the registry at path, in file order, without rows whose
// instance id is blank. A missing, empty or blank file is an empty list.
vellbrim::Result<std::vector<Owner>> Load(const std::string& path);
// Replaces the registry with owners: written to a new temporary file in the
// same folder, flushed and renamed over it. A failure leaves the old file
// whole and removes the temporary one.
[[nodiscard]] Error Save(const std::string& path, const std::vector<Owner>& owners);

// Inserts o, or updates the row with its instance id, which keeps its own
// Attempts and LastError. Record, Forget and MarkFailed each run their whole
// load, change and save under one process-wide lock; an unreadable registry
// fails them and is left as it is.
[[nodiscard]] Error Record(const std::string& path, const Owner& o);
// Drops the row of instance_id; without one nothing is written.
[[nodiscard]] Error Forget(const std::string& path, std::string_view instance_id);
// Counts one more failed removal for the row of instance_id and keeps the
// cause's text (its first 400 bytes, cut at a character boundary, then
// "..."); an empty cause keeps the last text. Without a row nothing is
// written.
[[nodiscard]] Error MarkFailed(const std::string& path, std::string_view instance_id,
                               const Error& cause);

// The row for a checkpoint just created; now is stored in UTC.
Owner OwnerFor(std::string_view vm_id, std::string_view vm_name, const Checkpoint& cp, int64_t pid,
               Clock::time_point now);

// Equal under simple case folding; nothing is trimmed.
bool SameInstance(std::string_view a, std::string_view b);
// The first row of owners with instance_id, or null; an empty id finds
// nothing.
const Owner* Find(const std::vector<Owner>& owners, std::string_view instance_id);

// Whether this agent may remove cp, and why.
Verdict Decide(const Checkpoint& cp, const std::vector<Owner>& owners, const Context& ctx);

// The differencing disks (".avhdx", ".avhd") among paths, each once, as
// given.
std::vector<std::string> Deltas(const std::vector<std::string>& paths);
// The rows, in registry order, whose VM is not among the present ones.
std::vector<Owner> DeletedVMEntries(const std::vector<Owner>& owners,
                                    const std::vector<std::string>& present);

}  // namespace vellbrim::checkpoint
