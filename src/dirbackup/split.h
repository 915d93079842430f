// The pack split: a job pack that is still one file, the tail "tree.pack",
// divided in place into sealed segments "tree-000001.pack"... and an empty
// tail, with no byte moving relative to the logical pack, so every offset
// the catalogue holds stays valid. The file is cut from its end: each cut
// copies the last seal-sized range into a new segment, makes it durable,
// verifies it, records its row and only then truncates the tail; the head
// left at the end is renamed to segment 1. One segment of free space is
// all a split needs. The split record (meta pack_split_total and
// pack_split_seal) is written before the first cut, so a later call
// reconciles what an interrupted one left and goes on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "dirbackup/catalog.h"
#include "dirbackup/dest.h"
#include "dirbackup/packset.h"

namespace vellbrim::dirbackup {

inline const Error ErrSplitCancelled = Error::Sentinel("the pack split was cancelled");

// Copies n bytes from src at srcOff into dst (new, empty, written from
// its start) by a means of its own. True only when dst then holds exactly
// that range at offset 0; false when it copied nothing usable and left
// dst's write position at its start; an error aborts the split.
using ServerCopyFunc = std::function<Result<bool>(PackFile& dst, int64_t dstOff, PackFile& src,
                                                  int64_t srcOff, int64_t n)>;
// The bytes moved by this call so far, the bytes left in the tail, and the
// segment rows recorded (earlier runs' included).
using SplitProgressFunc = std::function<void(int64_t moved, int64_t left, int segments)>;

struct SplitOptions {
  // Below 1: PackSealBytes; below MinSealBytes: raised to it. A recorded
  // split keeps its recorded seal.
  int64_t SealBytes = 0;
  Context Ctx = Context::Background();
  const Logger* Log = nullptr;
  SplitProgressFunc Progress{};
  // Stamps sealed_at; unset: Now().
  NowFunc Now{};
  ServerCopyFunc ServerCopy{};
  // The hooks of the pack's folder; the catalogue and its lock are local.
  const dirbackup::Dest* Dest = nullptr;
};

struct SplitStats {
  int Segments = 0;
  int64_t Moved = 0;  // bytes copied into new segments; the head is renamed
  int64_t Total = 0;
  bool AlreadySplit = false;
  int ServerCopied = 0;
  vellbrim::Duration Duration{};
};

struct SplitOutcome {
  SplitStats stats;
  Error err;
};

// Splits the pack whose tail is packPath, described by the working
// catalogue at catalogPath.
SplitOutcome SplitPack(const std::string& packPath, const std::string& catalogPath,
                       const SplitOptions& opt);

// The free space where path lives: d's FreeSpace inside its session, else
// splitFreeSpace (inside the session when d has one).
Result<FreeBytes> splitFreeBytes(const Dest* d, const std::string& path);
// Copies [srcOff, srcOff + n) of src to dst's write position in 1 MiB
// pieces, checking ctx before each; the bytes copied with the error.
IOResult copyRange(const Context& ctx, PackFile& dst, PackFile& src, int64_t srcOff, int64_t n);
// The segment at segPath holds exactly [off, off + length) of mono.
[[nodiscard]] Error verifyCopy(const Dest* d, const std::string& segPath, PackFile& mono,
                               int64_t off, int64_t length);
// SHA-256 of [off, off + length) of a file, in lower-case hex.
Result<std::string> hashFileRange(const Dest* d, const std::string& path, int64_t off,
                                  int64_t length);
Result<std::string> hashFileRange2(PackFile& f, int64_t off, int64_t length);

// The split record.
struct splitRecord {
  int64_t total = 0;
  int64_t seal = 0;
  bool resuming = false;
};
Result<splitRecord> readSplitState(Catalog& cat);
// Writes both record keys at once.
[[nodiscard]] Error writeSplitRecord(Catalog& cat, std::string_view total, std::string_view seal);
// Sets both record keys to "".
[[nodiscard]] Error clearSplitRecord(Catalog& cat);

// Where a split starts: done, or the tail open read-write at its end.
struct splitStart {
  std::unique_ptr<PackFile> tail;
  int64_t length = 0;
  bool done = false;
};
// Brings what an interrupted split left to a point from which cutting goes
// on, or refuses the pack when the catalogue and the files disagree.
Result<splitStart> reconcileSplitStart(const Dest* d, const std::string& tailPath,
                                       const std::string& dir, Catalog& cat,
                                       const std::vector<SegmentRow>& rows,
                                       const std::vector<Segment>& segs, int64_t total,
                                       int64_t seal, int n, const Logger& log);

}  // namespace vellbrim::dirbackup
