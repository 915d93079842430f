#include "pbs/backup_reader.h"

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

void BackupReader::Close() {
  if (s_) s_->close();
}

Result<std::string> BackupReader::DownloadFile(const Context& ctx, std::string_view name) {
  const size_t cap = name.ends_with(".fidx") ? kMaxIndexBytes : kMaxDownloadBytes;
  return s_->download(ctx, "download", Query{{"file-name", {std::string(name)}}}, cap);
}

Result<std::string> BackupReader::Blob(const Context& ctx, std::string_view name) {
  auto raw = DownloadFile(ctx, name);
  if (!raw) return raw;
  return DecodeBlob(*raw);
}

Result<pbs::Manifest> BackupReader::Manifest(const Context& ctx) {
  auto raw = DownloadFile(ctx, "index.json.blob");
  if (!raw) return Fail(raw.error());
  return ParseManifest(*raw);
}

Result<std::string> BackupReader::Chunk(const Context& ctx, const Digest& d) {
  const std::string hex = d.Hex();
  auto raw = s_->download(ctx, "chunk", Query{{"digest", {hex}}});
  if (!raw) return raw;
  auto data = DecodeBlob(*raw, FixedChunkSize);
  if (!data) return Fail(data.error().Wrapf("chunk {}", hex));
  if (ChunkDigest(*data) != d) return Fail(Errorf("chunk {}: digest mismatch", hex));
  return data;
}

}  // namespace vellbrim::pbs
