// One reader-protocol session on one snapshot: stored files, decoded blobs,
// the manifest, verified chunks and whole images.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "pbs/client.h"
#include "pbs/digest.h"
#include "pbs/h2_session.h"
#include "pbs/manifest.h"
#include "pbs/restore_image.h"
#include "pbs/session_ref.h"

namespace vellbrim::pbs {

class BackupReader {
 public:
  BackupReader(std::unique_ptr<h2session> s, SnapshotRef ref, Logger log);
  ~BackupReader();
  BackupReader(const BackupReader&) = delete;
  BackupReader& operator=(const BackupReader&) = delete;

  // Closes the session; later requests fail.
  void Close();

  // The file's bytes as stored (an index, or a blob still encoded). A file
  // the server does not have fails with an APIError carrying its status.
  Result<std::string> DownloadFile(const Context& ctx, std::string_view name);
  // A blob file, decoded.
  Result<std::string> Blob(const Context& ctx, std::string_view name);
  // The snapshot's "index.json.blob".
  Result<pbs::Manifest> Manifest(const Context& ctx);
  // One chunk's plain data, checked against its digest. Allowed only for
  // chunks of an index downloaded in this session.
  Result<std::string> Chunk(const Context& ctx, const Digest& d);

  // Rebuilds the image "archive" (a ".fidx") into target with workers
  // downloading in parallel (4 when below 1). With zero_skip, all-zero blocks
  // are neither downloaded nor written, so the target must read as zeros.
  [[nodiscard]] Error RestoreImage(const Context& ctx, std::string_view archive, WriterAt& target,
                                   bool zero_skip, int workers,
                                   const RestoreProgress& progress = {});

  SnapshotRef Ref;

 private:
  std::unique_ptr<h2session> s_;
  Logger log_;
};

Result<std::unique_ptr<BackupReader>> StartRead(const Client& c, const Context& ctx,
                                                const SnapshotRef& ref,
                                                const Logger* log = nullptr);

}  // namespace vellbrim::pbs
