// The PowerShell bodies of the inventory, import and creation operations.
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

}  // namespace vellbrim::hyperv::scripts
