/*
 * Opens a backup session, sends blobs over it and commits the snapshot with a manifest built from
 * the rows gathered on the way. StartBackup hands an open session to a writer; UploadBlob adds a
 * row to files_ once the server has taken a blob, and Finish turns those rows into index.json.blob
 * before it posts the finish request. Finish closes the session whatever the result, so uploads
 * have to come before it. The known chunks and the rates are read and written under mu_, while
 * files_ is used here without a lock.
 */
#include "pbs/backup_writer.h"

#include <chrono>

#include "pbs/blob.h"

namespace vellbrim::pbs {

// Keeps the address of c, so the client must outlive the writer.
BackupWriter::BackupWriter(const Client& c, std::unique_ptr<uploadSession> s, SnapshotRef ref,
                           Logger log)
    : Ref(std::move(ref)), c_(&c), s_(std::move(s)), log_(std::move(log)) {}

// A writer dropped before Finish ends its session uncommitted. After Finish this closes the same
// session again.
BackupWriter::~BackupWriter() { Abort(); }

// Stores err before done under one lock, so a waiter that sees done also sees the final err.
// Several blocks may wait on one digest, hence notify_all.
void BackupWriter::chunkState::Settle(Error e) {
  std::lock_guard lock(mu);
  err = std::move(e);
  done = true;
  cv.notify_all();
}

Result<std::unique_ptr<BackupWriter>> StartBackup(const Client& c, const Context& ctx,
                                                  std::string_view typ, std::string_view id,
                                                  Clock::time_point backup_time,
                                                  const Logger* log) {
  SnapshotRef ref;
  ref.Type = std::string(typ);
  ref.ID = std::string(id);
  // Rounds down, also before the epoch: 1.9 s gives 1 and -0.5 s gives -1.
  ref.Time = std::chrono::floor<std::chrono::seconds>(backup_time).time_since_epoch().count();
  if (!c.openSession) return Fail(Error::New("pbs: client has no session opener (use NewClient)"));
  Query q = c.snapshotQuery(ref);
  q["benchmark"] = {"false"};
  auto s = c.openSession(ctx, q);
  if (!s) {
    const Error& err = s.error();
    // Recognised by its text alone. The original error stays attached as the cause.
    if (err.Message().find("backup owner check failed") != std::string::npos) {
      return Fail(Error::WithCause(fmt::format("start backup {}/{}: {} (the backup group is owned "
                                               "by another PBS user/token, usually "
                                               "because the token was replaced; on the PBS server "
                                               "change the owner of the group {}/{} to "
                                               "'<this token>' in its namespace)",
                                               ref.Type, ref.ID, err.Message(), ref.Type, ref.ID),
                                   err));
    }
    return Fail(err.Wrapf("start backup {}/{}", ref.Type, ref.ID));
  }
  return std::make_unique<BackupWriter>(c, std::move(*s), std::move(ref),
                                        log ? *log : Logger::Default());
}

Error BackupWriter::UploadBlob(const Context& ctx, std::string_view name, std::string_view data) {
  if (!name.ends_with(".blob")) return Error::New("blob name must end in .blob");
  auto blob = EncodeBlob(data, true);
  if (!blob) return blob.error();
  // The size sent is that of the encoded blob with its header, so empty data is announced as 12
  // bytes.
  Query q{{"file-name", {std::string(name)}}, {"encoded-size", {std::to_string(blob->size())}}};
  if (Error err = s_->call(ctx, "POST", "blob", q, std::string_view(*blob),
                           "application/octet-stream", nullptr)) {
    return err.Wrapf("upload blob {}", name);
  }
  // Recorded only after a successful upload, so the manifest lists no blob whose upload failed.
  // Size and digest cover the encoded bytes, not data.
  files_.push_back(ManifestFile{std::string(name), "none", blob->size(), ChunkDigest(*blob).Hex()});
  return {};
}

Error BackupWriter::Finish(const Context& ctx) {
  // Set up before the first return, so a failed encoding closes the session too.
  struct CloseOnExit {
    uploadSession* s;
    ~CloseOnExit() { s->close(); }
  } close_on_exit{s_.get()};
  Manifest m;
  m.BackupType = Ref.Type;
  m.BackupID = Ref.ID;
  m.BackupTime = Ref.Time;
  m.Files = files_;
  auto blob = EncodeBlob(MarshalManifest(m), true);
  if (!blob) return blob.error();
  Query q{{"file-name", {"index.json.blob"}}, {"encoded-size", {std::to_string(blob->size())}}};
  if (Error err = s_->call(ctx, "POST", "blob", q, std::string_view(*blob),
                           "application/octet-stream", nullptr)) {
    return err.Wrap("upload manifest");
  }
  // Reached only when the manifest upload succeeded, since this request is what commits the
  // snapshot.
  if (Error err = s_->call(ctx, "POST", "finish", {}, std::nullopt, "", nullptr))
    return err.Wrap("finish");
  return {};
}

Result<std::optional<int64_t>> BackupWriter::PreviousBackupTime(const Context& ctx) {
  nlohmann::json data;
  if (Error err = s_->call(ctx, "GET", "previous_backup_time", {}, std::nullopt, "", &data)) {
    return Fail(err.Wrap("ask for the previous backup time"));
  }
  // Null is a valid answer meaning no earlier backup, and is kept apart from a failed request.
  if (data.is_null()) return std::optional<int64_t>();
  if (!data.is_number_integer()) {
    return Fail(Error::New("ask for the previous backup time: the answer is not a backup time"));
  }
  return std::optional<int64_t>(data.get<int64_t>());
}

void BackupWriter::Abort() {
  if (s_) s_->close();
}

double BackupWriter::FullReadMiBps() const {
  std::lock_guard lock(mu_);
  return lastFullMiBps_;
}

double BackupWriter::SendMiBps() const {
  std::lock_guard lock(mu_);
  return lastSentMiBps_;
}

void BackupWriter::markKnown(std::span<const Digest> digests) {
  std::lock_guard lock(mu_);
  for (const Digest& d : digests) {
    // An existing entry is left alone, so a chunk still being uploaded keeps its state and its
    // waiters. A new one starts out done with an empty err, which reads as already stored.
    auto [it, inserted] = known_.try_emplace(d);
    if (inserted) {
      it->second = std::make_shared<chunkState>();
      it->second->done = true;
    }
  }
}

}  // namespace vellbrim::pbs
