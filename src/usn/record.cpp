/*
 * Decodes the byte stream of a journal read into Record values and offers helpers to name their
 * reasons and cut a list at a USN. Parse walks the records by their own length fields, passing
 * each name through decodeUTF16 and each stamp through filetimeToTime. The functions share no
 * state.
 */
#include "usn/record.h"

#include <limits>

#include <fmt/format.h>

#include "core/encoding.h"
#include "core/little_endian.h"

namespace vellbrim::usn {
namespace {

constexpr size_t kRecordHeader = 60;
constexpr uint64_t kUnixEpochTicks = 116444736000000000;

struct ReasonName {
  uint32_t bit;
  std::string_view name;
};

constexpr ReasonName kReasonNames[] = {
    {ReasonDataOverwrite, "data-overwrite"},
    {ReasonDataExtend, "data-extend"},
    {ReasonDataTruncate, "data-truncate"},
    {ReasonFileCreate, "create"},
    {ReasonFileDelete, "delete"},
    {ReasonRenameOld, "rename-from"},
    {ReasonRenameNew, "rename-to"},
    {ReasonBasicInfo, "basic-info"},
    {ReasonStreamChange, "stream"},
};

}  // namespace

Parsed Parse(std::string_view data) {
  Parsed out;
  size_t off = 0;
  // off never passes data.size(), because each accepted length fits in what remains, so the
  // subtraction cannot wrap.
  while (data.size() - off >= kRecordHeader) {
    std::string_view rest = data.substr(off);
    const uint32_t length = le::U32(rest, 0);
    // The lower limit also keeps the loop moving: a length of 0 would read the same record
    // forever.
    if (length < kRecordHeader || length > rest.size()) break;
    const uint16_t major = le::U16(rest, 4);
    if (major != 2) {
      out.err = Errorf("unsupported USN record version {}", major);
      return out;
    }
    const uint32_t name_length = le::U16(rest, 56);
    const uint32_t name_offset = le::U16(rest, 58);
    // Both values are 16-bit reads widened to 32 bits, so their sum cannot wrap and slip past the
    // check.
    if (name_offset + name_length > length) {
      out.err = Error::New("USN record declares a name outside itself");
      return out;
    }
    out.records.push_back(Record{
        .USN = static_cast<int64_t>(le::U64(rest, 24)),
        .FileID = le::U64(rest, 8),
        .ParentID = le::U64(rest, 16),
        .Reason = le::U32(rest, 40),
        .When = filetimeToTime(static_cast<int64_t>(le::U64(rest, 32))),
        .Name = decodeUTF16(rest.substr(name_offset, name_length)),
        .Attrs = le::U32(rest, 52),
    });
    off += length;
  }
  return out;
}

std::string Describe(uint32_t reason) {
  std::string out;
  for (const ReasonName& r : kReasonNames) {
    if ((reason & r.bit) == 0) continue;
    if (!out.empty()) out += ',';
    out += r.name;
  }
  // ReasonClose has no name here: alone it gives "0x80000000", while 0x80000100 gives just
  // "create".
  if (out.empty()) return fmt::format("0x{:08x}", reason);
  return out;
}

std::vector<Record> BoundRecords(const std::vector<Record>& records, int64_t bound) {
  std::vector<Record> out;
  if (bound <= 0) return out;
  for (const Record& r : records) {
    // The bound itself is excluded: with bound 164, USN 100 stays and 164 goes.
    if (r.USN < bound) out.push_back(r);
  }
  return out;
}

std::string decodeUTF16(std::string_view bytes) {
  // Clearing the lowest bit rounds the size down to whole UTF-16 units, 7 bytes to 6.
  return Utf16LEToUtf8(bytes.substr(0, bytes.size() & ~size_t{1}));
}

Clock::time_point filetimeToTime(int64_t ticks) {
  const uint64_t t = static_cast<uint64_t>(ticks);
  // Negative ticks become huge unsigned values, so they pass this test and end at the clock's
  // maximum, not at kZeroTime.
  if (t < kUnixEpochTicks) return kZeroTime;
  const uint64_t since = t - kUnixEpochTicks;
  // Stamps past what the clock holds (year 2262) stay at its end.
  constexpr uint64_t kMaxTicks = static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 100);
  // Tested before the multiplication by 100, which would otherwise overflow.
  if (since > kMaxTicks) return Clock::time_point::max();
  return Clock::time_point(std::chrono::nanoseconds(static_cast<int64_t>(since) * 100));
}

}  // namespace vellbrim::usn
