/*
 * Serves one backup session against a datastore. A client opens an index writer, uploads chunks,
 * appends their digests, closes the writer, uploads blobs and finishes. Call passes each request
 * through Dispatch to a handler, which checks its parameters before it takes mu_ for the shared
 * maps and counters. A chunk enters known_ by an upload or by a download of the previous index,
 * and appends accept known chunks only. Finish commits the manifest and frees the group; Closed
 * does the cleanup for a session that never finished.
 */
#include "testing/pbs_fake/backup_session.h"

#include <chrono>
#include <ctime>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "pbs/blob.h"
#include "pbs/fixed_index.h"
#include "testing/pbs_fake/manifest.h"
#include "testing/pbs_fake/params.h"
#include "testing/pbs_fake/replies.h"
#include "testing/pbs_fake/session_call.h"
#include "testing/pbs_fake/verify.h"

namespace vellbrim::pbsfake {

namespace {

constexpr int64_t kMaxWid = 256;
// This is the limit of the parameter check alone. A size between pbs::FixedChunkSize and 16 MiB
// passes it and is refused later by FixedChunk as a large chunk.
constexpr int64_t kMaxChunkSize = 16 * 1024 * 1024;
// A chunk needs one byte more than a plain blob, so a 12-byte body is in range for a blob but not
// for a chunk.
constexpr int64_t kMinChunkBlob = 13;
constexpr int64_t kMinBlob = 12;
constexpr int64_t kMaxSize = std::numeric_limits<int64_t>::max();
// A JSON or form body must stay under this many bytes.
constexpr size_t kMaxParamBody = 64 * 1024;

}  // namespace

BackupSession::BackupSession(std::shared_ptr<Datastore> ds, std::shared_ptr<Faults> faults,
                             SnapshotKey snap, std::optional<int64_t> last, bool benchmark)
    : ds_(std::move(ds)),
      faults_(std::move(faults)),
      snap_(std::move(snap)),
      last_(last),
      benchmark_(benchmark) {}

// Covers a session destroyed without a call to Closed; after an earlier call or a successful
// finish, closed_ makes this do nothing.
BackupSession::~BackupSession() { Closed(); }

Response BackupSession::Call(const Request& req) {
  std::string_view path = CallPath(req);
  std::string kind(path);
  // The path fixed_index serves both creating and appending, so the method is added to tell them
  // apart: a create has the kind "fixed_index", an append "fixed_index-put".
  if (req.method == "PUT") kind += "-put";
  return AnswerCall(*faults_, kind, [&] { return Dispatch(req); });
}

Result<Response> BackupSession::Dispatch(const Request& req) {
  std::string_view path = CallPath(req);
  const std::string& m = req.method;
  if (m == "GET" && path == "previous") return Previous(req);
  if (m == "GET" && path == "previous_backup_time") return PreviousBackupTime(req);
  if (m == "POST" && path == "fixed_index") return CreateFixedIndex(req);
  if (m == "PUT" && path == "fixed_index") return AppendFixedIndex(req);
  if (m == "POST" && path == "fixed_chunk") {
    // FixedChunk sets drop once the chunk is stored and registered, so the connection is dropped
    // only on an upload that succeeded.
    bool drop = false;
    auto r = FixedChunk(req, &drop);
    if (r && drop) r->drop_connection = true;
    return r;
  }
  if (m == "POST" && path == "fixed_close") return CloseFixedIndex(req);
  if (m == "POST" && path == "blob") return UploadBlob(req);
  if (m == "POST" && path == "finish") return Finish(req);
  return Fail(HttpFail(404, fmt::format("Path '/{}' not found.", path)));
}

Error BackupSession::EnsureUnfinished() const {
  if (finished_) return Error::New("backup already marked as finished.");
  return {};
}

Result<Response> BackupSession::Previous(const Request& req) {
  auto p = Params::Parse(req.query, {"archive-name"});
  if (!p) return Fail(p.error());
  auto name = p->SafeID("archive-name", 1, 256);
  if (!name) return Fail(name.error());
  // Without an earlier snapshot there is no folder to read from, so this must come before last_ is
  // dereferenced.
  if (!last_) return Fail(Error::New("no valid previous backup"));
  SnapshotKey prev{snap_.group, *last_};
  std::string rel = fmt::format("{}/{}", Datastore::SnapshotDir(prev), *name);
  // Sending the old index also makes its chunks known, so the client can append unchanged chunks
  // without uploading them again.
  return ArchiveReply(*ds_, rel, *name, [&](const pbs::FixedIndex& index) {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < index.Digests.size(); ++i) {
      // The last chunk holds only the rest of the image. With 4 MiB chunks and a size of 4 MiB +
      // 5, i = 0 gives 4 MiB and i = 1 gives min(4 MiB, 5) = 5.
      known_[index.Digests[i]] =
          std::min<uint64_t>(pbs::FixedChunkSize, index.Size - i * pbs::FixedChunkSize);
    }
  });
}

Result<Response> BackupSession::PreviousBackupTime(const Request& req) {
  auto p = Params::Parse(req.query, {});
  if (!p) return Fail(p.error());
  return DataReply(last_ ? nlohmann::json(*last_) : nlohmann::json(nullptr));
}

Result<Response> BackupSession::CreateFixedIndex(const Request& req) {
  auto p = Params::Parse(req.query, {"archive-name", "size", "reuse-csum"});
  if (!p) return Fail(p.error());
  auto name = p->SafeID("archive-name", 1, 256);
  if (!name) return Fail(name.error());
  auto size = p->Integer("size", 1, kMaxSize);
  if (!size) return Fail(size.error());
  std::optional<std::string> reuse;
  // This parameter is optional, and its presence alone turns the new writer into an incremental
  // one.
  if (p->Get("reuse-csum")) {
    auto c = p->DigestHex("reuse-csum");
    if (!c) return Fail(c.error());
    reuse = *c;
  }
  if (!name->ends_with(".fidx")) return Fail(Errorf("wrong archive extension: '{}'", *name));

  std::lock_guard lock(mu_);
  if (Error err = EnsureUnfinished()) return Fail(err);
  Writer w{*name, FixedIndexWriter(static_cast<uint64_t>(*size))};
  // An incremental writer starts with the digests of the same archive in the previous snapshot,
  // and the client then appends only what changed. The checksums must agree, or the slots the
  // client leaves alone would describe a different image from the one it compared against.
  if (reuse) {
    if (!last_) return Fail(Error::New("cannot reuse index - no valid previous backup exists"));
    auto data = ds_->ReadFile(
        fmt::format("{}/{}", Datastore::SnapshotDir(SnapshotKey{snap_.group, *last_}), *name));
    Result<pbs::FixedIndex> index = data ? pbs::ParseFixedIndex(*data) : Fail(data.error());
    if (!index) return Fail(Error::New("cannot reuse index - no previous backup exists for archive"));
    std::string old = index->Csum().Hex();
    if (old != *reuse) {
      return Fail(Errorf(
          "expected csum ({}) doesn't match last backup's ({}), cannot do incremental backup",
          *reuse, old));
    }
    if (Error err = w.index.CloneFrom(index->Digests)) return Fail(err);
    w.incremental = true;
  }
  // The writer is registered only after every check has passed, so a refused request leaves no
  // open writer to block Finish. Numbers start at 1, the lowest wid the handlers accept, and are
  // not used again after a close.
  int64_t wid = ++last_wid_;
  writers_.emplace(wid, std::move(w));
  return DataReply(wid);
}

Result<Response> BackupSession::AppendFixedIndex(const Request& req) {
  if (req.body.size() >= kMaxParamBody) return Fail(Error::New("Request body too large"));
  // The JSON body and the query are one set of parameters.
  nlohmann::json body = req.body.empty() ? nlohmann::json::object()
                                         : nlohmann::json::parse(req.body, nullptr, false);
  // Parsing runs without exceptions and returns a discarded value for bad JSON, which is caught
  // here. An empty body counts as an empty object and fails further down on a missing property.
  if (body.is_discarded() || !body.is_object()) return Fail(Error::New("unable to parse json body"));
  std::vector<std::pair<std::string, std::string>> scalars = req.query;
  for (auto& [k, v] : body.items()) {
    if (k == "digest-list" || k == "offset-list") continue;
    // Strings are taken bare because dump would add quotes; a number such as 3 becomes the text
    // "3", the form a query value has.
    scalars.emplace_back(k, v.is_string() ? v.get<std::string>() : v.dump());
  }
  auto p = Params::Parse(scalars, {"wid"});
  if (!p) return Fail(p.error());
  auto wid = p->Integer("wid", 1, kMaxWid);
  if (!wid) return Fail(wid.error());
  const nlohmann::json* lists[2] = {nullptr, nullptr};
  const char* names[2] = {"digest-list", "offset-list"};
  for (int i = 0; i < 2; ++i) {
    auto it = body.find(names[i]);
    if (it == body.end()) return Fail(ParamError(names[i], "property is missing and it is not optional."));
    if (!it->is_array()) return Fail(ParamError(names[i], "Expected array - got scalar value."));
    // These pointers refer into body, which must stay alive and unchanged until both lists are
    // read.
    lists[i] = &*it;
  }
  std::vector<pbs::Digest> digests;
  std::vector<uint64_t> offsets;
  for (const nlohmann::json& d : *lists[0]) {
    std::optional<pbs::Digest> digest;
    if (d.is_string() && IsDigestHex(d.get<std::string>())) digest = DigestFromHex(d.get<std::string>());
    if (!digest) return Fail(ParamError("digest-list", "value does not match the regex pattern"));
    digests.push_back(*digest);
  }
  for (const nlohmann::json& o : *lists[1]) {
    // A negative number such as -1 or a fraction such as 1.0 is not stored as unsigned and is
    // refused here.
    if (!o.is_number_unsigned()) return Fail(ParamError("offset-list", "Expected integer value."));
    offsets.push_back(o.get<uint64_t>());
  }
  if (offsets.size() != digests.size()) {
    return Fail(Errorf("offset list has wrong length ({} != {})", offsets.size(), digests.size()));
  }

  std::lock_guard lock(mu_);
  if (Error err = EnsureUnfinished()) return Fail(err);
  // Entries are applied one at a time, so a refusal at the third leaves the first two in the
  // writer. An empty list succeeds without the wid being looked up.
  for (size_t i = 0; i < digests.size(); ++i) {
    auto known = known_.find(digests[i]);
    if (known == known_.end()) return Fail(Errorf("no such chunk {}", digests[i].Hex()));
    auto w = writers_.find(*wid);
    if (w == writers_.end()) return Fail(Errorf("fixed writer '{}' not registered", *wid));
    uint64_t size = known->second;
    // Refuses an offset whose sum with the size would wrap. With a size of 10, any offset above
    // 2^64 - 11 stops here, before the addition below.
    if (offsets[i] > std::numeric_limits<uint64_t>::max() - size) {
      return Fail(Errorf("chunk data exceeds size ({} >= {})", offsets[i], w->second.index.size()));
    }
    // The check takes the end of the chunk, not its start: a 10-byte chunk at offset 4 MiB is
    // passed as 4 MiB + 10 and 10. The result is the slot for the digest.
    auto idx = w->second.index.CheckChunkAlignment(offsets[i] + size, size);
    if (!idx) return Fail(idx.error());
    // This counts appended entries rather than filled slots, and the client must name the same
    // number when it closes the writer.
    w->second.chunk_count++;
    if (Error err = w->second.index.AddDigest(*idx, digests[i])) return Fail(err);
  }
  return DataReply(nullptr);
}

Result<Response> BackupSession::FixedChunk(const Request& req, bool* drop) {
  auto p = Params::Parse(req.query, {"wid", "digest", "size", "encoded-size"});
  if (!p) return Fail(p.error());
  auto wid = p->Integer("wid", 1, kMaxWid);
  if (!wid) return Fail(wid.error());
  auto hex = p->DigestHex("digest");
  if (!hex) return Fail(hex.error());
  auto size = p->Integer("size", 1, kMaxChunkSize);
  if (!size) return Fail(size.error());
  auto encoded = p->Integer("encoded-size", kMinChunkBlob, pbs::kMaxEncodedBlobSize);
  if (!encoded) return Fail(encoded.error());
  // The declared size must equal the body's, so a truncated upload is refused before any decoding.
  if (static_cast<size_t>(*encoded) != req.body.size()) {
    return Fail(Errorf("got blob with unexpected length ({} != {})", *encoded, req.body.size()));
  }
  // DigestHex has already checked the text, which is why the result is dereferenced without a
  // test.
  pbs::Digest digest = *DigestFromHex(*hex);
  // Decoding, hashing and storing run outside the session lock: a session
  // may have several chunk uploads in flight.
  if (Error err = VerifyChunk(req.body, digest, static_cast<uint64_t>(*size))) return Fail(err);
  // The chunk is stored before the session and writer are checked. An upload refused below
  // therefore leaves its chunk in the datastore, yet it does not become known to this session.
  auto duplicate = ds_->InsertChunk(*hex, req.body);
  if (!duplicate) return Fail(duplicate.error());

  std::lock_guard lock(mu_);
  if (Error err = EnsureUnfinished()) return Fail(err);
  auto w = writers_.find(*wid);
  if (w == writers_.end()) return Fail(Errorf("fixed writer '{}' not registered", *wid));
  uint64_t len = static_cast<uint64_t>(*size);
  if (len > pbs::FixedChunkSize) {
    return Fail(Errorf("fixed writer '{}' - got large chunk ({} > {}", w->second.name, len,
                       pbs::FixedChunkSize));
  }
  // A fixed index has room for one short chunk, its tail. The first one raises small_chunks from 0
  // to 1 and passes, the second makes it 2 and is refused; a full chunk never reaches the
  // increment.
  if (len < pbs::FixedChunkSize && ++w->second.small_chunks > 1) {
    return Fail(Errorf("fixed writer '{}' - detected multiple end chunks (chunk size too small)", *wid));
  }
  // Only accepted uploads are counted, repeated ones included. Finish writes these totals into the
  // manifest.
  stats_.count++;
  stats_.size += len;
  stats_.compressed_size += req.body.size();
  if (*duplicate) stats_.duplicates++;
  // Known chunks belong to the session, not to the writer, so a chunk uploaded under one wid may
  // be appended under another.
  known_[digest] = len;
  *drop = faults_->ChunkStored();
  return DataReply(*hex);
}

Result<Response> BackupSession::CloseFixedIndex(const Request& req) {
  auto p = Params::Parse(req.query, {"wid", "chunk-count", "size", "csum"});
  if (!p) return Fail(p.error());
  auto wid = p->Integer("wid", 1, kMaxWid);
  if (!wid) return Fail(wid.error());
  auto count = p->Integer("chunk-count", 0, kMaxSize);
  if (!count) return Fail(count.error());
  auto size = p->Integer("size", 0, kMaxSize);
  if (!size) return Fail(size.error());
  auto csum = p->DigestHex("csum");
  if (!csum) return Fail(csum.error());

  std::lock_guard lock(mu_);
  if (Error err = EnsureUnfinished()) return Fail(err);
  auto it = writers_.find(*wid);
  if (it == writers_.end()) return Fail(Errorf("fixed writer '{}' not registered", *wid));
  // A failed close drops the writer all the same.
  Writer w = std::move(it->second);
  // The writer was moved out first because erase destroys the map's entry; from here on w is the
  // only copy.
  writers_.erase(it);
  uint64_t want_count = static_cast<uint64_t>(*count);
  if (w.chunk_count != want_count) {
    return Fail(Errorf("fixed writer '{}' close failed - received wrong number of chunk ({} != {})",
                       w.name, w.chunk_count, want_count));
  }
  // An incremental writer is already filled by the clone, so its appended count need not match its
  // length: 3 changed chunks in an image of 100 close with a count of 3. Length and size are
  // compared for full writers only, and the checksum below covers both kinds.
  if (!w.incremental) {
    if (w.index.index_length() != want_count) {
      return Fail(Errorf("fixed writer '{}' close failed - unexpected chunk count ({} != {})",
                         w.name, w.index.index_length(), want_count));
    }
    if (w.index.size() != static_cast<uint64_t>(*size)) {
      return Fail(Errorf("fixed writer '{}' close failed - unexpected file size ({} != {})",
                         w.name, w.index.size(), *size));
    }
  }
  if (w.index.Csum().Hex() != *csum) {
    return Fail(Errorf("fixed writer '{}' close failed - got unexpected checksum", w.name));
  }
  std::string rel = fmt::format("{}/{}", Datastore::SnapshotDir(snap_), w.name);
  if (Error err = ds_->WriteFile(rel, w.index.Encode(std::time(nullptr)), false)) return Fail(err);
  // Raised only after the file is written, since Finish relies on it to refuse an empty snapshot.
  file_counter_++;
  return DataReply(nullptr);
}

Result<Response> BackupSession::UploadBlob(const Request& req) {
  auto p = Params::Parse(req.query, {"file-name", "encoded-size"});
  if (!p) return Fail(p.error());
  auto name = p->SafeID("file-name", 1, 256);
  if (!name) return Fail(name.error());
  auto encoded = p->Integer("encoded-size", kMinBlob, pbs::kMaxEncodedBlobSize);
  if (!encoded) return Fail(encoded.error());
  if (!name->ends_with(".blob")) return Fail(Errorf("wrong blob file extension: '{}'", *name));
  if (static_cast<size_t>(*encoded) != req.body.size()) {
    return Fail(Errorf("got blob with unexpected length ({} != {})", *encoded, req.body.size()));
  }
  if (Error err = CheckBlob(req.body)) return Fail(err);

  // The lock is held across the write, so a finish cannot come between the unfinished check and
  // the new file.
  std::lock_guard lock(mu_);
  if (Error err = EnsureUnfinished()) return Fail(err);
  std::string rel = fmt::format("{}/{}", Datastore::SnapshotDir(snap_), *name);
  if (Error err = ds_->WriteFile(rel, req.body, false)) return Fail(err);
  file_counter_++;
  return DataReply(nullptr);
}

Result<Response> BackupSession::Finish(const Request& req) {
  auto p = Params::Parse(req.query, {});
  if (!p) return Fail(p.error());
  std::lock_guard lock(mu_);
  if (Error err = EnsureUnfinished()) return Fail(err);
  // An open writer has no index file on disk yet, so finishing now would lose that archive.
  if (!writers_.empty()) return Fail(Error::New("found open index writer - unable to finish backup"));
  if (file_counter_ == 0) {
    return Fail(Error::New("backup does not contain valid files (file count == 0)"));
  }
  // The client must have uploaded the manifest before this call; it is read back, brought into
  // canonical form and given the upload statistics.
  auto loaded = ds_->LoadManifest(snap_);
  Result<nlohmann::json> manifest = loaded ? CanonicalManifest(*loaded) : Fail(loaded.error());
  if (!manifest) {
    return Fail(Error::WithCause(
        fmt::format("unable to update manifest blob - {}", manifest.error().Message()),
        manifest.error()));
  }
  (*manifest)["unprotected"]["chunk_upload_stats"] = {{"count", stats_.count},
                                                      {"size", stats_.size},
                                                      {"compressed_size", stats_.compressed_size},
                                                      {"duplicates", stats_.duplicates}};
  // Chunks and indexes reach the disk before the manifest that commits them.
  if (Error err = ds_->Sync()) return Fail(err);
  if (Error err = ds_->StoreManifest(snap_, *manifest)) {
    return Fail(err.Wrap("unable to update manifest blob"));
  }
  // Set only after the manifest is stored. A finish that fails earlier leaves the session open,
  // and the snapshot is removed if the connection then ends.
  finished_ = true;
  if (benchmark_) ds_->RemoveSnapshot(snap_);
  // The session's work ends with its finish, and with it the group's lock, as
  // the server's backup task ends; a client may start the group's next backup
  // before this connection is seen to close.
  closed_ = true;
  // With closed_ already set, a later Closed returns early and cannot unlock the group while the
  // next session holds it.
  ds_->UnlockGroup(snap_.group, {});
  return DataReply(nullptr);
}

void BackupSession::Closed() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  auto hold_until = std::chrono::steady_clock::time_point{};
  if (!finished_) {
    // An abandoned datastore keeps the partial snapshot as it stands.
    if (!ds_->Abandoned()) ds_->RemoveSnapshot(snap_);
    // The lock can outlive the session: with a hold of one hour, the group stays locked until an
    // hour from now. A hold of zero frees it at once.
    hold_until = std::chrono::steady_clock::now() + faults_->LockHoldAfterDrop();
  }
  ds_->UnlockGroup(snap_.group, hold_until);
}

}  // namespace vellbrim::pbsfake
