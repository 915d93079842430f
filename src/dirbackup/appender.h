// The write side of a pack: appending at the logical end, flushing,
// cutting back to a committed length, emptying for a full rebuild, and
// sealing the tail into the next numbered segment once it reaches the seal
// size. A seal flushes the tail, records its row, closes the tail, renames
// it and opens a fresh one; a crash after any step leaves the same bytes at
// the same offsets, and the next open finishes or refuses what was left.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "core/error.h"
#include "dirbackup/catalog.h"
#include "dirbackup/dest.h"
#include "dirbackup/packset.h"

namespace vellbrim::dirbackup {

// The default seal size, 10 GiB.
extern int64_t PackSealBytes;
// The smallest seal size a caller may ask for, 1 GiB; tests lower it.
extern int64_t MinSealBytes;
// The highest segment number a seal may create; tests lower it.
extern int lastSealableSegment;
// The waits between rename attempts; tests replace it.
extern std::function<void(std::chrono::milliseconds)> renameRetrySleep;
// Called after each durable step of a seal, its recovery, a batch commit
// and a pushed snapshot; a no-op unless a test sets it.
extern std::function<void(std::string_view point)> crashPoint;

// PackSealBytes for 0 or less, at least MinSealBytes otherwise.
int64_t SealBytesFor(int64_t requested);

class packAppender {
 public:
  ~packAppender();
  packAppender(const packAppender&) = delete;
  packAppender& operator=(const packAppender&) = delete;

  // The pack's logical end.
  int64_t Offset() const { return offset_; }
  // The open tail, or null while a failed seal left none.
  PackFile* Tail() const { return tail_.get(); }
  PackSet& Set() { return *set_; }
  IOResult Write(std::span<const uint8_t> b);
  [[nodiscard]] Error Sync();
  // Cuts the tail back so that the pack ends at global; sealed segments are
  // never cut.
  [[nodiscard]] Error Truncate(int64_t global);
  // Seals the tail when it holds at least the seal size. Must run between
  // a catalogue commit and the next transaction.
  Result<bool> SealIfDue();
  // Removes every segment and empties the tail and the segment rows.
  [[nodiscard]] Error ResetForBuild();
  // Closes the tail and the set.
  [[nodiscard]] Error Close();

 private:
  friend Result<std::unique_ptr<packAppender>> OpenAppender(std::unique_ptr<PackSet> set,
                                                            Catalog* cat, int64_t seal_bytes);
  packAppender() = default;

  std::unique_ptr<PackSet> set_;
  Catalog* cat_ = nullptr;
  std::unique_ptr<PackFile> tail_;
  int64_t offset_ = 0;
  int64_t sealSize_ = 0;
  bool warnedLastSegment_ = false;
};

// Opens the tail of set read-write at its end (creating it when a finished
// seal left none). The set is closed on failure.
Result<std::unique_ptr<packAppender>> OpenAppender(std::unique_ptr<PackSet> set, Catalog* cat,
                                                   int64_t seal_bytes);
// Finishes a half-done seal, opens the pack, checks it against cat and
// opens an appender; with seal_at_open a tail already due is sealed.
Result<std::unique_ptr<packAppender>> setOpenAppender(const Dest* d, const std::string& tail,
                                                      Catalog* cat, int64_t seal_bytes,
                                                      bool seal_at_open);
// Renames a tail whose seal was recorded but not renamed, or refuses the
// pack when the tail is not the recorded segment.
[[nodiscard]] Error finishSealRecovery(const Dest* d, const std::string& tail, Catalog* cat);
// Up to three renames, waiting 100 ms and 300 ms between them; a missing
// source fails at once.
[[nodiscard]] Error renameWithRetry(const Dest* d, const std::string& oldpath,
                                    const std::string& newpath);

}  // namespace vellbrim::dirbackup
