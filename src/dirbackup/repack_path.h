// The paths of a repack: the lexical rules an output folder has to pass
// before anything is created, the comparison form the checks share, and the
// checks that run against the file system before the job's lock is taken.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "dirbackup/dest.h"

namespace vellbrim::dirbackup {

// All output-path rules on a job folder and a new output folder beside it;
// the first broken rule gives the error.
Error CheckRepackOutputPath(std::string_view jobDir, std::string_view outDir);
// One path is a plain absolute Windows path.
Error checkPlainAbsolutePath(std::string_view p);
// One folder name is plain.
Error checkPlainComponent(std::string_view name);
bool isReservedDeviceName(std::string_view name);
// The lower-cased text before the last separator; "" when there is none.
std::string repackParent(std::string_view p);
// The text after the last separator.
std::string repackBase(std::string_view p);
// A folder name as compared: trailing dots and spaces dropped, lower-cased.
std::string foldRepackName(std::string_view name);
bool sameRepackVolume(std::string_view a, std::string_view b);
std::string volumeOf(std::string_view p);

struct RepackAnchor {
  std::string anchor;
  std::string separator;
  std::vector<std::string> components;
};
// A path split into its volume or share root and the components below it.
RepackAnchor repackAnchor(std::string_view path);
// Every prefix of path below its anchor, shortest first.
std::vector<std::string> repackPathsBelow(std::string_view path);
// The non-empty pieces between separators.
std::vector<std::string> splitRepackPath(std::string_view p);

// A path starting with two separators (shares and the \\?\ and \\.\ forms).
bool isNetworkPath(std::string_view path);
// The form two paths are compared in: prefix-free, cleaned, lower-cased and
// with trailing dots and spaces dropped from each component.
std::string comparePath(std::string_view path);
std::string foldWindowsComponents(std::string_view path);
// child is root or below it.
bool underPath(std::string_view child, std::string_view root);
bool pathsEquivalent(std::string_view a, std::string_view b);

// The checks of a job folder and its new output folder against the file
// system; both paths arrive cleaned.
Error checkRepackPaths(const Dest* d, const std::string& jobDir, const std::string& outDir);
using LstatFunc = std::function<Result<FileInfo>(const std::string&)>;
// Refuses a path reached through anything but folders below its root; on is
// appended to each path named ("" or " on the destination").
Error refuseLinkedComponentsIn(const LstatFunc& lstat, const std::string& path,
                               std::string_view on);

}  // namespace vellbrim::dirbackup
