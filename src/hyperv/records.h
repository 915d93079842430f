// The records that the Hyper-V scripts return, their decoding from the
// scripts' JSON and the JSON form of a VM description that backups store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/error.h"
#include "core/json_writer.h"
#include "hypervcfg/plan.h"

namespace vellbrim::hyperv {

// One VM of the host's inventory.
struct VMSummary {
  std::string Name;
  std::string ID;  // "Id": the GUID text
  std::string State;
  int Generation = 0;
  std::string Version;
};

struct DiskDrive {
  std::string ControllerType;  // IDE or SCSI
  int ControllerNumber = 0;
  int ControllerLocation = 0;
  std::string Path;  // the attached file; empty for a drive without one
  // Ancestors of Path, nearest parent first; ChainError says why the walk
  // stopped early.
  std::vector<std::string> Chain;
  std::string ChainError;
  // Set by the VM backup, never by the script.
  std::string Archive;
  uint64_t VirtualSize = 0;

  // The disk key, "<type>:<number>:<location>" (SCSI:0:1): the one name of
  // a disk's attachment point throughout the system.
  std::string Key() const;
};

struct NIC {
  std::string Name;
  std::string SwitchName;
  std::string MacAddress;
  bool DynamicMac = false;
  std::string VlanMode;  // Access, Untagged, ...
  int VlanID = 0;        // "VlanId"
};

// A VM's description. The fields from Host on are set by the VM backup.
struct VMInfo {
  std::string Name;
  std::string ID;  // "Id"
  std::string State;
  int Generation = 0;
  std::string Version;
  int ProcessorCount = 0;
  uint64_t MemoryStartup = 0;
  bool DynamicMemory = false;
  uint64_t MemoryMinimum = 0;
  uint64_t MemoryMaximum = 0;
  std::string Notes;
  std::string Path;
  // Generation 2 only; absent on generation 1.
  std::optional<std::string> SecureBoot;
  std::optional<std::string> SecureBootTemplate;
  bool TpmEnabled = false;
  // The key of the first hard disk in the boot order; absent when there is
  // none and on generation 1.
  std::optional<std::string> FirstBootDisk;
  std::vector<DiskDrive> Disks;
  std::vector<NIC> Nics;
  std::string Host;
  std::string Consistency;
  Clock::time_point BackupTime{};  // the zero time when not set
  std::string AgentVersion;
  bool HasVmgs = false;
};

// The paths of a VM's configuration files (not serialised): the bundle that
// Plan of hypervcfg accepted.
using ConfigFiles = hypervcfg::Bundle;

// What ties a change-tracking baseline to this host and VM; UTC times in
// .NET's round-trip form, empty when they could not be read.
struct Provenance {
  std::string Boot;       // "boot"
  std::string VMMS;       // "vmms"
  std::string VMID;       // "vm_id"
  std::string VMCreated;  // "vm_created"
};

// How a recovery checkpoint is taken.
enum Consistency : int { AppConsistent = 1, CrashConsistent = 2 };
// "application" for AppConsistent, "crash" for every other value.
std::string_view String(Consistency c);

// A recovery checkpoint this agent created; the orchestration also builds
// one from a registry entry or a StaleCheckpoint to remove it.
struct Checkpoint {
  std::string WMIPath{};     // "WmiPath": the settings object's WMI path
  std::string InstanceID{};  // "InstanceId": its WMI instance id
  std::string VMID{};        // "VmId": VirtualSystemIdentifier; left out when empty
  std::vector<std::string> DiskPaths{};
};

// A recovery checkpoint found on a VM.
struct StaleCheckpoint {
  std::string WMIPath;       // "WmiPath"
  std::string InstanceID;    // "InstanceId"
  std::string Name;          // "Name": the element name
  std::string CreationTime;  // host local time with its offset, .NET round-trip form
  double AgeHours = 0;
};

// The guest's backup integration component.
struct GuestVSS {
  bool Present = false;
  bool Enabled = false;
  bool OK = false;
  std::string Status;  // status descriptions joined with "; "

  bool Usable() const { return Present && Enabled && OK; }
  std::string String() const;
};

// A reference point: the change-tracking baseline a checkpoint turns into.
struct ReferencePoint {
  std::string WMIPath;                // "WmiPath"
  std::string InstanceID;             // "InstanceId"
  std::string ElementName;
  Clock::time_point CreationTime{};   // zero when Hyper-V's date could not be read
  int64_t Type = 0;                   // ReferencePointType
  std::vector<std::string> RCTIDs;    // "RctIds"
};

// The outcome of a checkpoint removal and how far the merge got.
struct MergeResult {
  bool Verified = false;  // the checkpoint's disks were known, so the merge was watched
  bool Merged = false;    // no differencing file of the checkpoint was attached at the end
  std::vector<std::string> ActiveDisks;  // the VM's attached disk files at the last look
  std::vector<std::string> Leaked;       // attached .avhd/.avhdx files outside the parents
  double Seconds = 0;                    // the removal method's stopwatch, one decimal
  std::string Note;                      // remarks joined with "; "
  std::optional<hyperv::ReferencePoint> ReferencePoint;  // the kept reference point
};

// Decoding as the scripts' JSON is read: unknown keys are ignored, null
// leaves the zero value, a value of the wrong kind is an error.
[[nodiscard]] Error decodeVMSummary(const nlohmann::json& v, VMSummary& out);
[[nodiscard]] Error decodeDiskDrive(const nlohmann::json& v, DiskDrive& out);
[[nodiscard]] Error decodeNIC(const nlohmann::json& v, NIC& out);
[[nodiscard]] Error decodeVMInfo(const nlohmann::json& v, VMInfo& out);
[[nodiscard]] Error decodeProvenance(const nlohmann::json& v, Provenance& out);
[[nodiscard]] Error decodeVMSummaries(const nlohmann::json& v, std::vector<VMSummary>& out);
[[nodiscard]] Error decodeCheckpoint(const nlohmann::json& v, Checkpoint& out);
[[nodiscard]] Error decodeGuestVSS(const nlohmann::json& v, GuestVSS& out);
[[nodiscard]] Error decodeStaleCheckpoints(const nlohmann::json& v,
                                          std::vector<StaleCheckpoint>& out);
// A CreationTime that is null or cannot be read leaves the zero time.
[[nodiscard]] Error decodeReferencePoint(const nlohmann::json& v, ReferencePoint& out);
[[nodiscard]] Error decodeReferencePoints(const nlohmann::json& v,
                                         std::vector<ReferencePoint>& out);
[[nodiscard]] Error decodeMergeResult(const nlohmann::json& v, MergeResult& out);
// A JSON string (the new VM id of an import or creation).
[[nodiscard]] Error decodeString(const nlohmann::json& v, std::string& out);

// Writes the description with its keys in declared order: Host,
// Consistency, BackupTime, AgentVersion and the disks' Chain, ChainError,
// Archive and VirtualSize left out when empty or zero; the firmware fields
// null when absent; HasVmgs always.
void WriteVMInfo(JsonWriter& w, const VMInfo& info);
std::string VMInfoJSON(const VMInfo& info);

// The checkpoint with the keys WmiPath, InstanceId, VmId (left out when
// empty) and DiskPaths.
void WriteCheckpoint(JsonWriter& w, const Checkpoint& cp);
void WriteReferencePoint(JsonWriter& w, const ReferencePoint& rp);

}  // namespace vellbrim::hyperv
