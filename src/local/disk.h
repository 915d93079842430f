// One disk folder of the local store: its newest image in place, the block
// map, and one rollback file per kept generation. A new generation is written
// in place, each changed block only once its old contents are saved and
// flushed in the generation's rollback file; "txn.json" marks the write in flight until
// "store.json" commits it, and Recover undoes a write that did not commit.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "local/inspect.h"
#include "local/restore.h"
#include "local/rollback.h"
#include "local/store_format.h"
#include "local/store_map.h"
#include "local/target.h"
#include "rctprov/rctprov.h"

namespace vellbrim::local {

// The new contents of a disk.
class ChangeSet {
 public:
  virtual ~ChangeSet() = default;
  // The 4 MiB blocks that may have changed; nullopt asks for every block to
  // be read and compared with the map. Indices past the end are ignored.
  virtual std::optional<std::vector<uint64_t>> DirtyBlocks() = 0;
  // The change-tracking id of the new contents, or "".
  virtual std::string RCTID() = 0;
  // Fills buf, the block's length under Size(), with block i's new bytes.
  [[nodiscard]] virtual Error ReadBlock(uint64_t i, std::span<uint8_t> buf) = 0;
  virtual uint64_t Size() = 0;
};

struct ApplyOptions {
  Clock::time_point Time{};  // kept for the caller's records; not used here
  std::string Consistency;   // likewise
  int CrashPhase = 0;        // 1, 2 or 3 stop at that point with errInjectedCrash
  int SyncEvery = 0;         // rollback flush every n block numbers; 64 when 0 or less
  std::function<void(int64_t done, int64_t total)> Progress;
  std::function<bool()> ShouldStop;
  std::optional<rctprov::Record> Provenance;
};

struct ApplyResult {
  uint64_t Generation = 0;
  int BlocksWritten = 0;
  int BlocksZeroed = 0;
  int BlocksSkipped = 0;
  int64_t BytesRead = 0;
  int64_t BytesWritten = 0;
  bool CompareMode = false;
  int64_t RollbackFileBytes = 0;
  bool operator==(const ApplyResult&) const = default;
};

// The named points of Apply and Recover where a test may stop the process.
inline constexpr char kCrashApplyRollbackCreated[] = "local/apply-rollback-created";
inline constexpr char kCrashApply1[] = "local/apply-marker";
inline constexpr char kCrashApply2[] = "local/apply-rollback-flushed";
inline constexpr char kCrashApply3[] = "local/apply-map-replaced";
inline constexpr char kCrashApplyCommitted[] = "local/apply-committed";
inline constexpr char kCrashRecoverReplayed[] = "local/recover-first-block";
inline constexpr char kCrashRecoverMapTmp[] = "local/recover-map-tmp";

// The handle of one disk folder. Used by one task at a time; holds no open
// file between calls.
class PointReader;

class Disk {
 public:
  // Writes generation n (the store's + 1), first undoing an interrupted
  // write. result tells how far it got, on failure too. After a failure past
  // the marker the folder stays pending until the next Recover.
  [[nodiscard]] Error Apply(uint64_t n, ChangeSet& cs, const ApplyOptions& opts,
                            ApplyResult& result);
  // Settles an interrupted write: drops the marker of a committed one, or of
  // one whose rollback file never got its whole header (the image is then
  // untouched), or writes the saved blocks back and restores the map and
  // size. replayed counts the blocks written back, on failure too.
  [[nodiscard]] Error Recover(int& replayed);
  Result<Map> reloadMap();
  // InspectTxn of this disk's folder.
  Result<TxnInfo> InFlight() { return InspectTxn(*t_, dir_); }
  // A reader of generation gen, from the oldest restorable to the newest. It
  // consults this handle's map, which must be that of the committed newest
  // generation; do not write the disk while it is open.
  Result<std::unique_ptr<local::PointReader>> PointReader(uint64_t gen);
  // The image size of generation gen, as its reader would give it.
  Result<uint64_t> SizeOf(uint64_t gen);
  // Writes generation gen to w from its first byte, one write per block. The
  // newest generation is compared with the map as it goes; mismatching
  // blocks are still written and make the error at the end. stats holds the
  // counts reached, on failure too.
  [[nodiscard]] Error RestoreTo(byteWriter& w, uint64_t gen, RestoreStats& stats);
  // Keeps the newest keep committed generations' rollback files (none for
  // keep <= 0); refused while a write is pending. "store.json"
  // names the new oldest generation before any file goes, so a failure
  // leaves only files no reader will use; those and earlier leftovers go
  // first on the next call. removed lists the generations removed, on
  // failure too.
  [[nodiscard]] Error Prune(int keep, std::vector<uint64_t>& removed);
  DiskMeta Meta() const { return meta_; }
  uint64_t Generation() const { return meta_.Generation; }

 private:
  friend Result<Disk> CreateDisk(std::shared_ptr<Target>, std::string_view, std::string_view,
                                 std::string_view);
  friend Result<Disk> OpenDisk(std::shared_ptr<Target>, std::string_view);
  Disk(std::shared_ptr<Target> t, std::string dir, DiskMeta meta, Map m)
      : t_(std::move(t)), dir_(std::move(dir)), meta_(std::move(meta)), m_(std::move(m)) {}

  std::string name(std::string_view file) const;
  // The rollback files that rebuild generation gen from the newest, by
  // ascending generation; none for the newest.
  Result<std::vector<rbFile>> rollbackChain(uint64_t gen);
  [[nodiscard]] Error applyBlocks(uint64_t n, ChangeSet& cs, const ApplyOptions& opts,
                                  ApplyResult& res);
  [[nodiscard]] Error replay(const DiskMeta& meta, const std::string& rb, uint64_t gen,
                             int& replayed);

  std::shared_ptr<Target> t_;
  std::string dir_;
  DiskMeta meta_;
  Map m_;
};

// A new, empty disk store at generation 0 in the folder dir.
Result<Disk> CreateDisk(std::shared_ptr<Target> t, std::string_view dir, std::string_view store_id,
                        std::string_view disk_key);
// Opens an existing disk store without recovering it. A missing folder or
// "store.json" matches ErrTargetAbsent.
Result<Disk> OpenDisk(std::shared_ptr<Target> t, std::string_view dir);

}  // namespace vellbrim::local
