// The fake's own answers to the shadow-copy scripts, used when no scenario
// rule answers them:
//   CreateShadow   copies the live folder of $volume (through the volume
//                  map VELLBRIM_VOLUMES names) to
//                  <devices>/HarddiskVolumeShadowCopyN, where <devices> is
//                  the folder of the map's "\\?\GLOBALROOT\Device" entry and
//                  N comes from a counter kept there (".next-copy"). The
//                  copy keeps names, sizes, modification times, modes and
//                  symbolic links and shares file data through FICLONE
//                  where the file system can. When that entry has a state
//                  folder, <state>/<Name> gets the copy's id table and the
//                  live volume's journal files as they were. A volume on
//                  the host's "/" is refused.
//   DeleteShadow   removes the copy of $id and its state folder; Found 0
//                  for an id it does not know.
//   ShadowStorage  the scenario's "storage" object (zeros by default).
// The ids the fake gave are kept in <devices>/.copies.json.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "testing/powershell_fake/script.h"

namespace vellbrim::powershellfake {

// The exit code when op is one of the operations above, else nothing. dir is
// the fake's folder; the caller holds its lock.
std::optional<int> AnswerShadowCopy(const std::string& dir, const Script& s, std::ostream& out,
                                    std::ostream& err);

}  // namespace vellbrim::powershellfake
