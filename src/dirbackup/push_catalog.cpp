// The catalogue side of a push: the pack generation it carries and the
// bytes that go to the server.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "core/crash_point.h"
#include "core/syserror.h"
#include "core/unique_fd.h"
#include "dirbackup/catalog.h"
#include "dirbackup/push.h"
#include "dirbackup/restore_scratch.h"
#include "dirbackup/resume.h"
#include "dirbackup/sqlite.h"
#include "pbs/blob.h"
#include "platform/winpath.h"

namespace vellbrim::dirbackup {
namespace {

// A push's copy folder is named after the catalogue: "<catalogue>.push-"
// and six random characters.
constexpr std::string_view kCopyFolderInfix = ".push-";

// The full open creates a missing file; a push must never upload an empty
// catalogue made that way.
Error mustExist(const std::string& path) {
  Result<std::string> host = platform::HostFile(path);
  if (!host) return host.error();
  struct stat st {};
  if (::stat(host->c_str(), &st) != 0) return ErrnoError(errno, "stat", path);
  return {};
}

// The catalogue's copy, read in chunks; the file is already removed.
class copySource final : public ImageSource {
 public:
  explicit copySource(int fd) : fd_(fd) {}
  ReadAtResult ReadAt(std::span<uint8_t> buf, uint64_t off) override {
    size_t done = 0;
    while (done < buf.size()) {
      const ssize_t n = ::pread(fd_.get(), buf.data() + done, buf.size() - done,
                                static_cast<off_t>(off + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {done, ErrnoError(errno, "read the catalogue's copy")};
      if (n == 0) return {done, ErrEndOfData};
      done += static_cast<size_t>(n);
    }
    return {done, {}};
  }

 private:
  UniqueFd fd_;
};

// Removes the copy folders beside the catalogue (host path catHost) of
// pushes whose process is gone, and the one copy name pushes used before
// each had its own.
void removeAbandonedCopies(const std::string& catHost) {
  (void)::unlink((catHost + ".push-copy").c_str());
  const std::filesystem::path cat(catHost);
  const std::string prefix = cat.filename().string() + std::string(kCopyFolderInfix);
  (void)removeAbandonedFolders(cat.parent_path().string(), {prefix});
}

// Copies the state the open transaction sees into a folder of this push's
// own beside the catalogue, its owner recorded as the fetch scratch folders
// record theirs, and opens the copy for reading, leaving nothing behind.
Result<std::shared_ptr<ImageSource>> copyState(Catalog& cat, const std::string& catHost) {
  std::string folder = catHost + std::string(kCopyFolderInfix) + "XXXXXX";
  if (::mkdtemp(folder.data()) == nullptr) {
    return Fail(ErrnoError(errno, "create the folder of the catalogue's copy", folder)
                    .Wrap("copy the catalogue"));
  }
  const std::string copy = folder + "/catalogue.db";
  Error err = writeScratchOwner(folder);
  if (!err) err = cat.db->CopyTo(copy);
  if (int e = err ? 0 : CrashPoint("push-catalogue-copy/open")) {
    err = ErrnoError(e, "open the catalogue's copy", copy);
  }
  UniqueFd fd(err ? -1 : ::open(copy.c_str(), O_RDONLY | O_CLOEXEC));
  if (!err && fd.get() < 0) err = ErrnoError(errno, "open the catalogue's copy", copy);
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  if (err) return Fail(err.Wrap("copy the catalogue"));
  return std::shared_ptr<ImageSource>(std::make_shared<copySource>(fd.Release()));
}

// Folds the whole log into the main file. SQLite does not wait behind
// another connection's checkpoint (the busy handler is not called for that
// lock), so pushes that start together take turns here, bounded by the busy
// timeout; a reader that holds the log longer fails the push.
Error checkpoint(Catalog& cat) {
  const auto deadline = std::chrono::steady_clock::now() + sqliteBusyTimeout;
  auto pause = std::chrono::milliseconds(2);
  while (true) {
    {
      // The checkpoint reports a partial run in its row, not as an error.
      Result<Stmt> ck = cat.db->QueryRow("PRAGMA wal_checkpoint(TRUNCATE)");
      if (!ck && !IsBusy(ck.error())) return ck.error().Wrap("checkpoint the catalogue");
      if (ck && ck->Int64(0) == 0) return {};
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return Error::New("checkpoint the catalogue: another connection is using it");
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(2 * pause, std::chrono::milliseconds(100));
  }
}

// The checkpoint, then the check and the state inside one read
// transaction, so that both see the same state.
Result<catalogueState> snapshotOpen(Catalog& cat, int64_t packTotal, const std::string& catHost) {
  if (Error err = checkpoint(cat)) return Fail(err);
  Result<std::unique_ptr<Tx>> tx = cat.db->Begin();
  if (!tx) return Fail(tx.error());
  Result<int64_t> end = packMaxRowEnd(cat);
  if (!end) return Fail(end.error());
  if (*end > packTotal) {
    return Fail(Errorf("the catalogue describes pack bytes up to {}, but the pack holds {}", *end,
                       packTotal));
  }
  Result<Stmt> pages = cat.db->QueryRow("PRAGMA page_count");
  Result<Stmt> page = cat.db->QueryRow("PRAGMA page_size");
  if (!pages || !page) {
    return Fail((!pages ? pages.error() : page.error()).Wrap("measure the catalogue"));
  }
  catalogueState st;
  st.size = static_cast<uint64_t>(pages->Int64(0)) * static_cast<uint64_t>(page->Int64(0));
  if (pbs::blobHeaderLen + st.size <= pbs::kMaxEncodedBlobSize) {
    Result<std::string> bytes = cat.db->Serialize();
    if (!bytes) return Fail(bytes.error().Wrap("copy the catalogue's pages"));
    st.size = bytes->size();
    st.bytes = std::move(*bytes);
    return st;
  }
  Result<std::shared_ptr<ImageSource>> copy = copyState(cat, catHost);
  if (!copy) return Fail(copy.error());
  st.copy = std::move(*copy);
  return st;
}

// Holds the copy's bytes when their blob may fit the server's limit.
Error loadWhenItFits(catalogueState& st) {
  Result<bool> fits = pbs::EncodedBlobFits(*st.copy, st.size);
  if (!fits) return fits.error().Wrap("measure the catalogue's blob");
  if (!*fits) return {};
  st.bytes.resize(st.size);
  ReadAtResult r = st.copy->ReadAt(
      std::span(reinterpret_cast<uint8_t*>(st.bytes.data()), st.bytes.size()), 0);
  if (r.n != st.bytes.size()) return r.err ? r.err : Error::New("read the catalogue's copy: short");
  return {};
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

Result<catalogueState> catalogSnapshot(const std::string& path, int64_t packTotal) {
  Result<std::string> host = platform::HostFile(path);
  if (!host) return Fail(host.error());
  removeAbandonedCopies(*host);
  Result<Catalog> cat = OpenCatalog(path);
  if (!cat) return Fail(cat.error());
  Result<catalogueState> st = snapshotOpen(*cat, packTotal, *host);
  Error cerr = cat->Close();
  if (st && cerr) return Fail(cerr);
  if (st && st->copy) {
    if (Error err = loadWhenItFits(*st)) return Fail(err);
  }
  return st;
}

}  // namespace vellbrim::dirbackup
