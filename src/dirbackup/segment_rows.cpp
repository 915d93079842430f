/*
 * Keeps two tables about sealed segments: pack_segments has a row for each segment with its length
 * and times, and segment_scrub notes how far an unfinished scrub got. Segments joins them into the
 * rows a scrub works from; during a scrub, progress is noted as an offset, and finishing a segment
 * sets its time and drops that note. Either table may be absent, which the methods that look for
 * it first treat as nothing recorded and not as an error.
 */
#include "dirbackup/segment_rows.h"

#include <algorithm>

#include "dirbackup/catalog.h"
#include "dirbackup/packset.h"

namespace vellbrim::dirbackup {
namespace {

int64_t UnixNanos(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

// The inverse of UnixNanos, except that 0 or less gives the default time point, which means never:
// 1000000000000 becomes 1000 s after the epoch.
Clock::time_point segmentRowTime(int64_t ns) {
  if (ns <= 0) return {};
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
}

Result<std::vector<SegmentRow>> readSegmentRows(Db& db) {
  Result<Stmt> st =
      db.Query("SELECT idx, length, sealed_at, scrubbed_at FROM pack_segments ORDER BY idx");
  if (!st) return Fail(st.error().Wrap("read the sealed segments"));
  std::vector<SegmentRow> out;
  while (true) {
    Result<bool> row = st->Step();
    if (!row) return Fail(row.error());
    if (!*row) return out;
    out.push_back(SegmentRow{.Index = static_cast<int>(st->Int64(0)),
                             .Length = st->Int64(1),
                             .SealedAt = segmentRowTime(st->Int64(2)),
                             .ScrubbedAt = segmentRowTime(st->Int64(3)),
                             .ScrubOffset = 0,
                             .ScrubUpdatedAt = {}});
  }
}

// Ascending by last scrub, not by index. Never scrubbed segments have the earliest time and come
// first, and the stable sort keeps the given order among equals: segments 1 to 4 scrubbed at 50,
// never, 30 and never come out as 2, 4, 3, 1.
std::vector<SegmentRow> segmentRowsAscending(const std::vector<SegmentRow>& rows) {
  std::vector<SegmentRow> out = rows;
  std::stable_sort(out.begin(), out.end(), [](const SegmentRow& a, const SegmentRow& b) {
    return a.ScrubbedAt < b.ScrubbedAt;
  });
  return out;
}

Result<bool> Catalog::hasSegmentTable() {
  Result<Stmt> st = db->QueryRow(
      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'pack_segments'");
  if (!st) return Fail(st.error());
  return st->Int64(0) > 0;
}

Result<bool> Catalog::hasSegmentScrubTable() {
  Result<Stmt> st = db->QueryRow(
      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'segment_scrub'");
  if (!st) return Fail(st.error().Wrap("look for the scrub's progress table"));
  return st->Int64(0) > 0;
}

Result<std::map<int, scrubProgress>> Catalog::segmentScrubProgress() {
  Result<bool> has = hasSegmentScrubTable();
  if (!has) return Fail(has.error());
  std::map<int, scrubProgress> out;
  if (!*has) return out;
  Result<Stmt> st = db->Query("SELECT idx, length, offset, updated_at FROM segment_scrub");
  if (!st) {
    return Fail(st.error().Wrap("read how far the scrubs of the sealed segments got"));
  }
  while (true) {
    Result<bool> row = st->Step();
    if (!row) return Fail(row.error());
    if (!*row) return out;
    out[static_cast<int>(st->Int64(0))] = scrubProgress{
        .length = st->Int64(1), .offset = st->Int64(2), .updatedAt = segmentRowTime(st->Int64(3))};
  }
}

Result<SegmentRows> Catalog::Segments() {
  Result<bool> has = hasSegmentTable();
  if (!has) return Fail(has.error().Wrap("read the catalogue's segment table"));
  SegmentRows out;
  if (!*has) return out;
  // Tells a catalogue without the table from one in which nothing is sealed yet.
  out.hasTable = true;
  Result<std::vector<SegmentRow>> rows = readSegmentRows(*db);
  if (!rows) return Fail(rows.error());
  out.rows = std::move(*rows);
  Result<std::map<int, scrubProgress>> progress = segmentScrubProgress();
  if (!progress) return Fail(progress.error());
  for (SegmentRow& r : out.rows) {
    auto it = progress->find(r.Index);
    if (it == progress->end()) continue;
    const scrubProgress& p = it->second;
    // Progress made on a segment of another length says nothing of this one.
    if (p.length != r.Length || p.offset <= 0 || p.offset >= r.Length) continue;
    // Only an offset strictly inside the segment gets here, 1 to 99 for a length of 100. Otherwise
    // ScrubOffset stays 0 and the scrub starts from the beginning.
    r.ScrubOffset = p.offset;
    r.ScrubUpdatedAt = p.updatedAt;
  }
  return out;
}

Error Catalog::recordSegment(int idx, int64_t length, Clock::time_point at) {
  if (idx <= 0) return Errorf("record sealed segment {}: a segment number starts at one", idx);
  // Inside an open transaction the row would become part of it and vanish with a rollback, so the
  // call is refused and the insert commits by itself.
  if (db->InTransaction()) {
    return Errorf("record sealed segment {}: a catalogue transaction is open",
                  SegmentName(idx));
  }
  if (at == Clock::time_point{}) at = Now();
  // Recording a known index again replaces length and sealed_at but keeps scrubbed_at. A progress
  // row is not touched either; Segments ignores it once the lengths differ.
  Result<int64_t> r = db->Exec(
      "INSERT INTO pack_segments (idx, length, sealed_at, scrubbed_at) VALUES (?, ?, ?, 0) "
      "ON CONFLICT(idx) DO UPDATE SET length = excluded.length, sealed_at = excluded.sealed_at",
      {int64_t{idx}, length, UnixNanos(at)});
  if (!r) return r.error().Wrapf("record sealed segment {}", SegmentName(idx));
  return {};
}

Error Catalog::noteSegmentScrubbed(int idx, Clock::time_point at) {
  Result<bool> has = hasSegmentScrubTable();
  if (!has) return has.error();
  const std::string name = SegmentName(idx);
  constexpr std::string_view kUpdate = "UPDATE pack_segments SET scrubbed_at = ? WHERE idx = ?";
  if (!*has) {
    Result<int64_t> r = db->Exec(kUpdate, {UnixNanos(at), int64_t{idx}});
    if (!r) return r.error().Wrapf("record the scrub of {}", name);
    return {};
  }
  // Both changes commit together. If only the time were stored, the old progress row would still
  // make Segments report the finished segment as partly scrubbed. A default at would be read back
  // as never scrubbed, since it is not replaced by the current time here.
  Result<std::unique_ptr<Tx>> tx = db->Begin();
  if (!tx) return tx.error().Wrapf("record the scrub of {}", name);
  // The transaction rolls back when it goes out of scope uncommitted.
  Result<int64_t> r = (*tx)->Exec(kUpdate, {UnixNanos(at), int64_t{idx}});
  if (!r) return r.error().Wrapf("record the scrub of {}", name);
  r = (*tx)->Exec("DELETE FROM segment_scrub WHERE idx = ?", {int64_t{idx}});
  if (!r) return r.error().Wrapf("forget how far the scrub of {} got", name);
  if (Error err = (*tx)->Commit()) return err.Wrapf("record the scrub of {}", name);
  return {};
}

Error Catalog::noteSegmentScrubProgress(int idx, int64_t length, int64_t offset,
                                        Clock::time_point at) {
  const std::string name = SegmentName(idx);
  // The same bounds that Segments applies when reading. A scrub that reached the end belongs in
  // noteSegmentScrubbed, and a bad offset is an error even when there is no progress table.
  if (offset <= 0 || offset >= length) {
    return Errorf("record the scrub of {} at {} of {} bytes: that is not inside it", name, offset,
                  length);
  }
  Result<bool> has = hasSegmentScrubTable();
  if (!has) return has.error();
  // Without the table the progress is dropped silently, so the next scrub of this segment starts
  // at its beginning.
  if (!*has) return {};
  if (at == Clock::time_point{}) at = Now();
  Result<int64_t> r = db->Exec(
      "INSERT INTO segment_scrub (idx, length, offset, updated_at) VALUES (?, ?, ?, ?) "
      "ON CONFLICT(idx) DO UPDATE SET length = excluded.length, offset = excluded.offset, "
      "updated_at = excluded.updated_at",
      {int64_t{idx}, length, offset, UnixNanos(at)});
  if (!r) {
    return r.error().Wrapf("record the scrub of {} at {} of {} bytes", name, offset, length);
  }
  return {};
}

Error Catalog::clearSegments() {
  Result<bool> has = hasSegmentTable();
  if (!has) return has.error();
  if (!*has) return {};
  // Segments go before their progress: if the second delete fails, the rows left over have no
  // segment to attach to, and Segments looks progress up only for segments it has read.
  Result<int64_t> r = db->Exec("DELETE FROM pack_segments");
  if (!r) return r.error().Wrap("clear the sealed segments");
  Result<bool> scrub = hasSegmentScrubTable();
  if (!scrub) return scrub.error();
  if (!*scrub) return {};
  r = db->Exec("DELETE FROM segment_scrub");
  if (!r) return r.error().Wrap("clear how far the scrubs got");
  return {};
}

}  // namespace vellbrim::dirbackup
