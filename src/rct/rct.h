// RCT ids and disk keys: whether a recorded change-tracking id belongs to
// the disk at hand, and which recorded id a disk may use as its baseline.
// Pure logic: ids are compared exactly, disk keys without regard to case.
#pragma once

#include <string>
#include <string_view>

namespace vellbrim::rct {

// The disk part of an RCT id: its ":"-separated fields without the last one,
// defined only for ids of three fields or more; empty otherwise.
std::string DiskID(std::string_view id);

struct Sameness {
  bool same = false;   // the disk parts are equal byte for byte
  bool known = false;  // both ids have a disk part
};
// Whether the recorded and the current id belong to the same disk. A
// baseline is refused only when known and not same.
Sameness SameDisk(std::string_view recorded, std::string_view current);

// Both keys ("<controller type>:<number>:<location>"), trimmed, are
// non-empty and equal under simple case folding.
bool KeyMatches(std::string_view recorded_key, std::string_view current_key);

// The recorded id when the disk keys match, else "".
std::string BaselineID(std::string_view recorded_key, std::string_view current_key,
                       std::string_view recorded_id);

}  // namespace vellbrim::rct
