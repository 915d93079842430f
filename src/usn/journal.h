// A volume's change journal: open and query it, read its records from a
// position, drain it to its end, and create it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "platform/volume_io.h"
#include "usn/record.h"

namespace vellbrim::usn {

inline constexpr uint64_t DefaultJournalMaximumSize = 536870912;
inline constexpr uint64_t DefaultJournalAllocationDelta = 67108864;
inline constexpr size_t readBufferSize = 1048576;
inline constexpr int drainRounds = 4096;

inline constexpr uint32_t fsctlQueryUSNJournal = platform::kFsctlQueryUsnJournal;
inline constexpr uint32_t fsctlReadUSNJournal = platform::kFsctlReadUsnJournal;
inline constexpr uint32_t fsctlCreateUSNJournal = platform::kFsctlCreateUsnJournal;
inline constexpr uint32_t FSCTLCreateUSNJournal = fsctlCreateUSNJournal;

// Returned as they are (never wrapped) by Open and OpenPath.
inline const Error ErrNotActive = Error::Sentinel("the volume change journal is not active");
inline const Error ErrDeleteInProgress =
    Error::Sentinel("the volume's change journal is being deleted");

// The journal as queried when it was opened.
struct State {
  uint64_t ID = 0;
  int64_t FirstUSN = 0;
  int64_t NextUSN = 0;
  // 0 when the volume did not report it.
  uint64_t MaximumSize = 0;
};

// One read: the records and the USN to read from next.
struct Batch {
  std::vector<Record> records;
  int64_t next = 0;
};

// A drain: the records gathered, the USN to go on from, and the error that
// stopped it early, if any (the records gathered before it are kept).
struct Drained {
  std::vector<Record> records;
  int64_t next = 0;
  Error err;
};

// An open journal. It owns the volume handle; the caller closes it (it is
// also closed, without a word, when the object goes away). One thread at a
// time.
class Journal {
 public:
  Journal() = default;
  Journal(Journal&&) = default;
  Journal& operator=(Journal&&) = default;

  [[nodiscard]] Error Close();
  // One read of at most 1 MiB from from, with the state of the opening.
  Result<Batch> ReadSince(int64_t from);
  // Reads until the journal has nothing more, at most 4096 reads, checking
  // ctx before each.
  Drained Drain(const Context& ctx, int64_t from);

  platform::UniqueHandle h;
  usn::State State;

 private:
  friend Result<Journal> OpenPath(std::string_view path);
  [[nodiscard]] Error query();
};

// volume: a drive letter, alone or followed by a colon and any path.
Result<Journal> Open(std::string_view volume);
// path: a device path such as a shadow-copy device.
Result<Journal> OpenPath(std::string_view path);

// Creates the journal (512 MiB, 64 MiB), or sets those sizes on the present
// one.
[[nodiscard]] Error Enable(std::string_view volume);
[[nodiscard]] Error EnablePath(std::string_view path, std::string_view label);

// The create input: maximum size and allocation delta, 8 bytes each.
std::string CreateJournalData(uint64_t maximum_size, uint64_t allocation_delta);
std::string CreateJournalDefaults();

// The device path of a volume ("\\.\C:"), or why the volume names none.
Result<std::string> volumePath(std::string_view volume);
// path without trailing backslashes.
std::string openPath(std::string_view path);

}  // namespace vellbrim::usn
