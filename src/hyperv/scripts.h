// The PowerShell bodies of the Hyper-V operations.
// Each begins with a comment line naming its operation and writes one
// compressed JSON document.
#pragma once

#include <string_view>

namespace vellbrim::hyperv::scripts {

extern const std::string_view kListVMs;        // no variables
extern const std::string_view kGetVM;          // $id
extern const std::string_view kGetConfigFiles; // $id
extern const std::string_view kProvenanceOf;   // $id
extern const std::string_view kImportVM;       // $stage $name $dest $disks $keepMac $connect
extern const std::string_view kCreateVM;       // $json

extern const std::string_view kCreateRecoveryCheckpoint;  // $id $cl $gbt
extern const std::string_view kGuestVSSStatus;            // $id
extern const std::string_view kVSSUnsupportedSince;       // $since
extern const std::string_view kListRecoveryCheckpoints;   // $id
extern const std::string_view kListReferencePoints;       // $id
extern const std::string_view kDestroyReferencePoint;     // $p
extern const std::string_view kDeleteViaWMI;              // $p $mode $wait
extern const std::string_view kDeleteViaCmdlet;           // $vmId $snapId $wait
extern const std::string_view kSnapshotListed;            // $vmId $snapId

}  // namespace vellbrim::hyperv::scripts
