// The preparation of a repack: the request and its paths checked, the job's
// run lock taken, the working catalogue read read-only, the pack's layout
// and the new one computed, the restore points listed and the free space
// probed. Nothing is written; the prepared state owns the pack set, the
// catalogue handle and the lock until it is closed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "dirbackup/buildlock.h"
#include "dirbackup/dest.h"
#include "dirbackup/packset.h"
#include "dirbackup/segment_rows.h"
#include "dirbackup/sqlite.h"

namespace vellbrim::dirbackup {

// The most full segments a layout may have: a segment name holds six digits.
inline constexpr int maxRepackSegments = 999999;

struct RepackProgress {
  std::string Phase;
  int64_t Done = 0;
  int64_t Total = 0;
  std::string File;
};

struct RepackOptions {
  std::string JobDir;     // holds tree.pack and its segments
  std::string Catalogue;  // the job's local working catalogue
  std::string OutDir;     // the new folder to publish the new set as
  // Below 1: PackSealBytes; below MinSealBytes: raised to it.
  int64_t SealBytes = 0;
  bool PlanOnly = false;  // honoured by the run, not by the preparation
  Context Ctx = Context::Background();
  const Logger* Log = nullptr;
  NowFunc Now{};
  std::function<void(const RepackProgress&)> Progress{};
  const dirbackup::Dest* Dest = nullptr;
  // Folder for local catalogue snapshots; blank: the system's temporary one.
  std::string ScratchDir;
};

struct SourceLayout {
  int Segments = 0;
  std::vector<int64_t> Sealed;
  int64_t Tail = 0;
  bool Monolithic = false;
  bool OversizedSealed = false;
  int64_t LargestSealed = 0;
  int64_t Total = 0;
};

// One restore point in the job's catalog folder.
struct RepackCatalogue {
  std::string Name;
  int64_t Bytes = 0;
  bool Partial = false;
};

struct RepackPlan {
  std::string JobDir;
  std::string PackPath;
  std::string OutDir;
  int64_t SealBytes = 0;
  int64_t Total = 0;
  int Segments = 0;
  int64_t SegmentBytes = 0;
  int64_t TailBytes = 0;
  SourceLayout Source;
  std::vector<RepackCatalogue> Catalogues;
  int64_t CatalogueBytes = 0;
  int64_t WorkingCatalogueBytes = 0;
  int64_t RequiredBytes = 0;
  uint64_t FreeBytes = 0;
  std::string FreeWhere;
  int64_t ScratchNeed = 0;
  uint64_t ScratchFree = 0;
  std::string ScratchWhere;
  bool Fits = false;
  bool AlreadyLaidOut = false;
  std::vector<std::string> Ignored;
};

// The result of a repack run.
struct RepackStats {
  RepackPlan Plan;
  std::string SHA256;
  int64_t Copied = 0;
  int64_t OutputBytes = 0;
  int Catalogues = 0;
  std::string WorkingCopy;
  bool Verified = false;
  bool Published = false;
  vellbrim::Duration Duration{};
  int64_t BytesReadback = 0;
  std::string Stage;
};

// One source file of the pack, in pack order.
struct repackSourceFile {
  std::string Path;
  int64_t Size = 0;
  std::string Name;
};

// A prepared repack. close releases the pack set, then the catalogue, then
// the lock; it may be called any number of times.
struct repackState {
  repackState() = default;
  repackState(const repackState&) = delete;
  repackState& operator=(const repackState&) = delete;
  ~repackState() { close(); }

  void close();
  Error checkRecordedSegments();
  Error readCatalogues();
  Error probeSpace();

  // The run and its steps; see repack_run.h.
  Error run(RepackStats& st);
  Result<std::string> makeStage();
  Error build(const std::string& stage, RepackStats& st);
  Result<std::string> copyPack(const std::string& stage, RepackStats& st);
  Error verifyPack(const std::string& stage, const std::string& digest, RepackStats& st);
  Error publish(const std::string& stage);
  std::string abandonStage(const std::string& stage, const Error& cause);
  Error removeTree(const std::string& dir);
  Error flushStage(const std::string& stage);
  void progress(const std::string& phase, int64_t done, int64_t total, const std::string& file);

  // The catalogue step; see repack_cat.h.
  struct CataloguesWritten {
    int count = 0;
    Error err;
  };
  CataloguesWritten writeCatalogues(const std::string& stage, RepackStats& st);
  Result<std::string> makeScratch();
  Error snapshotWorkingCatalogue(const std::string& local);
  Error copyToLocal(const std::string& src, const std::string& local, int64_t size);
  struct StagedCopy {
    int64_t bytes = 0;
    std::string sha256;
  };
  Result<StagedCopy> copyToStage(const std::string& local, const std::string& staged);
  Error verifyStagedCatalogue(const std::string& staged, int64_t size, const std::string& digest);
  Error rewriteAndCheck(const std::string& local, const std::vector<SegmentRow>& rows, int64_t limit);
  Error spotRestore(PackSet& staged, const std::string& local, const std::string& scratch);

  RepackOptions opt;
  Logger log = Logger::Default();
  NowFunc now;
  Context ctx = Context::Background();
  const Dest* dest = nullptr;
  RepackPlan plan;
  std::vector<repackSourceFile> sources;
  std::unique_ptr<PackSet> set;
  std::unique_ptr<Db> cat;
  UnlockFunc unlock;
};

// The plan of a repack; everything taken is released before it returns.
Result<RepackPlan> RepackPlanOf(const RepackOptions& opt);
Result<std::unique_ptr<repackState>> repackPrepare(const RepackOptions& opt);

// The new layout of total bytes at seal: full segments and the tail.
struct RepackLayout {
  int64_t Segments = 0;
  int64_t TailBytes = 0;
};
RepackLayout repackLayout(int64_t total, int64_t seal);

// The space a new set needs beside the job's folder and the space its
// catalogue snapshots need in the scratch folder; sums saturate.
struct RepackSpace {
  int64_t RequiredBytes = 0;
  int64_t ScratchNeed = 0;
};
RepackSpace repackSpaceFor(int64_t working, const std::vector<RepackCatalogue>& catalogues,
                           int64_t total, bool scratchOnSameVolume);

// The system's temporary folder in Windows form.
Result<std::string> systemTempDir();

// Read-only access to a catalogue.
std::string catalogueReadOnlyDSN(const std::string& path);
Result<std::unique_ptr<Db>> openCatalogueSnapshotSource(const std::string& path);
struct BuildMarker {
  std::string marker;
  bool set = false;
};
Result<BuildMarker> buildIncompleteDB(Db& db);
struct SplitState {
  int64_t total = 0;
  int64_t seal = 0;
  bool splitting = false;
};
Result<SplitState> splitStateDB(Db& db);
Result<SegmentRows> segmentsFromDB(Db& db);
Result<bool> tableExistsDB(Db& db, const std::string& name);

}  // namespace vellbrim::dirbackup
