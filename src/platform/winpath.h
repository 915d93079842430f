// Windows-form paths: drive letters, shares and device paths, taken apart
// and cleaned by Windows' rules without any file-system access, and the step
// from such a path to the host path that file operations use. "/" and "\"
// both separate components on input; results are written with "\".
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "core/error.h"

namespace vellbrim::platform {

enum class RootKind {
  // No volume: a relative path ("a\b"), a rooted one ("\a"), or a share
  // or device path without its whole root ("\\srv", "\\?\UNC\srv",
  // "\\?\GLOBALROOT\Device"), whose known part is then the root.
  kNone,
  // "C:", or its long form "\\?\C:".
  kDrive,
  // "\\srv\share", or its long form "\\?\UNC\srv\share".
  kShare,
  // "\\?\Volume{GUID}".
  kVolume,
  // "\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopyN".
  kShadowCopy,
  // Any other device: "\\.\C:" (the raw volume), "\\?\GLOBALROOT\Device\X",
  // "\\.\PhysicalDrive0".
  kDevice,
};

struct PathRoot {
  RootKind kind = RootKind::kNone;
  // The root as written, without a separator after it: "C:", "\\srv\share",
  // "\\?\Volume{...}"; "\\srv" for a share path without its share name.
  std::string_view root;
  // What follows the root: empty, or starting with a separator when the path
  // is absolute on its root; otherwise relative to the drive's current
  // folder ("C:a") or to the current folder.
  std::string_view rest;
};

// Takes the root off p. Names are compared without regard to case.
PathRoot SplitRoot(std::string_view p);

// The shortest path equivalent to p: the root kept as written, "/" turned
// into "\", repeated separators and "." dropped, ".." resolved but never
// above the root (leading ".." of a relative path stay), no trailing
// separator except right after the root. "" gives ".", "C:" gives "C:.",
// and a share root is returned as it stands.
std::string Clean(std::string_view p);
// The non-empty elements joined with "\" and cleaned; "" when all are empty.
// After a bare drive ("C:") no separator is added: {"C:", "a"} gives "C:a".
std::string Join(std::initializer_list<std::string_view> elems);
// All but the last element, cleaned; the root alone stays itself ("C:\a"
// gives "C:\", "\\srv\share\a" gives "\\srv\share\").
std::string Dir(std::string_view p);
// The last element after trailing separators are dropped; "\" when only the
// root and separators remain, "." for "".
std::string Base(std::string_view p);

// The volume name of p as written: a drive ("C:", "\\?\C:"), a share
// ("\\srv\share", "\\?\UNC\srv\share") or a device prefix with its
// first element ("\\.\C:", "\\?\Volume{...}"); "" when p has none.
std::string VolumeName(std::string_view p);
// target relative to base, both cleaned first, with "\" separators: the
// volume names and the elements are compared without regard to case, and
// the result keeps target's spelling. Fails when the two lie on different
// volumes, when one is rooted and the other is not, or when base climbs
// above its start with "..".
Result<std::string> RelPath(std::string_view base, std::string_view target);

// Whether path is in Windows form (a drive letter and ':', or starting with
// "\\"); any other path is a path of this host. "//x" is a host path.
bool IsWindowsForm(std::string_view path);
// The host path that file operations on path use: a Windows-form path goes
// through the process's volume map, any other is used as it stands.
Result<std::string> HostFile(const std::string& path);
// base and name joined in base's form: Join for a Windows-form base, "/"
// otherwise; name alone when base is empty.
std::string JoinPath(std::string_view base, std::string_view name);
// path cleaned lexically in its own form: Clean for a Windows-form path, the
// host's rules otherwise ("." for an empty result, no trailing "/").
std::string CleanPath(const std::string& path);
// All but the last element of path in its own form, as Dir does: a trailing
// separator leaves the path itself, a bare name gives ".", and a relative
// path stays relative.
std::string DirPath(const std::string& path);
// The folder of path: Dir for a Windows-form path, otherwise the parent of
// its absolute host form (of path itself when it cannot be made absolute).
std::string AbsoluteFolder(std::string_view path);

}  // namespace vellbrim::platform
