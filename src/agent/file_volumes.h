// The volumes of one file run: one shadow copy per volume that holds a
// root, each root mapped into its copy, each volume's change journal
// checked (and created when allowed) and bounded at the copy, and the
// bounds recorded as the catalogue's journal cursors after a run in which
// every root succeeded. The copies are recorded in the ledger beside the
// configuration while they exist, so a crashed run's copies are deleted by
// the next run or by the service's start.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/file_backup.h"
#include "config/config.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "dirbackup/catalog.h"
#include "dirbackup/prefix.h"
#include "dirbackup/roots.h"
#include "vss/hold.h"

namespace vellbrim::agent {

// The shadow-copy operations of file runs; tests swap them for a scope.
extern vss::CreateFunc createShadow;
extern vss::DeleteFunc deleteShadow;

// The journal check of one volume.
struct volumeJournal {
  std::string Volume;                // as found in the roots, "C:"
  std::string Status = "inactive";   // "active", "created", "inactive" or "unsupported"
  int64_t MaxBytes = 0;
  uint64_t ID = 0;
  int64_t Next = 0;
  bool HaveMark = false;  // ID and Next hold the mark taken before the copy
};

// How far this run reads a volume's journal.
struct journalBound {
  uint64_t ID = 0;
  int64_t Next = 0;  // recorded as the cursor after a successful run
  int64_t To = 0;    // records at or after it are not read; 0: no bound
};

// A cursor to record.
struct journalMark {
  std::string Volume;
  uint64_t ID = 0;
  int64_t Next = 0;
};

// The roots of one volume, in the order given.
struct volumeGroup {
  std::string volume;  // as the group's first root spells it
  std::vector<dirbackup::Root> roots;
};

// The volume state of one run. Every method of an absent state (a null
// pointer, see the free functions below) does nothing.
class fileRunVolumes {
 public:
  std::vector<volumeJournal> journals;
  std::map<std::string, journalBound> bounds;   // by volume key
  std::map<std::string, std::string> readFor;   // by folded root path
  std::map<std::string, std::string> devices;   // by volume key
  std::unique_ptr<vss::Hold> hold;

  // Sets each root's ReadPath to its path inside the copy; roots without
  // an entry keep theirs.
  void attachReadPaths(std::vector<dirbackup::Root>& roots) const;
  // The journal status and maximum size of the root path's volume; "" and
  // 0 when none was checked.
  std::pair<std::string, int64_t> journalFor(std::string_view root_path) const;
  // Per checked volume in order: its bound, else its pre-copy mark.
  std::vector<journalMark> marksForCommit() const;
  // The journal span of this run for the root's volume, for a build that
  // continues an interrupted one.
  std::optional<dirbackup::PrefixJournal> resumeJournal(const dirbackup::Root& r) const;
  // Deletes the run's copies; each failure is logged.
  void release(const Logger& log);
};

// Takes the copies and bounds the journals of the run roots (index and
// cleaned path). A root that cannot be copied refuses before any copy is
// taken; a failure after a copy deletes the run's copies first.
Result<std::unique_ptr<fileRunVolumes>> prepareFileVolumes(const Context& ctx,
                                                           const config::Config& cfg,
                                                           const std::string& config_path,
                                                           const std::vector<dirbackup::Root>& roots,
                                                           const Logger& log);

// The check of one volume's journal, creating it when the plan says so.
volumeJournal ensureJournal(std::string_view volume, bool auto_enable, const Logger& log);
// Logs the volume's shadow storage; never fails the run.
void preflightShadowStorage(const Context& ctx, std::string_view volume, const Logger& log);
// Fixes each checked volume's bound from its copy or its mark.
void boundJournals(fileRunVolumes& v, const Logger& log);

// Records the marks as journal cursors when no result carries an error.
void recordSuccessfulJobJournals(dirbackup::Catalog& cat, const std::vector<journalMark>& marks,
                                 const std::vector<FileBackupResult>& results, const Logger& log);
// Records the marks whose volume key is in volumes.
void recordJournals(dirbackup::Catalog& cat, const std::vector<journalMark>& marks,
                    const std::vector<std::string>& volumes, const Logger& log);

// The roots by volume in order of first appearance; the key is the volume
// key and the volume as spelled, so "C:" and "c:" are two groups.
std::vector<volumeGroup> groupByVolume(const std::vector<dirbackup::Root>& roots);
// The distinct volumes (by key) in order of first appearance; roots on no
// volume are left out.
std::vector<std::string> volumesOf(const std::vector<dirbackup::Root>& roots);
// The volume name trimmed and lower-cased.
std::string volumeKey(std::string_view volume);

// Deletes every copy the ledger beside the configuration still records.
// No logger means the default logger.
void ReclaimHeldSnapshots(const std::string& config_path, std::optional<Logger> log = std::nullopt);

}  // namespace vellbrim::agent
