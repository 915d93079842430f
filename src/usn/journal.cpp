/*
 * Turns a drive letter or device path into an open, queried change journal and reads records from
 * it. Open normalises the volume and goes through OpenPath, which opens the device and runs query,
 * so State is filled before a caller gets the Journal. ReadSince takes the journal id and the
 * oldest valid position from that State, and Drain repeats ReadSince, feeding each batch's next
 * USN into the following read. State is a snapshot that is not refreshed after the opening. Enable
 * and EnablePath stand apart, using a read-write handle of their own that is closed on return.
 */
#include "usn/journal.h"

#include <cctype>

#include "core/gotext.h"
#include "platform/winerror.h"
#include "core/little_endian.h"

namespace vellbrim::usn {
namespace {

constexpr size_t kJournalDataSize = 56;
constexpr size_t kJournalDataMinimum = 40;
// A 40-byte answer is enough for the id and the two USNs, which end at byte 24; the maximum size
// sits at offset 40 and needs all 48 bytes.
constexpr size_t kJournalDataWithMaximum = 48;

bool HasCode(const Error& err, uint32_t code) {
  std::optional<platform::WinError> w = platform::WinErrorOf(err);
  return w && w->Code == code;
}

// The read input, version 0: start, mask, return-only-on-close, time-out,
// bytes to wait for, journal id.
std::string ReadInput(int64_t from, uint64_t journal_id) {
  // The fields add up to 40 bytes. With zero bytes to wait for, a read at the end of the journal
  // returns at once instead of blocking, which Drain needs in order to finish.
  std::string in;
  le::Put(in, static_cast<uint64_t>(from), 8);
  le::Put(in, Interesting, 4);
  le::Put(in, 0, 4);
  le::Put(in, 0, 8);
  le::Put(in, 0, 8);
  le::Put(in, journal_id, 8);
  return in;
}

}  // namespace

Result<std::string> volumePath(std::string_view volume) {
  std::string_view v = volume;
  // Whatever follows the colon is dropped: "c:\dir\file" becomes "c" and then "\\.\C:". "abc" has
  // no colon at index 1, keeps its three bytes and is refused at the end.
  if (v.size() >= 2 && v[1] == ':') v = v.substr(0, 1);
  if (v.size() == 1) {
    const unsigned char c = static_cast<unsigned char>(v[0]);
    if (c < 0x80 && std::isalpha(c)) {
      return std::string("\\\\.\\") + static_cast<char>(std::toupper(c)) + ":";
    }
    return Fail(Errorf("{} is not a drive letter", Quote(volume)));
  }
  return Fail(Errorf("{} is not a volume", Quote(volume)));
}

std::string openPath(std::string_view path) {
  while (!path.empty() && path.back() == '\\') path.remove_suffix(1);
  return std::string(path);
}

Result<Journal> Open(std::string_view volume) {
  Result<std::string> path = volumePath(volume);
  if (!path) return Fail(path.error());
  return OpenPath(*path);
}

Result<Journal> OpenPath(std::string_view path) {
  const std::string trimmed = openPath(path);
  std::shared_ptr<platform::VolumeIo> io = platform::CurrentVolumeIo();
  Result<platform::Handle> h = io->OpenDevice(trimmed, platform::kGenericRead,
                                              platform::kFileShareRead | platform::kFileShareWrite, 0);
  if (!h) return Fail(h.error().Wrapf("open {}", trimmed));
  Journal j;
  // j.h must own the handle before query runs, because query reaches the device through it.
  j.h = platform::UniqueHandle(io, *h);
  if (Error err = j.query()) {
    (void)j.h.Close();
    return Fail(err);
  }
  return j;
}

Error Journal::Close() { return h.Close(); }

Error Journal::query() {
  Result<std::string> out = h.io().Control(h.get(), fsctlQueryUSNJournal, "", kJournalDataSize);
  if (!out) {
    // Both sentinels go back unwrapped so that callers can tell these states apart with SameAs.
    if (HasCode(out.error(), platform::kErrorJournalNotActive)) return ErrNotActive;
    if (HasCode(out.error(), platform::kErrorJournalDeleteInProgress)) return ErrDeleteInProgress;
    return out.error().Wrap("query the journal");
  }
  if (out->size() < kJournalDataMinimum) return Errorf("query the journal returned {} bytes", out->size());
  State.ID = le::U64(*out, 0);
  State.FirstUSN = static_cast<int64_t>(le::U64(*out, 8));
  State.NextUSN = static_cast<int64_t>(le::U64(*out, 16));
  State.MaximumSize = out->size() >= kJournalDataWithMaximum ? le::U64(*out, 40) : 0;
  return {};
}

Result<Batch> Journal::ReadSince(int64_t from) {
  // Refused before any device call. With FirstUSN 16, position 15 fails here and 16 is read.
  if (from < State.FirstUSN) {
    return Fail(Errorf("the journal has rolled over: asked from {} but the first valid USN is {}", from,
                       State.FirstUSN));
  }
  Result<std::string> out = h.io().Control(h.get(), fsctlReadUSNJournal, ReadInput(from, State.ID),
                                            readBufferSize);
  if (!out) return Fail(out.error().Wrap("read the journal"));
  // Too short to hold the leading next USN, so the caller's position comes back unchanged and
  // Drain stops on it.
  if (out->size() < 8) return Batch{{}, from};
  Parsed parsed = Parse(std::string_view(*out).substr(8));
  if (parsed.err) return Fail(parsed.err);
  return Batch{std::move(parsed.records), static_cast<int64_t>(le::U64(*out, 0))};
}

Drained Journal::Drain(const Context& ctx, int64_t from) {
  Drained d;
  d.next = from;
  for (int round = 0; round < drainRounds; ++round) {
    if (ctx.Done()) {
      d.err = ctx.Err();
      return d;
    }
    Result<Batch> b = ReadSince(d.next);
    if (!b) {
      d.err = b.error();
      return d;
    }
    if (b->records.empty() && b->next == d.next) return d;
    const bool none = b->records.empty();
    for (Record& r : b->records) d.records.push_back(std::move(r));
    // The records are already moved into d here, so a batch whose USN stalls still counts, while
    // reading on would only fetch it again.
    if (b->next <= d.next) return d;
    d.next = b->next;
    // An empty batch that moved ahead ends the drain, but only after its USN is taken: from 100
    // with next 900, the caller goes on from 900.
    if (none) return d;
  }
  d.err = Errorf("the journal kept producing records for {} rounds", drainRounds);
  return d;
}

std::string CreateJournalData(uint64_t maximum_size, uint64_t allocation_delta) {
  std::string in;
  le::Put(in, maximum_size, 8);
  le::Put(in, allocation_delta, 8);
  return in;
}

std::string CreateJournalDefaults() {
  return CreateJournalData(DefaultJournalMaximumSize, DefaultJournalAllocationDelta);
}

Error Enable(std::string_view volume) {
  Result<std::string> path = volumePath(volume);
  if (!path) return path.error();
  return EnablePath(*path, volume);
}

Error EnablePath(std::string_view path, std::string_view label) {
  std::shared_ptr<platform::VolumeIo> io = platform::CurrentVolumeIo();
  Result<platform::Handle> opened =
      io->OpenDevice(path, platform::kGenericRead | platform::kGenericWrite,
                     platform::kFileShareRead | platform::kFileShareWrite, 0);
  if (!opened) return opened.error().Wrapf("open {}", path);
  platform::UniqueHandle h(io, *opened);
  Result<std::string> out = io->Control(h.get(), fsctlCreateUSNJournal, CreateJournalDefaults(), 0);
  if (!out) return out.error().Wrapf("create the journal on {}", label);
  return {};
}

}  // namespace vellbrim::usn
