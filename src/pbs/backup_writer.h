// One backup-protocol session writing one snapshot: images, blobs, and the
// manifest that commits it.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "pbs/client.h"
#include "pbs/digest.h"
#include "pbs/fixed_index.h"
#include "pbs/manifest.h"
#include "pbs/session_ref.h"
#include "pbs/upload_image.h"

namespace vellbrim::pbs {

// The largest fixed index read: that of a 64 TiB image, the largest virtual
// disk there is.
inline constexpr size_t kMaxIndexBytes = indexHeaderSize + 32 * (size_t{64} << 18);

class BackupWriter {
 public:
  BackupWriter(const Client& c, std::unique_ptr<uploadSession> s, SnapshotRef ref, Logger log);
  ~BackupWriter();
  BackupWriter(const BackupWriter&) = delete;
  BackupWriter& operator=(const BackupWriter&) = delete;

  // Uploads data as the blob "name" (which must end in ".blob").
  [[nodiscard]] Error UploadBlob(const Context& ctx, std::string_view name, std::string_view data);

  // Uploads one image as the fixed index "name" (which must end in ".fidx").
  Result<ImageStats> UploadImage(const Context& ctx, std::string_view name, ImageSource& src,
                                 uint64_t size, const ImageOptions& opts);

  // Writes the manifest and commits the snapshot; closes the session on
  // every way out.
  [[nodiscard]] Error Finish(const Context& ctx);

  // Closes the session without committing anything.
  void Abort();

  // The backup time of the snapshot this session extends, the group's
  // newest finished one; none when the group has none.
  Result<std::optional<int64_t>> PreviousBackupTime(const Context& ctx);

  // The last recorded rates of this session in MiB/s, 0 when none.
  double FullReadMiBps() const;
  double SendMiBps() const;

  SnapshotRef Ref;

 private:
  friend class ImageUpload;

  // The fate of one chunk of the session: settled once, then read by any
  // block that carries the same digest.
  struct chunkState {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Error err;
    void Settle(Error e);
  };

  // Known digests that need no upload (from a previous index or a prefix).
  void markKnown(std::span<const Digest> digests);

  const Client* c_;
  std::unique_ptr<uploadSession> s_;
  Logger log_;
  std::vector<ManifestFile> files_;

  mutable std::mutex mu_;
  std::unordered_map<Digest, std::shared_ptr<chunkState>> known_;
  double lastFullMiBps_ = 0;
  double lastSentMiBps_ = 0;
};

// Opens a backup session for type/id at backup_time (whole seconds).
Result<std::unique_ptr<BackupWriter>> StartBackup(const Client& c, const Context& ctx,
                                                  std::string_view typ, std::string_view id,
                                                  Clock::time_point backup_time,
                                                  const Logger* log = nullptr);

}  // namespace vellbrim::pbs
