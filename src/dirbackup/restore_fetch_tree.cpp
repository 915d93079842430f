// A whole tree out of a snapshot: the pack image is rebuilt in a scratch
// folder by parallel chunk downloads, then restored from like a local pack.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/syserror.h"
#include "core/unique_fd.h"
#include "dirbackup/push.h"
#include "dirbackup/restore_fetch.h"
#include "dirbackup/restore_scratch.h"

namespace vellbrim::dirbackup {

NowFunc treeFetchClock = [] { return Now(); };

namespace {

// The image rebuilt into an open file: every chunk written at its offset
// (zero chunks too), progress logged at most every kTreeProgressEvery. The
// file is flushed and closed whatever the download did; the first failure
// decides. download gets the time it all took.
Error rebuildImage(const Context& ctx, pbs::BackupReader& reader, const pbs::FixedIndex& index,
                   UniqueFd& fd, const std::string& image, const Logger& log, Duration& download) {
  const Clock::time_point start = treeFetchClock();
  Clock::time_point last = start;
  imageFileWriter w(fd.get(), image, index.Size);
  // The image restore calls this one call at a time, so last needs no lock.
  Error restored = reader.RestoreImage(
      ctx, index, w, false, kTreeFetchWorkers, [&](uint64_t done, uint64_t total) {
        const Clock::time_point now = treeFetchClock();
        if (now - last <= kTreeProgressEvery) return;
        last = now;
        log.Info("reconstructing the pack", {{"chunks", done},
                                             {"of_chunks", total},
                                             {"percent", total == 0 ? 0 : done * 100 / total}});
      });
  Error synced = ::fsync(fd.get()) != 0 ? ErrnoError(errno, "sync", image) : Error();
  Error closed = ::close(fd.Release()) != 0 ? ErrnoError(errno, "close", image) : Error();
  download = treeFetchClock() - start;
  if (restored) return restored.Wrap("reconstruct the pack");
  if (synced) return synced;
  return closed;
}

}  // namespace

FetchTreeOutcome FetchTree(const Context& ctx, const pbs::Client& client, FetchOptions opt,
                           const std::string& outDir) {
  if (opt.Type.empty()) opt.Type = "host";
  if (opt.Archive.empty()) opt.Archive = kPushArchive;
  const Logger log = opt.Log ? *opt.Log : Logger::Default();
  opt.Log = &log;
  FetchTreeOutcome out;
  FetchedTree& t = out.tree;
  auto fail = [&](Error e) {
    out.err = std::move(e);
    return out;
  };

  Result<std::unique_ptr<openedSnapshot>> snap = openSnapshot(
      ctx, client, opt, kTreeScratchPrefix, "rebuilding a tree from a snapshot", &t.Snapshot);
  if (!snap) return fail(snap.error());
  openedSnapshot& fc = **snap;

  const std::string image = *fc.scratch / "pack.img";
  UniqueFd fd(::open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fail(ErrnoError(errno, "create", image));
  Result<pbs::FixedIndex> index = fetchIndex(ctx, *fc.reader, opt.Archive, "pack index");
  if (!index) return fail(index.error());
  const auto size = static_cast<int64_t>(index->Size);
  if (Error err = checkRoomFor(fc.scratch->path(), "the pack image", size)) return fail(err);
  if (::ftruncate(fd.get(), size) != 0) return fail(ErrnoError(errno, "truncate", image));
  Error rebuilt = rebuildImage(ctx, *fc.reader, *index, fd, image, log, t.Download);
  t.ArchiveBytes = size;
  if (rebuilt) return fail(rebuilt);
  log.Info("pack reconstructed",
           {{"bytes", size},
            {"mib", static_cast<double>(size) / 1048576.0},
            {"seconds", std::chrono::duration<double>(t.Download).count()}});

  TreeOptions topt;
  topt.Log = &log;
  topt.Root = opt.Root;
  topt.AllowMissingACL = opt.AllowMissingACL;
  TreeOutcome restored = RestoreTree(image, fc.cat, outDir, topt);
  t.Files = restored.stats.Files;
  t.Bytes = restored.stats.Bytes;
  t.Rebuild = restored.stats.Elapsed;
  t.Roots = std::move(restored.stats.Roots);
  t.ACLMissing = restored.stats.ACLMissing;
  if (restored.err) {
    struct stat st {};
    if (::stat(image.c_str(), &st) != 0) return fail(restored.err);
    return fail(Error::WithCause(fmt::format("{} (the pack on disk is {} bytes, index says {})",
                                             restored.err.Message(), st.st_size, size),
                                 restored.err));
  }
  return out;
}

}  // namespace vellbrim::dirbackup
