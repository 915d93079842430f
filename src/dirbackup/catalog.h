// The catalogue of a directory job: one SQLite file that alone says which
// pack bytes belong to which file. Opening creates or migrates the schema;
// Catalog holds the one connection and the operations on file rows, block
// lists, meta values, the pack generation and the job's roots.
//
// Keys are "<root index>/<path below the root>" ("3/Docs/a.txt"), or the
// relative path alone in a legacy single-root catalogue. Operations on all
// keys under a prefix match `path LIKE ? ESCAPE '\'`, with SQLite's default
// LIKE: ASCII letters match regardless of case.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "dirbackup/exclude.h"
#include "dirbackup/prefix_row.h"
#include "dirbackup/roots.h"
#include "dirbackup/segment_rows.h"
#include "dirbackup/sqlite.h"
#include "platform/security.h"

namespace vellbrim::dirbackup {

// Meta keys.
inline constexpr char kMetaPackFormat[] = "pack_format";
inline constexpr char kMetaPackGeneration[] = "pack_generation";
inline constexpr char kMetaRoots[] = "roots";
inline constexpr char kMetaRoot[] = "root";
inline constexpr char kMetaPackBytes[] = "pack_bytes";
inline constexpr char kMetaBuiltAt[] = "built_at";
inline constexpr char kMetaBuildIncomplete[] = "build_incomplete";
inline constexpr char kMetaACLIncomplete[] = "acl_incomplete";
inline constexpr char kMetaExcludeRootPrefix[] = "exclude_root_";
inline constexpr char kMetaExcludePaths[] = "exclude_paths";
inline constexpr char kMetaJournalCursorPrefix[] = "usn:";
inline constexpr char kMetaLegacyUsnVolume[] = "usn_volume";
inline constexpr char kMetaLegacyUsnJournalID[] = "usn_journal_id";
inline constexpr char kMetaLegacyUsnNext[] = "usn_next";
inline constexpr char kMetaIncomplete[] = "incomplete";
inline constexpr char kMetaIncompleteWhy[] = "incomplete_why";
inline constexpr char kMetaRetryPendingPrefix[] = "retry.pending.";
inline constexpr char kMetaReconciledAt[] = "reconciled_at";
inline constexpr char kMetaPackSplitTotal[] = "pack_split_total";
inline constexpr char kMetaPackSplitSeal[] = "pack_split_seal";

// The schema, run whole on every open; each statement creates only what is
// missing.
extern const char kCatalogSchema[];

// One files row.
struct File {
  std::string Path;  // the key
  int64_t Size = 0;
  Clock::time_point ModTime;  // stored as Unix nanoseconds
  int64_t Offset = 0;         // format 1: the extent's pack offset; format 2: -1
  int64_t Length = 0;         // format 1: the extent's length; format 2: 0
  std::string SHA256;         // 64 lower-case hex digits
  uint32_t Mode = 0;
  std::string FileID;
  std::string Attrs;
  std::string SD;  // a descriptors key, "" for none
};

// Inserts a files row, or replaces every other column of the row with its
// key; the ten columns in File's order.
extern const char kUpsertFileSQL[];
// Binds f's ten columns to a statement prepared from kUpsertFileSQL.
[[nodiscard]] Error bindUpsert(Stmt& st, const File& f);

struct FileTotals {
  int64_t files = 0;
  int64_t bytes = 0;
};

struct Extent {
  int64_t offset = 0;
  int64_t length = 0;
  bool found = false;
};

struct RootIndexResult {
  int64_t index = 0;
  bool found = false;
};

struct JournalCursorValue {
  uint64_t journalID = 0;
  int64_t next = 0;
  bool found = false;
};

struct ACLIncompleteValue {
  int64_t count = 0;
  bool present = false;
};

struct DescriptorCounts {
  int64_t descriptors = 0;  // stored texts
  int64_t files = 0;        // rows that name one
};

// The two columns of a one-row count query.
struct RowCount {
  int64_t count = 0;
  std::string text;
};

using FileFunc = std::function<Error(const File&)>;

class Catalog {
 public:
  std::unique_ptr<Db> db;
  // The catalogue file's path exactly as passed to the open.
  std::string path;
  // files has the sd column; rows read with SD "" when it has not.
  bool sdColumn = false;
  bool descriptorTable = false;

  [[nodiscard]] Error Close();

  // Every row in key order.
  [[nodiscard]] Error Walk(const FileFunc& fn);
  // Every row of root idx in key order; every row for idx <= 0.
  [[nodiscard]] Error WalkRoot(int64_t idx, const FileFunc& fn);
  // Runs a query whose ten columns are a File's, calling fn per row.
  [[nodiscard]] Error walkQuery(std::string_view sql, std::initializer_list<Arg> args,
                                const FileFunc& fn);
  Result<FileTotals> Totals();
  // idx <= 0 totals every row.
  Result<FileTotals> RootTotals(int64_t idx);
  Result<FileTotals> totals(std::string_view sql, std::initializer_list<Arg> args);
  Result<int64_t> Count();

  // The row of a path a person gives (ResolveKey); ErrNoRows when absent.
  Result<File> Lookup(std::string_view user_path);
  // Inserts f, or replaces every other column of the row with its key.
  [[nodiscard]] Error Upsert(const File& f);
  // Deletes the row of a path a person gives, with its block list.
  Result<int64_t> Delete(std::string_view user_path);
  Result<int64_t> deleteKey(const std::string& key);
  // The rows under a directory a person gives; the count of files rows.
  Result<int64_t> DeleteDir(std::string_view user_prefix);
  Result<int64_t> RenameDir(std::string_view old_prefix, std::string_view new_prefix);
  Result<bool> HasPrefix(std::string_view user_prefix);
  // The first format-1 extent holding content of that hash and size.
  Result<Extent> ExtentByHash(std::string_view sha256, int64_t size);

  [[nodiscard]] Error SetMeta(std::string_view key, std::string_view value);
  [[nodiscard]] Error setMeta(std::string_view key, std::string_view value);
  // ErrNoRows for an absent key.
  Result<std::string> Meta(std::string_view key);

  // The stored pack generation, "" when none is.
  Result<std::string> PackGeneration();
  // Mints and stores 32 random lower-case hex digits.
  Result<std::string> NewPackGeneration();
  Result<std::string> EnsurePackGeneration();

  // The live roots by index.
  Result<std::vector<Root>> Roots();
  // The live root whose folded path equals path's.
  Result<RootIndexResult> RootIndex(std::string_view path);
  // The highest index of any roots row, retired ones included; 0 for none.
  Result<int64_t> RootsHighWater();
  // Reads the catalogue and plans the job's roots; writes nothing.
  Result<RootPlan> PlanRoots(const std::vector<std::string>& job_paths);
  // Writes the plan in one transaction.
  [[nodiscard]] Error ApplyRootPlan(const RootPlan& plan);
  // The live root of path, adopting the legacy root or creating a root when
  // needed; refuses when rows would be left unattributed.
  Result<Root> EnsureRoot(std::string_view path);
  // The key of one file a person or a change list names.
  Result<std::string> ResolveKey(std::string_view p);
  // The key prefix of a directory; "" for blank text.
  Result<std::string> resolvePrefix(std::string_view p);
  Result<JournalCursorValue> JournalCursor(std::string_view volume);

  // The segment rows; times stored as Unix nanoseconds, 0 for never.
  Result<bool> hasSegmentTable();
  Result<bool> hasSegmentScrubTable();
  Result<std::map<int, scrubProgress>> segmentScrubProgress();
  // The rows by index, each with its unfinished scrub when that scrub's
  // length is still the row's; no rows and hasTable false without the table.
  Result<SegmentRows> Segments();
  // Records a seal (a zero at means now), keeping a scrub time already
  // there. Refused inside an open transaction.
  [[nodiscard]] Error recordSegment(int idx, int64_t length, Clock::time_point at);
  // A scrub finished segment idx: its time, and its progress row dropped.
  [[nodiscard]] Error noteSegmentScrubbed(int idx, Clock::time_point at);
  // A scrub verified the first offset bytes of segment idx of length bytes.
  [[nodiscard]] Error noteSegmentScrubProgress(int idx, int64_t length, int64_t offset,
                                               Clock::time_point at);
  // Forgets every seal and every scrub position.
  [[nodiscard]] Error clearSegments();

  // The build-incomplete marker: "pid=<id> started=<UTC time>".
  [[nodiscard]] Error markBuildIncomplete();
  [[nodiscard]] Error clearBuildIncomplete();
  // The marker's text; nothing when absent.
  Result<std::optional<std::string>> BuildIncomplete();
  // A full checkpoint of the write-ahead log; fails while another
  // connection's reads keep it from completing.
  [[nodiscard]] Error checkpointCatalogue();

  // The committed prefixes by root index.
  Result<std::map<int64_t, Prefix>> Prefixes();
  Result<PrefixResult> PrefixFor(int64_t idx);
  [[nodiscard]] Error ClearPrefixes();
  // Security descriptors. The count of files a run missed, as meta
  // acl_incomplete; a failure is only logged.
  void recordACLIncomplete(int count);
  // Absent: 0, not present. A value that is no number: 0, present.
  Result<ACLIncompleteValue> ACLIncomplete();
  // ErrNoRows for a blank or unknown hash, or without a descriptors table.
  Result<platform::Descriptor> DescriptorByHash(std::string_view hash);
  Result<std::map<std::string, platform::Descriptor>> DescriptorTable();
  Result<DescriptorCounts> DescriptorCount();
  // The rows under the key prefix ("" for all) without a stored
  // descriptor, and the smallest such key.
  Result<RowCount> missingDescriptors(std::string_view prefix);
  Result<RowCount> countRows(std::string_view sql, std::initializer_list<Arg> args);

  // Record number (parseFileID) to key for every row with a file id; a
  // later row with the same number wins.
  Result<std::map<uint64_t, std::string>> FileIDs();

  [[nodiscard]] Error SetJournalCursor(std::string_view volume, uint64_t journal_id,
                                       int64_t next_usn);

  // The exclusion rels recorded for root idx; none when never recorded.
  Result<std::vector<std::string>> RecordedExclusions(int64_t idx);
  // The roots whose recorded policy differs from policy's, in order.
  Result<std::vector<Root>> ExclusionsChanged(const Exclusions& policy,
                                              const std::vector<Root>& roots);
  // Records each root's policy, then the job's exclusion paths; each write
  // commits on its own.
  [[nodiscard]] Error RecordExclusions(const Exclusions& policy, const std::vector<Root>& roots);
};

// Opens, creates or migrates the catalogue at path (Windows-form through
// the volume map, else a host path). A copy from elsewhere (a download) is
// opened as Db::Origin::kForeign.
Result<Catalog> OpenCatalog(const std::string& path, Db::Origin origin = Db::Origin::kOwn);
// Opens the catalogue at path for reading only: no file is created, no
// schema applied, nothing migrated; sdColumn and descriptorTable say what
// the file holds. A path with no file fails naming it.
Result<Catalog> OpenCatalogRead(const std::string& path);

// The row whose key equals key with '\' turned into '/'; sd chooses the sd
// column or "".
Result<File> lookupKeyOn(execer& x, std::string_view key, bool sd);
// Deletes key's block list and its files row; the number of files rows.
Result<int64_t> deleteKeyOn(execer& x, std::string_view key);
// A backslash before every '\', '%' and '_'.
std::string escapeLike(std::string_view s);

Result<bool> tableExists(Db& db, std::string_view table);
Result<bool> tableHasColumn(Db& db, std::string_view table, std::string_view column);

struct SecuritySchema {
  bool sdColumn = false;
  bool descriptorTable = false;
};
// Adds the sd column and the descriptors table where missing.
Result<SecuritySchema> migrateSecuritySchema(Db& db);

}  // namespace vellbrim::dirbackup
