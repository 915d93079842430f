// The push of a directory job's pack set and catalogue to a backup server:
// the pack becomes one fixed-index image that grows over a chain of
// snapshots of one group, at most CommitEvery bytes more per snapshot; only
// the last snapshot of a push carries the catalogue. An interrupted push is
// continued from the newest committed snapshot of the same pack generation.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/block_image.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "dirbackup/dest.h"
#include "pbs/backup_writer.h"
#include "pbs/client.h"
#include "pbs/snapshots.h"

namespace vellbrim::dirbackup {

inline constexpr char kPushArchive[] = "pack.img.fidx";
inline constexpr char kPackGenerationBlob[] = "packgen.blob";
inline constexpr char kCatalogueBlob[] = "catalog.db.blob";
// The catalogue's carrier when its blob would pass the server's limit.
inline constexpr char kCatalogueImage[] = "catalog.db.img.fidx";
inline constexpr int64_t kDefaultCommitEvery = int64_t{2} << 30;

struct PushOptions {
  std::string Type;  // "" means "host"
  std::string ID;
  std::string Name;         // "" means kPushArchive
  int64_t CommitEvery = 0;  // <= 0 means kDefaultCommitEvery
  int Workers = 0;          // <= 0 means 4
  const Logger* Log = nullptr;  // null means the process's default logger
  const dirbackup::Dest* Dest = nullptr;  // null means plain file access to the pack
};

struct PushStats {
  int64_t TotalBytes = 0;
  int64_t ResumedFrom = 0;
  int Prefixes = 0;
  uint64_t UploadedChunk = 0;
  uint64_t ReusedChunks = 0;
  std::string Generation;
  int64_t SealedBytesRead = 0;  // set on success only
  int64_t TailBytesRead = 0;    // set on success only
  ::vellbrim::Duration Duration{0};  // set on success only
};

// The statistics as far as the push got, with the error that ended it.
struct PushOutcome {
  PushStats stats;
  Error err;
};

// packPath names the tail "tree.pack"; catalogPath the working catalogue,
// always read with plain file access.
PushOutcome Push(const Context& ctx, const pbs::Client& client, const std::string& packPath,
                 const std::string& catalogPath, PushOptions opt);

// A commit step's size text: a positive whole number with an optional K, M,
// G or T (powers of 1024), in either case, blanks around it allowed. Before a
// unit a fraction is dropped (1.5G is 1 GiB); any other character refuses the
// text.
Result<int64_t> ParseSize(std::string_view text);

// Where a push starts, and why it starts at 0 when it does.
struct resumePoint {
  int64_t Bytes = 0;
  std::string Reason;
  int64_t BackupTime = 0;  // the snapshot resumed from, when Bytes > 0
};

// The pack generation a listed snapshot records; "" when it records none.
using generationOf =
    std::function<Result<std::string>(const Context& ctx, const pbs::SnapshotInfo& snap)>;

// The generation the catalogue carries, refusing a missing catalogue and a
// pack left by a build that did not finish.
Result<std::string> catalogueGeneration(const std::string& catalogPath);
// Reads "packgen.blob" of a snapshot of type/id.
generationOf snapshotGeneration(const pbs::Client& client, std::string type, std::string id,
                                Logger log);
// Chooses the start from the newest finished snapshot holding the archive
// name; refuses a pack shorter than a snapshot of its own generation.
Result<resumePoint> planResume(const Context& ctx, const std::vector<pbs::SnapshotInfo>& snapshots,
                               std::string_view name, std::string_view generation, int64_t total,
                               const generationOf& readGen);

// The start of a commit that was to extend the snapshot from (the one
// planned, or this push's previous commit) when its open session extends
// another one instead: the plan made again from the group as it is now.
// With the session open no other writer can commit there, so the group's
// newest finished snapshot is the one the server extends (previous, when the
// session named it). why says what the session found; the Reason adds what
// the new plan found.
Result<resumePoint> replanResume(const Context& ctx, const pbs::Client& client,
                                 std::string_view type, std::string_view id,
                                 std::string_view name, std::string_view generation,
                                 int64_t total, std::optional<int64_t> previous,
                                 const std::string& why, const generationOf& readGen);

// The clock and the wait of the lock retry; tests replace them.
extern NowFunc lockClock;
extern std::function<Error(const Context& ctx, Duration d)> lockWait;
inline constexpr Duration kLockWaitLimit = std::chrono::minutes(10);

// Opens a backup session, waiting while another writer holds the group.
Result<std::unique_ptr<pbs::BackupWriter>> startWithLockRetry(const Context& ctx,
                                                              const pbs::Client& client,
                                                              std::string_view type,
                                                              std::string_view id,
                                                              Clock::time_point backupTime,
                                                              const Logger& log);

// One state of the catalogue as a push sends it, every committed
// transaction included, taken in one read transaction that also checks that
// no row describes bytes past the pack. bytes holds it whenever it may fit a
// blob. A larger one is copied into a folder of this push's own beside the
// catalogue (its owner recorded, so that a later push removes the folder of
// one that was stopped), removed at once and read through copy in chunks,
// so that memory does not grow with the catalogue; copy is also kept for a
// blob that turns out too long.
struct catalogueState {
  std::string bytes;                  // empty when only copy holds it
  std::shared_ptr<ImageSource> copy;  // null for a catalogue that fits a blob whole
  uint64_t size = 0;
};
Result<catalogueState> catalogSnapshot(const std::string& path, int64_t packTotal);

// The compact JSON of "packgen.blob".
std::string packGenerationRecord(std::string_view generation, std::string_view archive,
                                 int64_t bytes);

}  // namespace vellbrim::dirbackup
