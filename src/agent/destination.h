// Named destinations of file jobs: a folder on a local NTFS or ReFS volume,
// or an SMB share reached with a stored account. Every file operation on a
// share runs inside the account's logon session, through the destination
// hooks that Dest hands out.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "core/error.h"
#include "dirbackup/dest.h"
#include "local/target.h"

namespace vellbrim::agent {

class FileDestination {
 public:
  std::string Name;  // the key in the configuration's targets
  std::string Root;  // trimmed of blanks, then of trailing "\" and "/"
  std::string Type;  // trimmed and lower-cased: "smb" is a share
  int Keep = 0;      // dated catalogue copies kept

  // Nothing to release: share sessions belong to the local store's table.
  void Close() {}
  // Runs op inside the share's logon session; directly for a local folder.
  [[nodiscard]] Error Within(const std::function<Error()>& op) const;
  // For a share, hooks that run each operation inside its session and
  // inspect links plainly; null (plain operations) for anything else.
  std::shared_ptr<dirbackup::Dest> Dest() const;
  // The status of a path through Dest.
  Result<dirbackup::FileInfo> StatOn(const std::string& path) const;

 private:
  friend Result<FileDestination> OpenFileDestination(const config::Config& cfg,
                                                     std::string_view name);
  bool isShare() const;

  // Kept in memory only; never written, logged or put in an error text.
  local::Credential credential_;
};

// Opens the destination of that exact name, checking that it can be used:
// a share is connected with its account, a local folder's volume must be
// NTFS or ReFS. Nothing is cached; every error names the destination.
Result<FileDestination> OpenFileDestination(const config::Config& cfg, std::string_view name);

// The destination whose root holds the path, with the longest root; targets
// are visited in name order, so between equal roots the first name wins.
// No destination holds it: none and an empty problem. The destination that
// holds it cannot be opened: none and the error's text.
struct DestinationForPath {
  std::optional<FileDestination> dest;
  std::string problem;
};
DestinationForPath OpenDestinationForPath(const config::Config* cfg, std::string_view path);

}  // namespace vellbrim::agent
