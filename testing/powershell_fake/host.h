// The fake's model of a Hyper-V host, for the inventory, checkpoint,
// reference point and import operations: "host.json" in the fake's folder
// describes the VMs, and a call that no scenario rule answers is answered
// from it, the model changed in place (under the caller's lock).
//
// host.json:
//   {"host": "HV01", "next": 1, "boot": "<UTC>", "vmms": "<UTC>", "vms": [vm, ...]}
// vm:
//   {"id": "<lower-case GUID>", "name": "web01", "disks": ["D:\\VMs\\web01.vhdx"],
//    "slots": [{"type": "SCSI", "number": 0, "location": 0, "chain": [parent, ...],
//               "chain_error": ""}],          one per entry of "disks", same order
//    "state": "Running", "generation": 2, "version": "10.0", "processors": 1,
//    "memory_startup", "dynamic_memory", "memory_minimum", "memory_maximum",
//    "notes", "path" (the configuration folder), "secure_boot",
//    "secure_boot_template", "tpm", "boot_order": ["SCSI:0:0", ...],
//    "nics": [NIC as Get-VM gives it], "created": "<UTC>" (provenance),
//    "config": {"vmcx", "vmgs"}   default: "<path>\\Virtual Machines\\<ID>.vmcx/.vmgs",
//    "event_10130": false,                      VSSUnsupportedSince answers true when set
//    "vanished": false,                         Get-VM -Id fails as the cmdlet does
//    "vss": {"present": true, "enabled": true, "ok": true, "status": ["OK"]},
//    "snapshots": [{"guid", "kind" ("recovery"/"standard"), "name", "created", "disks"}],
//    "reference_points": [{"guid", "created", "type", "rct_ids"}],
//    "faults": {"<op>": fault}}
// fault, by operation:
//   DeleteViaWMI, DeleteViaCmdlet: {"throw": text, "removed": bool} throws
//     after removing the snapshot when "removed"; {"keep": true} reports
//     success and leaves it listed; DeleteViaWMI {"no_reference_point": true}
//     converts without leaving a reference point.
//   SnapshotListed: {"throw": text}.
//   CreateRecoveryCheckpoint: {"reject": 32775} refuses before a job;
//     {"hang": true} sleeps until killed.
// "disks" holds the attached files: a checkpoint replaces each by its
// .avhdx delta and Get-VM then names the frozen file first in the chain. A
// checkpoint also starts a new RCT id on each disk file the volume map
// (VELLBRIM_VOLUMES) reaches, and a reference point that "reference_point_keep"
// leaves records those files' current ids. ImportVM (a .vmcx must lie below
// its stage folder) and CreateVM add a VM with a fresh id.
// Ids are written as Hyper-V writes them: Get-VM/Get-VMSnapshot Id as the
// lower-case GUID, WMI InstanceID "Microsoft:" and the upper-case GUID, the
// __PATH naming that InstanceID, VirtualSystemIdentifier in upper case, and
// RCT ids "rctX:" + GUID with ":" for "-" + ":" + an 8-digit hex counter.
// Variables are compared as PowerShell's -eq compares strings: ignoring
// case, nothing else normalised.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "testing/powershell_fake/script.h"

namespace vellbrim::powershellfake {

inline constexpr char kHostFile[] = "host.json";

// The reply (in the form of a scenario rule's reply) for s from the host
// model in dir, or none when there is no host.json or the operation is not
// modelled. now_unix is the current time in Unix seconds.
Result<std::optional<nlohmann::json>> HostAnswer(const std::string& dir, const Script& s,
                                                 int64_t now_unix);

}  // namespace vellbrim::powershellfake
