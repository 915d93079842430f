// The files behind a volume's change journal on this host. The volume map's
// "state" folder of a volume holds them; for an entry that stands for every
// shadow-copy device ("\\?\GLOBALROOT\Device"), the folder "<state>/<Name>"
// (Name: HarddiskVolumeShadowCopyN) belongs to each copy.
//
//   journal.json  the journal's identity and settings (JournalFile below);
//                 absent when the volume has no journal.
//   J             the journal stream: version-2 change records as NTFS
//                 writes them, little-endian, each at the byte offset equal
//                 to its USN and 8-byte aligned, one right after the other
//                 from first_usn on. The next USN is the file's length; the
//                 bytes below first_usn are punched out.
//   ids           in a shadow copy only: every entry of the copy at the time
//                 it was made, as a JSON list of {"id": <the live file id,
//                 the inode>, "path": <the path inside the copy, "\"
//                 separated, "" for the root>}.
//
// Writers replace journal.json and ids whole (WriteFileAtomic) and only
// append to J.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"

namespace vellbrim::platform {

inline constexpr char kJournalFileName[] = "journal.json";
inline constexpr char kJournalStreamName[] = "J";
inline constexpr char kCopyIDsName[] = "ids";

struct JournalFile {
  uint64_t id = 0;
  int64_t first_usn = 0;
  uint64_t max_size = 0;
  uint64_t allocation_delta = 0;
  // "active", "deleting", or "absent": no journal, the file only keeps the
  // test switches for the journal created next.
  std::string status = "active";
  // Test switches. query_bytes > 0: the query answers with that many bytes.
  // fail_next_read != 0: the next read fails with that Windows code, once.
  // max_size_cap > 0: a create keeps at most that maximum size.
  uint32_t query_bytes = 0;
  uint32_t fail_next_read = 0;
  uint64_t max_size_cap = 0;
};

// Reads <dir>/journal.json; a file that is not there matches ErrNotExist.
// A damaged file fails with a text naming the key at fault.
Result<JournalFile> LoadJournalFile(const std::string& dir);
[[nodiscard]] Error SaveJournalFile(const std::string& dir, const JournalFile& j);

struct CopyID {
  uint64_t id = 0;
  std::string path;
};
Result<std::vector<CopyID>> LoadCopyIDs(const std::string& dir);
[[nodiscard]] Error SaveCopyIDs(const std::string& dir, const std::vector<CopyID>& ids);

}  // namespace vellbrim::platform
