/*
 * Reads the files of one snapshot over an upgraded session and checks them before handing them
 * out. StartRead opens the session. DownloadFile looks up the file's manifest row, loading the
 * manifest on first use, and compares the download with it; Blob and Index decode what it returns.
 * Chunk does without the manifest, because the digest it is asked for is itself the check.
 */
#include "pbs/backup_reader.h"

#include <fmt/format.h>

#include "pbs/backup_writer.h"
#include "pbs/blob.h"
#include "pbs/upgrade.h"

namespace vellbrim::pbs {

BackupReader::BackupReader(std::unique_ptr<h2session> s, SnapshotRef ref, Logger log)
    : Ref(std::move(ref)), s_(std::move(s)), log_(std::move(log)) {}

BackupReader::~BackupReader() { Close(); }

Result<std::unique_ptr<BackupReader>> StartRead(const Client& c, const Context& ctx,
                                                const SnapshotRef& ref, const Logger* log) {
  auto s = c.upgrade(ctx, "reader", kReaderProtocol, c.snapshotQuery(ref));
  if (!s) return Fail(s.error().Wrapf("start reader {}/{}/{}", ref.Type, ref.ID, ref.Time));
  return std::make_unique<BackupReader>(std::move(*s), ref, log ? *log : Logger::Default());
}

// The session object is kept, so after an explicit Close the destructor calls close on it again;
// s_->close() has to accept that.
void BackupReader::Close() {
  if (s_) s_->close();
}

Error BackupReader::refusal(std::string_view name, std::string_view what) const {
  return Errorf("{} in snapshot {}/{}/{}: {}", name, Ref.Type, Ref.ID, Ref.Time, what);
}

Result<pbs::Manifest> BackupReader::Manifest(const Context& ctx) {
  // Held during the download, so callers arriving together wait for one fetch. A failure leaves
  // manifest_ empty and the next call tries again. The caller gets a copy, not a reference into
  // the guarded field.
  std::lock_guard lock(manifest_mu_);
  if (!manifest_) {
    auto raw = s_->download(ctx, "download", Query{{"file-name", {"index.json.blob"}}});
    if (!raw) return Fail(raw.error());
    auto m = ParseManifest(*raw);
    if (!m) return Fail(m.error());
    manifest_ = std::move(*m);
  }
  return *manifest_;
}

// The inner block frees manifest_mu_ before Manifest locks it again. Once Manifest succeeds the
// field is set, so the recursion goes one level deep.
Result<ManifestFile> BackupReader::manifestRow(const Context& ctx, std::string_view name) {
  {
    std::lock_guard lock(manifest_mu_);
    if (manifest_) {
      const ManifestFile* row = manifest_->File(name);
      if (row == nullptr) return Fail(refusal(name, "not listed in the snapshot's manifest"));
      return *row;
    }
  }
  if (auto m = Manifest(ctx); !m) return Fail(m.error());
  return manifestRow(ctx, name);
}

Result<std::string> BackupReader::DownloadFile(const Context& ctx, std::string_view name) {
  Result<ManifestFile> row = manifestRow(ctx, name);
  if (!row) return Fail(row.error());
  const Query query{{"file-name", {std::string(name)}}};
  // For a fixed index the manifest's size and checksum describe the image, not the index file: a
  // small index can stand for a large image. They are therefore compared with the index header and
  // not with the downloaded bytes.
  if (name.ends_with(".fidx")) {
    auto raw = s_->download(ctx, "download", query, kMaxIndexBytes);
    if (!raw) return raw;
    auto header = ReadFixedIndexHeader(*raw);
    if (!header) return Fail(header.error());
    if (header->Size != row->Size) {
      return Fail(refusal(name, fmt::format("image size {} differs from the manifest's {}",
                                            header->Size, row->Size)));
    }
    if (header->Csum.Hex() != row->Csum) {
      return Fail(refusal(name, fmt::format("index checksum {} differs from the manifest's {}",
                                            header->Csum.Hex(), row->Csum)));
    }
    return raw;
  }
  // Fed while the bytes arrive, so Finish is called only after the download has succeeded.
  Sha256Hasher hash;
  auto raw = s_->download(ctx, "download", query, kMaxDownloadBytes, &hash);
  if (!raw) return raw;
  const Digest sum{hash.Finish()};
  if (raw->size() != row->Size) {
    return Fail(refusal(
        name, fmt::format("{} bytes where the manifest says {}", raw->size(), row->Size)));
  }
  if (sum.Hex() != row->Csum) {
    return Fail(refusal(name, fmt::format("checksum {} differs from the manifest's {}", sum.Hex(),
                                          row->Csum)));
  }
  return raw;
}

// The manifest's checksum covers the blob as stored, so the check comes before decoding.
Result<std::string> BackupReader::Blob(const Context& ctx, std::string_view name) {
  auto raw = DownloadFile(ctx, name);
  if (!raw) return raw;
  return DecodeBlob(*raw);
}

Result<FixedIndex> BackupReader::Index(const Context& ctx, std::string_view archive) {
  auto raw = DownloadFile(ctx, archive);
  if (!raw) return Fail(raw.error());
  return ParseFixedIndex(*raw);
}

Result<std::string> BackupReader::Chunk(const Context& ctx, const Digest& d) {
  const std::string hex = d.Hex();
  auto raw = s_->download(ctx, "chunk", Query{{"digest", {hex}}});
  if (!raw) return raw;
  // Decoding is bounded by FixedChunkSize, and the digest is taken over the decoded data, not over
  // the blob received.
  auto data = DecodeBlob(*raw, FixedChunkSize);
  if (!data) return Fail(data.error().Wrapf("chunk {}", hex));
  if (ChunkDigest(*data) != d) return Fail(Errorf("chunk {}: digest mismatch", hex));
  return data;
}

}  // namespace vellbrim::pbs
