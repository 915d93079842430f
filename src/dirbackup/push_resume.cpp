// Where a push starts: the newest committed snapshot of the group and the
// pack generation it records.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "core/json_read.h"
#include "core/json_writer.h"
#include "dirbackup/push.h"
#include "pbs/api.h"
#include "pbs/backup_reader.h"
#include "pbs/blob.h"

namespace vellbrim::dirbackup {
namespace {

// The size of the snapshot's archive: the largest listed size of a file
// named name; 0 when it has none.
uint64_t archiveSize(const pbs::SnapshotInfo& s, std::string_view name) {
  // Starting at 0 makes an archive listed with size 0 look the same as one that is not listed;
  // planResume skips both.
  uint64_t size = 0;
  for (const pbs::SnapshotFile& f : s.Files) {
    if (f.Filename == name && f.Size > size) size = f.Size;
  }
  return size;
}

// Only the generation is taken from the record. The archive and bytes members that
// packGenerationRecord may write are not consulted here; the resume size comes from the snapshot's
// file list.
Result<std::string> parseRecord(std::string_view payload) {
  Result<nlohmann::json> doc = ParseJson(payload);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail(Error::New("the pack generation record is not an object"));
  std::string gen;
  if (Error err = ReadMember(*doc, "generation", gen)) return Fail(err);
  return gen;
}

}  // namespace

// Builds the object by hand in a fixed member order, leaving out an empty archive and a zero
// count. Generation g1, archive pack.img.fidx and 4096 bytes give
// {"generation":"g1","archive":"pack.img.fidx","bytes":4096}.
std::string packGenerationRecord(std::string_view generation, std::string_view archive,
                                 int64_t bytes) {
  std::string out = "{\"generation\":" + JsonQuote(generation);
  if (!archive.empty()) out += ",\"archive\":" + JsonQuote(archive);
  if (bytes != 0) out += ",\"bytes\":" + std::to_string(bytes);
  out += "}";
  return out;
}

// The returned function keeps a reference to client, which must outlive it; type, id and log are
// held by value.
generationOf snapshotGeneration(const pbs::Client& client, std::string type, std::string id,
                                Logger log) {
  return [&client, type = std::move(type), id = std::move(id), log = std::move(log)](
             const Context& ctx, const pbs::SnapshotInfo& snap) -> Result<std::string> {
    auto r = pbs::StartRead(client, ctx, pbs::SnapshotRef{type, id, snap.BackupTime}, &log);
    if (!r) return Fail(r.error());
    // Closes the reader on every return below. It is declared after r, so it runs while the reader
    // still exists.
    struct CloseOnExit {
      pbs::BackupReader& r;
      ~CloseOnExit() { r.Close(); }
    } close_on_exit{**r};
    // A snapshot whose manifest does not list the record was written before
    // packs carried one.
    Result<pbs::Manifest> manifest = (*r)->Manifest(ctx);
    if (!manifest) return Fail(manifest.error());
    if (manifest->File(kPackGenerationBlob) == nullptr) return std::string();
    Result<std::string> raw = (*r)->DownloadFile(ctx, kPackGenerationBlob);
    if (!raw) {
      // A 404 counts as no record, just like a manifest without the entry. Other errors are passed
      // on, and planResume turns them into a start at 0.
      const pbs::APIError* api = As<pbs::APIError>(raw.error());
      if (api && api->Status == 404) return std::string();
      return Fail(raw.error());
    }
    Result<std::string> payload = pbs::DecodeBlob(*raw);
    if (!payload) return Fail(payload.error());
    return parseRecord(*payload);
  };
}

// Only the newest snapshot holding the archive is judged, so readGen runs at most once. If its
// generation differs, an older snapshot of the right generation is not tried.
Result<resumePoint> planResume(const Context& ctx, const std::vector<pbs::SnapshotInfo>& snapshots,
                               std::string_view name, std::string_view generation, int64_t total,
                               const generationOf& readGen) {
  const pbs::SnapshotInfo* newest = nullptr;
  uint64_t newest_size = 0;
  for (const pbs::SnapshotInfo& s : snapshots) {
    // An unfinished snapshot is listed but holds no committed image.
    if (!s.Finished()) continue;
    const uint64_t size = archiveSize(s, name);
    // Keeps newest_size above 0 once a snapshot is chosen, so that Bytes > 0 in the result
    // reliably means a resume.
    if (size == 0) continue;
    if (newest == nullptr || s.BackupTime > newest->BackupTime ||
        (s.BackupTime == newest->BackupTime && size > newest_size)) {
      newest = &s;
      newest_size = size;
    }
  }
  if (newest == nullptr) return resumePoint{0, "no committed snapshot holds this archive"};
  Result<std::string> gen = readGen(ctx, *newest);
  // An unreadable record does not fail the push; it only gives up the resume.
  if (!gen) {
    return resumePoint{
        0, "the committed snapshot's pack generation could not be read: " + gen.error().Message()};
  }
  // Must come before the comparison: an empty generation argument would otherwise match a snapshot
  // that records none.
  if (gen->empty()) {
    return resumePoint{0, fmt::format("the committed snapshot at {} bytes records no pack "
                                      "generation, so it was written before this pack carried one",
                                      newest_size)};
  }
  if (*gen != generation) {
    return resumePoint{0, fmt::format("the committed snapshot at {} bytes was built from pack "
                                      "generation {} and this pack is {}, so the pack was rebuilt",
                                      newest_size, *gen, generation)};
  }
  // The sign is tested first because a negative total would turn into a huge unsigned value and
  // pass. With 8192 bytes committed, a pack of 4096 is refused, while one of exactly 8192 resumes
  // at its end.
  if (total < 0 || static_cast<uint64_t>(total) < newest_size) {
    return Fail(Errorf(
        "the committed snapshot is {} bytes and carries this pack's generation, but the pack is {}: "
        "the pack was truncated under a snapshot that describes it, refusing to upload it",
        newest_size, total));
  }
  return resumePoint{static_cast<int64_t>(newest_size), "", newest->BackupTime};
}

// A failed listing gives a start at 0 with the reason, not an error. The error that does reach the
// caller is planResume's refusal of a truncated pack.
Result<resumePoint> replanResume(const Context& ctx, const pbs::Client& client,
                                 std::string_view type, std::string_view id,
                                 std::string_view name, std::string_view generation,
                                 int64_t total, std::optional<int64_t> previous,
                                 const std::string& why, const generationOf& readGen) {
  auto snaps = client.ListSnapshots(ctx, type, id);
  if (!snaps) {
    return resumePoint{0, why + "; the group's snapshots could not be listed: " +
                              snaps.error().Message()};
  }
  if (!previous) {
    // The server extends the newest finished snapshot, whatever it holds.
    int64_t newest = 0;
    for (const pbs::SnapshotInfo& s : *snaps) {
      if (s.Finished()) newest = std::max(newest, s.BackupTime);
    }
    // Stays 0 when no snapshot is finished; planResume then finds nothing either, so the 0 is
    // never taken for a match.
    previous = newest;
  }
  Result<resumePoint> now = planResume(ctx, *snaps, name, generation, total, readGen);
  if (!now) return now;
  // The planned snapshot must be the very one the session extends. If the server extends the one
  // of time 300, which lacks the archive, planResume may pick 200; the times differ, so the push
  // starts at 0.
  if (now->Bytes > 0 && now->BackupTime == *previous) {
    now->Reason = why;
    return now;
  }
  // A plan with Bytes > 0 carries an empty Reason, so the text for a mismatch is made here.
  const std::string found =
      now->Bytes > 0 ? fmt::format("the snapshot of {} does not hold this archive", *previous)
                     : now->Reason;
  return resumePoint{0, why + "; " + found};
}

}  // namespace vellbrim::dirbackup
