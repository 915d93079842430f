// Classification of store roots: share paths, drive-letter paths, roots that
// lie on a network, and the share path a network drive stands for.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace vellbrim::local {

// "\\server\share[\...]", also in "\\?\UNC\" form or written with "/".
bool IsSharePath(std::string_view root);
// "E:", "E:\..." or "E:/...", also after "\\?\".
bool IsDriveLetterPath(std::string_view root);
// A share path, or a path on a mapped network drive.
bool IsRemoteRoot(std::string_view root);
// The share path of a remote root: a share path as it stands (trailing
// separators removed), or a network drive's share followed by the rest.
Result<std::string> UNCSharePath(std::string_view root);

struct DriveAndRest {
  std::string drive;  // "E:", upper-cased; empty for other paths
  std::string rest;   // what follows, without leading separators
};
DriveAndRest driveLetterOf(std::string_view root);

}  // namespace vellbrim::local
