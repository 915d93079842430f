// Resuming an interrupted build from its committed prefix. Before a build
// walks, planResumption decides for each root whether the prefix that the
// last, unfinished build committed can be trusted, and how the gap since
// it is covered: from the change journal or by comparing metadata.
//
// Anything that makes a prefix doubtful is a refusal, never an error: the
// build then runs in full and the refusal says why. Only catalogue read
// failures fail the planning. A refusal of one root refuses them all, since
// the pack is resumed from one length.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "dirbackup/catalog.h"
#include "dirbackup/changes.h"
#include "dirbackup/dest.h"
#include "dirbackup/extent_source.h"
#include "dirbackup/prefix.h"
#include "dirbackup/roots.h"

namespace vellbrim::dirbackup {

// How a resumed root's gap since its prefix is covered.
enum GapMode : int {
  // The changed and deleted files come from the change journal.
  GapJournal = 0,
  // Every entry inside the prefix is compared with its row by metadata.
  GapMetadata = 1,
};

// "journal" for GapJournal, "metadata" otherwise.
std::string_view GapModeText(GapMode m);

// The oldest prefix a build resumes when its options set no limit.
extern Duration ResumeMaxAge;

struct ResumeOptions {
  // Folder for incomplete restore points; empty for none.
  std::string Dir{};
  // The root's volume journal as seen now; nothing when unknown. Absent:
  // no journal knowledge.
  std::function<std::optional<PrefixJournal>(const Root& r)> Journal;
  // The live paths modified and deleted, and the directory renames, on the
  // root between two USNs. Absent: the journal cannot be read in this run.
  std::function<Result<Changes>(Context ctx, const Root& r, uint64_t journal_id, int64_t from,
                                int64_t to)>
      ChangesFrom;
  // 0 or less: ResumeMaxAge.
  Duration MaxAge{0};
  bool NoResume = false;
  // Through which the pack set is opened.
  const dirbackup::Dest* Dest = nullptr;
};

struct RootResume {
  int64_t Root = 0;   // the root index
  std::string Key{};  // the prefix's last key
  GapMode Gap = GapJournal;
  std::string Why{};
  bool Resumed = false;
  std::string Refused{};
};

struct ResumeInfo {
  // The committed length the build resumed from; 0 when nothing was.
  int64_t ResumedFrom = 0;
  // By ascending root index.
  std::vector<RootResume> Roots{};
  // Why nothing was resumed; empty without a refusal.
  std::string Refusal{};
  // The planner leaves it 0; the build counts forgotten keys.
  int64_t Forgot = 0;
};

// What the trust decision weighs for one root.
struct PrefixEvidence {
  dirbackup::Prefix Prefix{};
  bool Have = false;         // a prefix row exists
  std::string Generation{};  // the pack's current generation
  int64_t PackLength = 0;
  int64_t SealedBytes = 0;
  // The highest pack byte the root's rows describe.
  int64_t MaxRowEnd = 0;
  // The committed-tail check's failure; empty when it passed or did not run.
  Error TailErr{};
  Clock::time_point Now;
  Duration MaxAge{0};
};

struct rootResumeState {
  dirbackup::Root Root{};
  dirbackup::Prefix Prefix{};
  bool Have = false;
  bool Use = false;  // this root is resumed
  std::string Refused{};
  GapMode Gap = GapJournal;
  std::string GapReason{};
  // Keys the journal reports as modified, and as deleted.
  std::set<std::string> Changed{};
  std::set<std::string> Gone{};
};

// The plan of one build.
struct resumption {
  std::string Refused{};
  std::map<int64_t, rootResumeState> Roots{};
  bool Any = false;  // at least one root is resumed
  // The length to resume from: the largest Committed of the resumed roots.
  int64_t Committed = 0;
  // The pack generation a resumed build keeps.
  std::string Generation{};

  ResumeInfo Info() const;
  // Resumes nothing: every used state loses its use and carries why.
  void refuse(const std::string& why);
};

struct TrustDecision {
  bool trusted = false;
  std::string reason{};  // empty when trusted
};
// The first rule that fails decides.
TrustDecision PrefixTrust(const PrefixEvidence& ev);

struct GapDecision {
  GapMode mode = GapMetadata;
  std::string reason{};
};
// The first matching rule decides; current is meaningful only when
// have_journal is set.
GapDecision GapPlan(const dirbackup::Prefix& p, const PrefixJournal& current, bool have_journal);

// The highest end over every extent row and block row; 0 for none.
Result<int64_t> packMaxRowEnd(Catalog& cat);
// The same over root idx's extent rows and the blocks its block lists
// reference; packMaxRowEnd for idx <= 0.
Result<int64_t> rootMaxRowEnd(Catalog& cat, int64_t idx);
// The key of an absolute live path under r; a path outside r fails.
Result<std::string> keyFor(const Root& r, std::string_view path);

// Reads the newest committed items back (those ending within budget bytes
// below committed, the newest always) and compares each with its row:
// stored form, length and SHA-256. budget < 1 means one format-2 batch.
[[nodiscard]] Error VerifyCommittedTail(ExtentSource& pack, Catalog& cat, int64_t committed,
                                        int64_t budget);

// The plan for roots (by ascending index) of the build of the pack whose
// tail is at pack_path.
Result<resumption> planResumption(Catalog& cat, const std::string& pack_path,
                                  const std::vector<Root>& roots, const ResumeOptions& opts,
                                  const Logger* log);

}  // namespace vellbrim::dirbackup
