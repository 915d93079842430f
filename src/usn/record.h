// Change-journal records: the version-2 record layout read from bytes, the
// reason bits and their names, and cutting a list at a position.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"

namespace vellbrim::usn {

inline constexpr uint32_t ReasonDataOverwrite = 0x1;
inline constexpr uint32_t ReasonDataExtend = 0x2;
inline constexpr uint32_t ReasonDataTruncate = 0x4;
inline constexpr uint32_t ReasonFileCreate = 0x100;
inline constexpr uint32_t ReasonFileDelete = 0x200;
inline constexpr uint32_t ReasonRenameOld = 0x1000;
inline constexpr uint32_t ReasonRenameNew = 0x2000;
inline constexpr uint32_t ReasonBasicInfo = 0x8000;
inline constexpr uint32_t ReasonStreamChange = 0x200000;
inline constexpr uint32_t ReasonClose = 0x80000000;

// The nine named reasons (not ReasonClose): the mask of every read.
inline constexpr uint32_t Interesting = 0x20B307;

inline constexpr uint32_t AttributeDirectory = 0x10;

// When of a record stamped before 1970: no time at all.
inline constexpr Clock::time_point kZeroTime = Clock::time_point::min();

// One change.
struct Record {
  int64_t USN = 0;
  uint64_t FileID = 0;
  uint64_t ParentID = 0;
  uint32_t Reason = 0;
  Clock::time_point When{};
  std::string Name{};
  uint32_t Attrs = 0;
};

// The records read before any error, and the error.
struct Parsed {
  std::vector<Record> records;
  Error err;
};

// Reads consecutive version-2 records. A record shorter than its header, or
// one that reaches past the end of data, ends the list without error; a
// record of another version, or one whose name lies outside it, fails.
Parsed Parse(std::string_view data);

// The names of the named reason bits set in reason, joined by ","; the value
// as "0x%08x" when none is set.
std::string Describe(uint32_t reason);

// The records whose USN is below bound, in order; none for a bound of zero
// or less.
std::vector<Record> BoundRecords(const std::vector<Record>& records, int64_t bound);

// UTF-16LE bytes as UTF-8: an odd last byte is dropped, unpaired surrogates
// become U+FFFD.
std::string decodeUTF16(std::string_view bytes);

// 100-nanosecond ticks since 1601-01-01 UTC; kZeroTime before 1970 (ticks
// taken as unsigned).
Clock::time_point filetimeToTime(int64_t ticks);

}  // namespace vellbrim::usn
