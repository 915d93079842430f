// One reader-protocol session on one snapshot: stored files, decoded blobs,
// the manifest, verified chunks and whole images.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "pbs/client.h"
#include "pbs/digest.h"
#include "pbs/fixed_index.h"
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

  // The file's bytes as stored (an index, or a blob still encoded), held to
  // its row of the snapshot's manifest before they are returned: a blob's
  // length and SHA-256 (taken as the bytes arrive), an index's image size
  // and the checksum its header records (ParseFixedIndex then holds the
  // digests to that checksum). A file the manifest does not list is refused
  // without a download; one the server does not have fails with an APIError
  // carrying its status. Every refusal names the file and the snapshot.
  Result<std::string> DownloadFile(const Context& ctx, std::string_view name);
  // A blob file, checked as DownloadFile does, decoded.
  Result<std::string> Blob(const Context& ctx, std::string_view name);
  // The snapshot's "index.json.blob", downloaded once per reader.
  Result<pbs::Manifest> Manifest(const Context& ctx);
  // The image archive's index, checked as DownloadFile does, parsed.
  Result<FixedIndex> Index(const Context& ctx, std::string_view archive);
  // One chunk's plain data, checked against its digest. Allowed only for
  // chunks of an index downloaded in this session.
  Result<std::string> Chunk(const Context& ctx, const Digest& d);

  // Rebuilds the image of index (downloaded through this reader) into target
  // with workers downloading in parallel (4 when below 1). With zero_skip,
  // all-zero blocks are neither downloaded nor written, so the target must
  // read as zeros.
  [[nodiscard]] Error RestoreImage(const Context& ctx, const FixedIndex& index, WriterAt& target,
                                   bool zero_skip, int workers,
                                   const RestoreProgress& progress = {});
  // The same for the image "archive" (a ".fidx"): Index, then the above.
  [[nodiscard]] Error RestoreImage(const Context& ctx, std::string_view archive, WriterAt& target,
                                   bool zero_skip, int workers,
                                   const RestoreProgress& progress = {});

  SnapshotRef Ref;

 private:
  // The manifest's row for name, the manifest downloaded on first need.
  Result<ManifestFile> manifestRow(const Context& ctx, std::string_view name);
  // "<name> in snapshot <type>/<id>/<time>: <what>".
  Error refusal(std::string_view name, std::string_view what) const;

  std::unique_ptr<h2session> s_;
  Logger log_;
  std::mutex manifest_mu_;
  std::optional<pbs::Manifest> manifest_;  // guarded by manifest_mu_
};

Result<std::unique_ptr<BackupReader>> StartRead(const Client& c, const Context& ctx,
                                                const SnapshotRef& ref,
                                                const Logger* log = nullptr);

}  // namespace vellbrim::pbs
