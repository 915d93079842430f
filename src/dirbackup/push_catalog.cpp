// The catalogue side of a push: the pack generation it carries and the
// bytes that go to the server.
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>

#include "core/syserror.h"
#include "dirbackup/catalog.h"
#include "dirbackup/push.h"
#include "dirbackup/resume.h"
#include "platform/winpath.h"

namespace vellbrim::dirbackup {
namespace {

// The full open creates a missing file; a push must never upload an empty
// catalogue made that way.
Error mustExist(const std::string& path) {
  Result<std::string> host = platform::HostFile(path);
  if (!host) return host.error();
  struct stat st {};
  if (::stat(host->c_str(), &st) != 0) return ErrnoError(errno, "stat", path);
  return {};
}

// The checkpoint, then the check and the bytes inside one read
// transaction, so that both see the same state.
Result<std::string> snapshotOpen(Catalog& cat, int64_t packTotal) {
  {
    // The checkpoint reports a partial run in its row, not as an error.
    Result<Stmt> ck = cat.db->QueryRow("PRAGMA wal_checkpoint(TRUNCATE)");
    if (!ck) return Fail(ck.error().Wrap("checkpoint the catalogue"));
    if (ck->Int64(0) != 0) {
      return Fail(Error::New("checkpoint the catalogue: another connection is using it"));
    }
  }
  Result<std::unique_ptr<Tx>> tx = cat.db->Begin();
  if (!tx) return Fail(tx.error());
  Result<int64_t> end = packMaxRowEnd(cat);
  if (!end) return Fail(end.error());
  if (*end > packTotal) {
    return Fail(Errorf("the catalogue describes pack bytes up to {}, but the pack holds {}", *end,
                       packTotal));
  }
  Result<std::string> bytes = cat.db->Serialize();
  if (!bytes) return Fail(bytes.error().Wrap("copy the catalogue's pages"));
  return bytes;
}

}  // namespace

Result<std::string> catalogueGeneration(const std::string& catalogPath) {
  constexpr std::string_view kOpen = "open the catalogue to read the pack generation";
  if (Error err = mustExist(catalogPath)) return Fail(err.Wrap(kOpen));
  Result<Catalog> cat = OpenCatalog(catalogPath);
  if (!cat) return Fail(cat.error().Wrap(kOpen));
  auto close = [&](Result<std::string> r) {
    (void)cat->Close();
    return r;
  };
  Result<std::optional<std::string>> marker = cat->BuildIncomplete();
  if (!marker) {
    return close(Fail(marker.error().Wrap("read the build-incomplete marker before uploading")));
  }
  if (*marker) {
    return close(Fail(Errorf(
        "the pack was left by a build that did not finish ({}), so it holds only part of the job: "
        "run the job again to rebuild it before uploading",
        **marker)));
  }
  return close(cat->EnsurePackGeneration());
}

Result<std::string> catalogSnapshot(const std::string& path, int64_t packTotal) {
  Result<Catalog> cat = OpenCatalog(path);
  if (!cat) return Fail(cat.error());
  Result<std::string> bytes = snapshotOpen(*cat, packTotal);
  Error cerr = cat->Close();
  if (bytes && cerr) return Fail(cerr);
  return bytes;
}

}  // namespace vellbrim::dirbackup
