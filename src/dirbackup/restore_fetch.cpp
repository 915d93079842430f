// What both fetches share: the snapshot choice, the scratch folder, the
// catalogue's download and the checks on what the server claims.
#include "dirbackup/restore_fetch.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>

#include "core/files.h"
#include "core/syserror.h"
#include "core/unique_fd.h"
#include "dirbackup/dest.h"
#include "dirbackup/push.h"
#include "dirbackup/restore_scratch.h"
#include "dirbackup/space.h"

namespace vellbrim::dirbackup {
namespace {

// Compares whole names, so a name that merely contains the wanted one does not count.
bool holds(const pbs::SnapshotInfo& snap, std::string_view name) {
  return std::any_of(snap.Files.begin(), snap.Files.end(),
                     [&](const pbs::SnapshotFile& f) { return f.Filename == name; });
}

// A catalogue too large for a blob travels as a fixed-index image of its
// bytes; the last chunk comes back whole, so the file is cut to the size.
Error restoreCatalogueImage(const Context& ctx, pbs::BackupReader& reader,
                            const fetchScratch& scratch, const std::string& file) {
  // The index comes first because it gives the image's size, which the room check and the writer's
  // bound both need.
  Result<pbs::FixedIndex> index = fetchIndex(ctx, reader, kCatalogueImage, "catalogue index");
  if (!index) return index.error();
  const auto size = static_cast<int64_t>(index->Size);
  // Checked before the file is created, so a full disk is reported before any chunk is fetched.
  if (Error err = checkRoomFor(scratch.path(), "the catalogue image", size)) return err;
  // O_EXCL insists on a new file, which the zero skipping relies on: old content would show
  // through wherever no chunk is written. Mode 0600 keeps the catalogue to its owner.
  UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) return ErrnoError(errno, "create", file);
  imageFileWriter w(fd.get(), file, index->Size);
  // Zero chunks are skipped: the file reads as zeros where nothing was
  // written once it has its length.
  if (Error err = reader.RestoreImage(ctx, *index, w, true, kTreeFetchWorkers)) {
    return err;
  }
  // Setting the length also extends a file whose last chunks were zeros and so were never written.
  if (::ftruncate(fd.get(), size) != 0) return ErrnoError(errno, "truncate", file);
  // Closed by hand because close can report a late write error, which a destructor could not pass
  // on. Release gives up ownership first, so the descriptor is not closed twice.
  if (::close(fd.Release()) != 0) return ErrnoError(errno, "close", file);
  return {};
}

}  // namespace

// Picks the latest finished snapshot that carries a catalogue in either form. With opt.Snapshot at
// 0 each time is considered; otherwise only that exact time. If the snapshot at 200 is unfinished
// and the one at 100 is complete, 100 is chosen, unless 200 was asked for, which then fails.
Result<pbs::SnapshotInfo> newestSnapshotWithCatalog(const Context& ctx, const pbs::Client& client,
                                                    const FetchOptions& opt) {
  Result<std::vector<pbs::SnapshotInfo>> snaps = client.ListSnapshots(ctx, opt.Type, opt.ID);
  if (!snaps) return Fail(snaps.error().Wrap("list snapshots"));
  const pbs::SnapshotInfo* best = nullptr;
  for (const pbs::SnapshotInfo& s : *snaps) {
    if (opt.Snapshot != 0 && s.BackupTime != opt.Snapshot) continue;
    // A push's last snapshot is listed before it is committed: only a
    // finished one may be read.
    if (!s.Finished() || !(holds(s, kCatalogueBlob) || holds(s, kCatalogueImage))) continue;
    if (best == nullptr || s.BackupTime > best->BackupTime) best = &s;
  }
  if (best == nullptr) {
    return Fail(Errorf("no snapshot of {}/{} carries a catalogue", opt.Type, opt.ID));
  }
  // best points into the list, which goes away on return, so the entry is copied out.
  return *best;
}

// Clears abandoned scratch folders, then makes its own and records the owner in it.
Result<std::unique_ptr<fetchScratch>> fetchScratch::Make(std::string_view prefix,
                                                         const Logger& log) {
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) return Fail(Errorf("find the temporary directory: {}", ec.message()));
  removeAbandonedScratch(base.string(), log);
  std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return Fail(ErrnoError(errno, "mkdtemp", pattern));
  // The object takes charge of the folder before the owner is written, so a failure there removes
  // the folder again through the destructor.
  std::unique_ptr<fetchScratch> made(new fetchScratch(std::move(pattern)));
  if (Error err = writeScratchOwner(made->path())) return Fail(err);
  return made;
}

// The error_code overload keeps a failed removal from throwing out of the destructor; what could
// not be removed stays behind.
fetchScratch::~fetchScratch() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// Chooses the snapshot, makes the scratch folder, starts the reader and opens the catalogue, in
// that order. The result owns each part as soon as it exists, so an early return also removes the
// folder. *snapshot is set once the choice succeeds, even if a later step fails, and is left alone
// if the choice fails.
Result<std::unique_ptr<openedSnapshot>> openSnapshot(const Context& ctx, const pbs::Client& client,
                                                     const FetchOptions& opt,
                                                     std::string_view prefix, std::string_view msg,
                                                     int64_t* snapshot) {
  Result<pbs::SnapshotInfo> snap = newestSnapshotWithCatalog(ctx, client, opt);
  if (!snap) return Fail(snap.error());
  *snapshot = snap->BackupTime;
  const Logger log = opt.Log ? *opt.Log : Logger::Default();
  log.Info(msg, {{"type", opt.Type}, {"id", opt.ID}, {"snapshot", snap->BackupTime}});
  auto out = std::make_unique<openedSnapshot>();
  Result<std::unique_ptr<fetchScratch>> scratch = fetchScratch::Make(prefix, log);
  if (!scratch) return Fail(scratch.error());
  out->scratch = std::move(*scratch);
  // Opened at the chosen snapshot's own time, so the catalogue comes from the snapshot that was
  // logged and reported to the caller.
  Result<std::unique_ptr<pbs::BackupReader>> reader =
      pbs::StartRead(client, ctx, {opt.Type, opt.ID, snap->BackupTime}, opt.Log);
  if (!reader) return Fail(reader.error().Wrap("open the snapshot"));
  out->reader = std::move(*reader);
  const std::string file = *out->scratch / "catalog.db";
  // A snapshot that carries both forms is read from its blob.
  if (holds(*snap, kCatalogueBlob)) {
    Result<std::string> bytes = out->reader->Blob(ctx, kCatalogueBlob);
    if (!bytes) return Fail(bytes.error().Wrap("read the catalogue"));
    // The file lives only as long as the scratch folder, so it need not survive a crash and the
    // flush is left out.
    if (Error err = WriteFileAtomic(file, *bytes, {.mode = 0600, .flush = false})) {
      return Fail(err);
    }
  } else if (Error err = restoreCatalogueImage(ctx, *out->reader, *out->scratch, file)) {
    return Fail(err.Wrap("read the catalogue"));
  }
  Result<Catalog> cat = OpenCatalog(file, Db::Origin::kForeign);
  if (!cat) return Fail(cat.error().Wrap("open the catalogue"));
  out->cat = std::move(*cat);
  return out;
}

// Downloads the whole index into memory before parsing it. The text in what only names the index
// in error messages.
Result<pbs::FixedIndex> fetchIndex(const Context& ctx, pbs::BackupReader& reader,
                                   std::string_view archive, std::string_view what) {
  Result<std::string> raw = reader.DownloadFile(ctx, archive);
  if (!raw) return Fail(raw.error().Wrapf("read the {}", what));
  Result<pbs::FixedIndex> index = pbs::ParseFixedIndex(*raw);
  if (!index) return Fail(index.error().Wrapf("parse the {}", what));
  return index;
}

// Compares against the free space at this moment and reserves nothing, so a later write can still
// run out. A size equal to the free space passes, as does zero, but a folder whose free space
// cannot be read fails whatever the size.
Error checkRoomFor(const std::string& folder, std::string_view what, int64_t bytes) {
  Result<FreeBytes> room = freeSpace(folder);
  if (!room) return room.error();
  if (bytes > 0 && static_cast<uint64_t>(bytes) > room->free) {
    // Capped so that a very large free space does not become negative in the signed type that
    // HumanBytes is given.
    const auto free = static_cast<int64_t>(std::min<uint64_t>(room->free, INT64_MAX));
    return Errorf("{} is {} but {} has only {} free", what, HumanBytes(bytes), room->where,
                  HumanBytes(free));
  }
  return {};
}

// Writes all of data at offset or returns an error, which may leave a part written.
Error imageFileWriter::WriteAt(std::span<const uint8_t> data, uint64_t offset) {
  // Subtracting from size_ avoids the overflow that offset plus length could have. In a 100-byte
  // image, 10 bytes at 90 are accepted and 11 are refused; the first test keeps the subtraction
  // from wrapping.
  if (offset > size_ || data.size() > size_ - offset) {
    return Errorf("{} bytes at {} pass the end of the {}-byte image {}", data.size(), offset,
                  size_, name_);
  }
  size_t done = 0;
  while (done < data.size()) {
    // pwrite names its position and leaves the descriptor's own alone, so writes of different
    // chunks do not disturb each other. It may write less than asked, hence the loop.
    ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done,
                         static_cast<off_t>(offset + done));
    if (n < 0) {
      // A signal interrupted the call before it wrote anything, so the same range is tried again.
      if (errno == EINTR) continue;
      return ErrnoError(errno, "write", name_);
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace vellbrim::dirbackup
