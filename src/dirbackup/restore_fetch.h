// Restores from a directory job's snapshots on a backup server, without the
// job's own pack: one file, fetched only through the image chunks that hold
// it, or a whole tree, rebuilt from a downloaded copy of the pack image.
// Both read the snapshot's catalogue into a temporary folder of the system's
// temporary directory, which is removed, with the reader session closed, on
// every way out.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/block_image.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "dirbackup/catalog.h"
#include "dirbackup/restore_tree.h"
#include "pbs/backup_reader.h"
#include "pbs/client.h"
#include "pbs/fixed_index.h"
#include "pbs/snapshots.h"

namespace vellbrim::dirbackup {

struct FetchOptions {
  std::string Type;     // "" means "host"
  std::string ID;
  std::string Archive;  // "" means "pack.img.fidx"
  // The backup time to restore from; 0 for the newest snapshot with a
  // catalogue.
  int64_t Snapshot = 0;
  // The tree fetch only: which roots ("" or "all", an index, a path), and
  // whether files without a stored descriptor are written.
  std::string Root;
  bool AllowMissingACL = false;
  const Logger* Log = nullptr;  // null means the process's default logger
};

struct FetchedFile {
  std::string Path;  // the catalogue key
  int64_t Bytes = 0;
  std::string SHA256;
  int ChunksRead = 0;  // repeats included
  int64_t Snapshot = 0;
};

// The file as far as the fetch got, with the error that ended it.
struct FetchFileOutcome {
  FetchedFile file;
  Error err;
};

struct FetchedTree {
  int64_t Files = 0;
  int64_t Bytes = 0;
  int64_t Snapshot = 0;
  int64_t ArchiveBytes = 0;
  Duration Download{};  // rebuilding the image locally, flush and close included
  Duration Rebuild{};   // the tree restore
  std::vector<TreeRoot> Roots;
  int64_t ACLMissing = 0;
};

struct FetchTreeOutcome {
  FetchedTree tree;
  Error err;
};

// Writes the file path (as Lookup takes it) of the chosen snapshot to
// outPath, and nothing else: the content goes through a temporary beside
// outPath that replaces it only once its hash matched.
FetchFileOutcome FetchFile(const Context& ctx, const pbs::Client& client, FetchOptions opt,
                           std::string_view path, const std::string& outPath);

// Rebuilds the chosen snapshot's roots below outDir, with times, owners
// and permissions.
FetchTreeOutcome FetchTree(const Context& ctx, const pbs::Client& client, FetchOptions opt,
                           const std::string& outDir);

// The newest finished snapshot of the group that carries a catalogue (at
// opt.Snapshot's time when it is not 0). opt's defaults must be applied.
Result<pbs::SnapshotInfo> newestSnapshotWithCatalog(const Context& ctx, const pbs::Client& client,
                                                    const FetchOptions& opt);

// The format-2 branch of FetchFile, after the index was downloaded through
// reader; got carries what the fetch found so far.
FetchFileOutcome fetchFileV2(const Context& ctx, pbs::BackupReader& reader,
                             const pbs::FixedIndex& index, Catalog& cat, const File& row,
                             const std::string& outPath, FetchedFile got, const Logger& log);

// The clock of the tree fetch's progress lines and timings; tests set it.
extern NowFunc treeFetchClock;
inline constexpr Duration kTreeProgressEvery = std::chrono::seconds(10);
inline constexpr int kTreeFetchWorkers = 8;

// A folder named prefix and a random suffix in the system's temporary
// directory, recording its owner (restore_scratch.h), removed with
// everything in it when this goes away. Making one first removes the
// folders of earlier fetches that were stopped, logged on log.
class fetchScratch {
 public:
  static Result<std::unique_ptr<fetchScratch>> Make(std::string_view prefix, const Logger& log);
  ~fetchScratch();
  fetchScratch(const fetchScratch&) = delete;
  fetchScratch& operator=(const fetchScratch&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  explicit fetchScratch(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// A chosen snapshot opened for a restore: a reader session on it, and its
// catalogue downloaded as "catalog.db" (0600) into a scratch folder and
// opened as a foreign copy. Going away closes the catalogue, then the
// session, then removes the folder.
struct openedSnapshot {
  std::unique_ptr<fetchScratch> scratch;
  std::unique_ptr<pbs::BackupReader> reader;
  Catalog cat;
  ~openedSnapshot() { (void)cat.Close(); }  // a copy: nothing to lose
};
// Chooses the snapshot (its backup time goes to *snapshot as soon as it is
// known), logs msg with it, and opens it with a scratch folder named
// prefix. opt's defaults must be applied.
Result<std::unique_ptr<openedSnapshot>> openSnapshot(const Context& ctx, const pbs::Client& client,
                                                     const FetchOptions& opt,
                                                     std::string_view prefix, std::string_view msg,
                                                     int64_t* snapshot);

// The image's index through reader, bounded and parsed; what names it in
// the errors ("read the %s: %w", "parse the %s: %w").
Result<pbs::FixedIndex> fetchIndex(const Context& ctx, pbs::BackupReader& reader,
                                   std::string_view archive, std::string_view what);

// A file an image restore's workers write at chunk offsets, never past the
// size its index gave, so a server cannot make it grow beyond what was
// checked.
class imageFileWriter final : public WriterAt {
 public:
  imageFileWriter(int fd, std::string name, uint64_t size)
      : fd_(fd), name_(std::move(name)), size_(size) {}
  [[nodiscard]] Error WriteAt(std::span<const uint8_t> data, uint64_t offset) override;

 private:
  int fd_;
  std::string name_;
  uint64_t size_;
};

// Refuses an image of bytes that the volume of folder has no room for;
// what names the image in the refusal.
[[nodiscard]] Error checkRoomFor(const std::string& folder, std::string_view what, int64_t bytes);

}  // namespace vellbrim::dirbackup
