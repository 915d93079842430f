/*
 * Stores and reads build_prefix rows, and gathers each root's progress in memory between batch
 * commits. startRoot, note and finishRoot change rows_ and mark the root in dirty_; commitOn then
 * stamps the marked rows with generation, length and time and writes them on the caller's
 * transaction. The length and time thus come from the commit, while key and journal position come
 * from the earlier calls.
 */
#include "dirbackup/prefix.h"

#include "dirbackup/catalog.h"

namespace vellbrim::dirbackup {
namespace {

// PrefixOf reads these columns by position, so the order here and the indexes there must change
// together.
constexpr char kSelectPrefix[] =
    "SELECT idx, generation, committed, last_key, journal_id, journal_usn, written_at "
    "FROM build_prefix";

// The journal ID is unsigned but stored as a signed 64-bit integer; casting both ways keeps IDs
// with the top bit set intact.
Prefix PrefixOf(const Stmt& st) {
  return Prefix{
      .RootIndex = st.Int64(0),
      .Generation = st.Text(1),
      .Committed = st.Int64(2),
      .LastKey = st.Text(3),
      .JournalID = static_cast<uint64_t>(st.Int64(4)),
      .JournalUSN = st.Int64(5),
      .WrittenAt = Clock::time_point(
          std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(st.Int64(6)))),
  };
}

}  // namespace

Result<std::map<int64_t, Prefix>> Catalog::Prefixes() {
  Result<Stmt> st = db->Query(kSelectPrefix);
  if (!st) return Fail(st.error());
  std::map<int64_t, Prefix> out;
  while (true) {
    Result<bool> row = st->Step();
    if (!row) return Fail(row.error());
    if (!*row) return out;
    Prefix p = PrefixOf(*st);
    out[p.RootIndex] = std::move(p);
  }
}

// A root without a row is a normal answer with found false; other failures are returned as errors.
Result<PrefixResult> Catalog::PrefixFor(int64_t idx) {
  Result<Stmt> st = db->QueryRow(std::string(kSelectPrefix) + " WHERE idx = ?", {idx});
  if (!st) {
    if (Is(st.error(), ErrNoRows)) return PrefixResult{};
    return Fail(st.error());
  }
  return PrefixResult{.prefix = PrefixOf(*st), .found = true};
}

// The upsert relies on idx being unique in the table. The time is stored as nanoseconds since the
// epoch, the unit PrefixOf expects.
Error putPrefixOn(execer& x, const Prefix& p) {
  const int64_t written =
      std::chrono::duration_cast<std::chrono::nanoseconds>(p.WrittenAt.time_since_epoch()).count();
  Result<int64_t> r = x.Exec(
      "INSERT INTO build_prefix (idx, generation, committed, last_key, journal_id, journal_usn, "
      "written_at) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(idx) DO UPDATE SET "
      "generation = excluded.generation, committed = excluded.committed, "
      "last_key = excluded.last_key, journal_id = excluded.journal_id, "
      "journal_usn = excluded.journal_usn, written_at = excluded.written_at",
      {p.RootIndex, std::string_view(p.Generation), p.Committed, std::string_view(p.LastKey),
       static_cast<int64_t>(p.JournalID), p.JournalUSN, written});
  if (!r) return r.error().Wrapf("record the committed prefix for root {}", p.RootIndex);
  return {};
}

Error Catalog::ClearPrefixes() {
  Result<int64_t> r = db->Exec("DELETE FROM build_prefix");
  if (!r) return r.error().Wrap("clear the committed prefixes");
  return {};
}

// Existing rows start out unmarked, so a root that is never touched again is not rewritten.
prefixRecorder::prefixRecorder(std::string gen, std::map<int64_t, PrefixJournal> journals,
                               std::map<int64_t, Prefix> existing)
    : gen_(std::move(gen)), journals_(std::move(journals)), rows_(std::move(existing)) {}

// A root with no known journal keeps the fields it has, so a resumed root does not lose its
// earlier position.
void prefixRecorder::fillJournal(int64_t idx, Prefix& p) const {
  auto it = journals_.find(idx);
  if (it == journals_.end()) return;
  p.JournalID = it->second.ID;
  p.JournalUSN = it->second.SnapshotUSN;
}

// A resumed root keeps its last key until note replaces it; a new root gets a default row.
void prefixRecorder::startRoot(int64_t idx) {
  rows_[idx].RootIndex = idx;
  dirty_.insert(idx);
  cur_ = idx;
}

void prefixRecorder::note(int64_t idx, const std::string& key, int64_t /*end*/) {
  Prefix& p = rows_[idx];
  p.LastKey = key;
  fillJournal(idx, p);
  dirty_.insert(idx);
}

// The current root is not reset here, so later commits still renew this row until another root
// starts.
void prefixRecorder::finishRoot(int64_t idx) {
  fillJournal(idx, rows_[idx]);
  dirty_.insert(idx);
}

Error prefixRecorder::commitOn(execer& tx, int64_t committed) {
  // Works on a copy, so a failed write leaves every mark in place.
  std::set<int64_t> todo = dirty_;
  // The root being written is re-recorded at every commit: a commit may
  // fall inside one of its files.
  if (cur_ > 0 && rows_.contains(cur_)) todo.insert(cur_);
  const Clock::time_point at = now();
  for (int64_t idx : todo) {
    // The kept row is replaced only after its write succeeds.
    Prefix p = rows_[idx];
    p.RootIndex = idx;
    p.Generation = gen_;
    p.Committed = committed;
    p.WrittenAt = at;
    if (Error err = putPrefixOn(tx, p)) return err;
    rows_[idx] = std::move(p);
  }
  // Marks go only once all rows are written; after an error midway, the next call writes the whole
  // set again.
  for (int64_t idx : todo) dirty_.erase(idx);
  return {};
}

}  // namespace vellbrim::dirbackup
