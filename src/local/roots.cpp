/*
 * Sorts the text of a store root into share path, drive-letter path or neither, and turns a
 * network drive into the share behind it. IsSharePath and driveLetterOf work on the text alone.
 * IsRemoteRoot and UNCSharePath try the share form first and ask the volume API only once a drive
 * letter has been found, so a share path never depends on the state of the session's drives.
 */
#include "local/roots.h"

#include <algorithm>
#include <cctype>

#include "core/gotext.h"
#include "core/text.h"
#include "local/path_text.h"
#include "platform/unicode.h"
#include "platform/volume_api.h"
#include "platform/winerror.h"

namespace vellbrim::local {
namespace {

std::string_view DropLongPrefix(std::string_view p) {
  if (p.starts_with("\\\\?\\")) p.remove_prefix(4);
  return p;
}

}  // namespace

bool IsSharePath(std::string_view root) {
  std::string p = Backslashes(TrimSpace(root));
  if (p.empty()) return false;
  if (p.size() >= 8 && platform::EqualFold(std::string_view(p).substr(0, 8), "\\\\?\\UNC\\")) {
    p = "\\\\" + p.substr(8);
  }
  if (!p.starts_with("\\\\") || p.starts_with("\\\\?\\") || p.starts_with("\\\\.")) return false;
  std::string_view rest = std::string_view(p).substr(2);
  size_t sep = rest.find('\\');
  if (sep == std::string_view::npos) return false;
  std::string_view server = rest.substr(0, sep);
  std::string_view share = rest.substr(sep + 1);
  // Without a further separator find gives npos, and substr then keeps the whole remainder as the
  // share.
  share = share.substr(0, share.find('\\'));
  return !server.empty() && !share.empty();
}

DriveAndRest driveLetterOf(std::string_view root) {
  std::string_view p = DropLongPrefix(TrimSpace(root));
  // The bound of 127 keeps out letters that a locale may add above ASCII. "E:x" is refused because
  // it is relative to the drive's current folder.
  if (p.size() < 2 || !std::isalpha(static_cast<unsigned char>(p[0])) || static_cast<unsigned char>(p[0]) > 127 ||
      p[1] != ':' || (p.size() > 2 && p[2] != '\\' && p[2] != '/')) {
    return {};
  }
  std::string_view rest = p.substr(2);
  while (!rest.empty() && (rest.front() == '\\' || rest.front() == '/')) rest.remove_prefix(1);
  return {std::string{static_cast<char>(std::toupper(static_cast<unsigned char>(p[0]))), ':'},
          std::string(rest)};
}

bool IsDriveLetterPath(std::string_view root) { return !driveLetterOf(root).drive.empty(); }

bool IsRemoteRoot(std::string_view root) {
  if (IsSharePath(root)) return true;
  DriveAndRest d = driveLetterOf(root);
  return !d.drive.empty() && platform::CurrentVolumeApi().DriveType(d.drive + "\\") == platform::kDriveRemote;
}

Result<std::string> UNCSharePath(std::string_view root) {
  std::string_view p = TrimSpace(root);
  if (IsSharePath(p)) return std::string(TrimTrailingSeparators(p));
  DriveAndRest d = driveLetterOf(p);
  if (d.drive.empty()) return Fail(Errorf("local: {} is neither a share nor a drive path", Quote(root)));
  Result<std::string> remote = platform::CurrentVolumeApi().NetConnection(d.drive);
  if (!remote) {
    return Fail(Errorf("local: {} is a network drive this session cannot resolve to its share ({}); pass "
                       "the store root as \\\\server\\share\\folder instead",
                       d.drive, remote.error()));
  }
  std::string out(TrimTrailingSeparators(*remote));
  // Only the share was trimmed, so a trailing separator of the rest survives.
  if (!d.rest.empty()) out += "\\" + Backslashes(d.rest);
  return out;
}

}  // namespace vellbrim::local
