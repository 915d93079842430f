/*
 * Serves file and chunk downloads from one snapshot, with optional damage to chunks. Call passes
 * each request to Dispatch, which picks Download or Chunk. The two are linked by allowed_:
 * downloading an index adds its digests, and a chunk is refused until its digest is there, so a
 * client must fetch the index first. mu_ guards that set.
 */
#include "testing/pbs_fake/reader_session.h"

#include <string_view>
#include <utility>

#include "pbs/blob.h"
#include "pbs/fixed_index.h"
#include "testing/pbs_fake/fixed_writer.h"
#include "testing/pbs_fake/params.h"
#include "testing/pbs_fake/replies.h"
#include "testing/pbs_fake/session_call.h"

namespace vellbrim::pbsfake {

std::string CorruptBlob(const std::string& blob, Corruption how) {
  switch (how) {
    case Corruption::kNone:
      return blob;
    // Damages the blob without updating its checksum, so decoding fails. The first payload byte is
    // flipped, or a header byte if there is no payload.
    case Corruption::kBadCrc: {
      std::string out = blob;
      if (out.size() > pbs::blobHeaderLen) {
        out[pbs::blobHeaderLen] = static_cast<char>(out[pbs::blobHeaderLen] ^ 0x01);
      } else {
        out[8] = static_cast<char>(out[8] ^ 0x01);
      }
      return out;
    }
    // Changes the data and encodes it again, so the blob decodes but no longer matches its digest.
    // The length is kept, except that empty or undecodable data becomes one byte. If encoding
    // fails, the blob is returned unchanged.
    case Corruption::kBadDigest: {
      auto data = pbs::DecodeBlob(blob);
      std::string plain = data ? std::move(*data) : std::string();
      if (plain.empty()) plain.push_back('\0');
      plain[0] = static_cast<char>(plain[0] ^ 0x01);
      auto out = pbs::EncodeBlob(plain, false);
      return out ? std::move(*out) : blob;
    }
  }
  return blob;
}

ReaderSession::ReaderSession(std::shared_ptr<Datastore> ds, std::shared_ptr<Faults> faults,
                             SnapshotKey snap)
    : ds_(std::move(ds)), faults_(std::move(faults)), snap_(std::move(snap)) {}

Response ReaderSession::Call(const Request& req) {
  return AnswerCall(*faults_, CallPath(req), [&] { return Dispatch(req); });
}

Result<Response> ReaderSession::Dispatch(const Request& req) {
  std::string_view path = CallPath(req);
  if (req.method == "GET" && path == "download") return Download(req);
  if (req.method == "GET" && path == "chunk") return Chunk(req);
  return Fail(HttpFail(404, fmt::format("Path '/{}' not found.", path)));
}

Result<Response> ReaderSession::Download(const Request& req) {
  auto p = Params::Parse(req.query, {"file-name"});
  if (!p) return Fail(p.error());
  auto name = p->SafeID("file-name", 1, 256);
  if (!name) return Fail(name.error());
  // The name has passed SafeID, which admits no slash, so the path stays inside the snapshot's
  // directory.
  std::string rel = fmt::format("{}/{}", Datastore::SnapshotDir(snap_), *name);
  return ArchiveReply(*ds_, rel, *name, [&](const pbs::FixedIndex& index) {
    std::lock_guard lock(mu_);
    // Digests add up over several index downloads and stay for the life of the session.
    allowed_.insert(index.Digests.begin(), index.Digests.end());
  });
}

Result<Response> ReaderSession::Chunk(const Request& req) {
  auto p = Params::Parse(req.query, {"digest"});
  if (!p) return Fail(p.error());
  auto hex = p->DigestHex("digest");
  if (!hex) return Fail(hex.error());
  {
    // The lock covers just the lookup, not the chunk read that follows.
    std::lock_guard lock(mu_);
    if (!allowed_.contains(*DigestFromHex(*hex))) {
      return Fail(HttpFail(401, fmt::format("download chunk {} not allowed", *hex)));
    }
  }
  auto blob = ds_->ReadChunk(*hex);
  if (!blob) return Fail(Errorf("reading file failed: {}", blob.error()));
  Corruption how = faults_->ChunkCorruption(*hex);
  // The damage is done to the reply alone; the stored chunk stays as it was.
  if (how != Corruption::kNone) return RawReply(CorruptBlob(*blob, how));
  return RawReply(std::move(*blob));
}

}  // namespace vellbrim::pbsfake
