// The directory walk and the per-entry information a source walk reads, on
// Windows-form paths: the root first, then each folder's entries in lexical
// (byte) order, depth first, links never followed. Names no Windows volume
// can hold are left out with a warning, since no Windows-form path reaches
// them. Entry kinds follow the reparse rule below.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "platform/entry_kind.h"

namespace vellbrim::platform {

inline constexpr uint32_t kFileAttributeReadonly = 0x1;
inline constexpr uint32_t kFileAttributeDirectory = 0x10;
inline constexpr uint32_t kFileAttributeArchive = 0x20;
inline constexpr uint32_t kFileAttributeReparsePoint = 0x400;

inline constexpr uint32_t kReparseTagMountPoint = 0xA0000003;
inline constexpr uint32_t kReparseTagSymlink = 0xA000000C;
inline constexpr uint32_t kReparseTagDedup = 0x80000013;
inline constexpr uint32_t kReparseTagAfUnix = 0x80000023;


// The kind a file counts as. Without the reparse-point attribute it is
// type, the kind of the file's own data. A reparse point is a regular file
// when its tag is data deduplication's, a link for a symbolic link or a
// mount point (junction), a socket for an AF_UNIX socket, and irregular for
// any other tag.
EntryKind ReparseKind(EntryKind type, uint32_t attributes, uint32_t reparse_tag);

// What the system reports for one entry, links not followed.
struct EntryStat {
  int64_t size = 0;
  Clock::time_point mod_time;
  // FILE_ATTRIBUTE_* bits: 0x10 for a folder, 0x20 otherwise, 0x1 when the
  // owner may not write, 0x400 for a link.
  uint32_t attributes = 0;
  uint32_t reparse_tag = 0;
  // After the reparse rule. On this host links are links, and pipes,
  // sockets and devices are irregular.
  EntryKind kind = EntryKind::kRegular;

  // The permission bits the system gives a file: 0444 when read-only,
  // else 0666; no type bits.
  uint32_t Mode() const;
};

// The information of the entry at path (Windows-form, or a host path).
Result<EntryStat> StatEntry(const std::string& path);

// Where the link (a symbolic link or a junction) at path finally leads, in
// Windows form, as the system names the target of an opened link; a target
// that no volume holds, or that does not exist, is an error.
Result<std::string> LinkTarget(const std::string& path);
// Where the link at path leads one step on, in Windows form, whether or not
// anything is there: what a link names whose target has gone. A target that
// no volume holds is an error.
Result<std::string> LinkDestination(const std::string& path);

// True when name (one path element) holds a character no Windows volume
// allows in a name: '\', ':', '*', '?', '"', '<', '>', '|' or a control
// character.
bool UnaddressableName(std::string_view name);

struct WalkEntry {
  // The walk's root joined with the entry's path below it (JoinPath).
  std::string path;
  EntryKind kind = EntryKind::kRegular;
  // Why the entry could not be visited: a root that cannot be read, or a
  // folder that cannot be listed (then the folder is visited a second
  // time, with this error). kind is not set for a root that failed.
  Error err = {};
};

// Returned by a walk function for a folder: its contents are skipped.
inline const Error SkipDir = Error::Sentinel("skip this directory");

// Called for every entry; any error other than SkipDir ends the walk and
// is returned by WalkDir.
using WalkFunc = std::function<Error(const WalkEntry&)>;

// Walks root (Windows-form through the volume map, or a host path).
[[nodiscard]] Error WalkDir(const std::string& root, const WalkFunc& fn);

}  // namespace vellbrim::platform
