// The two sides of a root read from a shadow copy: the live side, which
// catalogue keys, change lists and users speak of, and the read side, where
// the contents are read. Pure mappings between them, the walk of a folder
// that arrived by a rename, and where a root's change-journal reading
// starts. Paths towards the live side use '/'; towards the read side they
// keep '\' when the read root is a device path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vellbrim::dirbackup {

class Catalog;

// The read-side path of live_path; the path itself when the read root is
// blank or the path lies outside the live root.
std::string ReadPath(std::string_view live_root, std::string_view read_root,
                     std::string_view live_path);

struct ReadBaseResult {
  std::string base;
  char separator = '/';
};
// A device path with '\' separators and no trailing '\', else the path
// with '/' separators and one trailing '/' dropped.
ReadBaseResult readBase(std::string_view read_root);

// Two separators ('\' or '/'), '?' or '.', and a separator.
bool isDevicePath(std::string_view p);

struct MappedPath {
  std::string path;
  bool ok = false;
};
// The live path of a read-side path; not ok when it lies outside the read
// root. A blank read root returns the path as it is.
MappedPath LivePath(std::string_view live_root, std::string_view read_root,
                    std::string_view read_side_path);
// The live path of a path on a shadow-copy device of volume:
// \\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy4\Data\a.txt on C: is
// C:/Data/a.txt.
MappedPath SnapshotToLive(std::string_view device, std::string_view volume, std::string_view path);
// "\\?\GLOBALROOT\<first>\<second>" of a path below such a device, else "".
std::string SnapshotDevice(std::string_view read_path);

// The live paths of the files below live_dir, read on the read side;
// a file whose path does not map back keeps its read-side path.
Result<std::vector<std::string>> ReadArrivedTree(std::string_view live_root,
                                                 std::string_view read_root,
                                                 std::string_view live_dir);

struct JournalStartResult {
  // The live root's volume name; empty for a path without one.
  std::string volume;
  uint64_t journalID = 0;
  int64_t next = 0;
  // A cursor was recorded for the volume.
  bool found = false;
  Error err = {};
};
// Where the change-journal reading of live_root's volume resumes.
JournalStartResult JournalStart(Catalog& cat, std::string_view live_root);

}  // namespace vellbrim::dirbackup
