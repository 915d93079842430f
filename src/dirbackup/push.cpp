// The push's commit loop: one snapshot per commit step, each complete by
// itself, the catalogue only in the last.
#include "dirbackup/push.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/gotext.h"
#include "dirbackup/appender.h"
#include "dirbackup/catalog.h"
#include "dirbackup/extent_source.h"
#include "dirbackup/packset.h"
#include "pbs/blob.h"
#include "pbs/retry.h"

namespace vellbrim::dirbackup {
namespace {

// The catalogue's bytes held in memory, read as an image.
class bytesSource final : public ImageSource {
 public:
  explicit bytesSource(std::string_view b) : b_(b) {}
  ReadAtResult ReadAt(std::span<uint8_t> buf, uint64_t offset) override {
    if (offset >= b_.size()) return {0, ErrEndOfData};
    const size_t n = std::min<uint64_t>(buf.size(), b_.size() - offset);
    std::copy_n(b_.data() + offset, n, buf.data());
    return {n, n < buf.size() ? ErrEndOfData : Error()};
  }

 private:
  std::string_view b_;
};

// The catalogue taken before any session, and how it travels: as a blob
// while its encoding fits the server's limit, else as an image.
struct catalogueCarrier {
  catalogueState state;
  bool asImage = false;
};

Result<catalogueCarrier> takeCatalogue(const std::string& path, int64_t total, const Logger& log) {
  Result<catalogueState> st = catalogSnapshot(path, total);
  if (!st) return Fail(st.error().Wrap("read the catalogue"));
  catalogueCarrier c{std::move(*st), false};
  Error why = Error::New("its encoding would pass the server's limit");
  if (!c.state.bytes.empty() || !c.state.copy) {
    Result<std::string> blob = pbs::EncodeBlob(c.state.bytes, true);
    if (blob) return c;
    why = blob.error();
  }
  c.asImage = true;
  // The image is read from the copy whenever there is one.
  if (c.state.copy) c.state.bytes = std::string();
  log.Info("the catalogue is too large for a blob, so it goes as an image",
           {{"archive", kCatalogueImage},
            {"bytes", c.state.size},
            {"limit", pbs::kMaxEncodedBlobSize},
            {"reason", why}});
  return c;
}

// The newest backup time the group lists, finished or not: the server
// refuses a new snapshot at or before it.
int64_t newestListed(const std::vector<pbs::SnapshotInfo>& snaps) {
  int64_t t = 0;
  for (const pbs::SnapshotInfo& s : snaps) t = std::max(t, s.BackupTime);
  return t;
}

// One commit: the image up to end, the generation record and, at the end
// of the pack, the catalogue; then the snapshot is committed.
Error commitOnce(const Context& ctx, pbs::BackupWriter& w, PackSet& set, const PushOptions& opt,
                 int64_t at, int64_t end, int64_t total, const std::string& generation,
                 const catalogueCarrier& cat, PushStats& st, pbs::ImageStats& img) {
  ExtentImageSource src(set);
  pbs::ImageOptions io;
  io.Workers = opt.Workers;
  io.Extend = at > 0;
  // A previous image of another size is not the snapshot this commit checked.
  io.ExtendFrom = static_cast<uint64_t>(at);
  auto stats = w.UploadImage(ctx, opt.Name, src, static_cast<uint64_t>(end), io);
  if (!stats) return stats.error().Wrapf("upload to {} bytes", end);
  img = *stats;
  st.UploadedChunk += stats->UploadedChunks;
  st.ReusedChunks += stats->ReusedChunks;
  if (Error err = w.UploadBlob(ctx, kPackGenerationBlob,
                               packGenerationRecord(generation, opt.Name, end))) {
    return err.Wrap("upload the pack generation");
  }
  if (end == total) {
    if (cat.asImage) {
      bytesSource held(cat.state.bytes);
      ImageSource& cs = cat.state.copy ? *cat.state.copy : held;
      // One worker: the catalogue can be far larger than the pack's growth,
      // and its upload must not hold more buffers than the pack's did.
      pbs::ImageOptions co;
      co.Workers = 1;
      auto cst = w.UploadImage(ctx, kCatalogueImage, cs, cat.state.size, co);
      if (!cst) return cst.error().Wrap("upload the catalogue");
    } else if (Error err = w.UploadBlob(ctx, kCatalogueBlob, cat.state.bytes)) {
      return err.Wrap("upload the catalogue");
    }
  }
  return {};
}

// Where a commit that was to extend from starts, once its session is open.
// Another writer may have committed while this push waited or between its
// commits; extending its snapshot would put its bytes in this image. A
// snapshot of the planned time is the one planned: no other can be made at
// that time while it is listed.
Result<int64_t> confirmStart(const Context& ctx, const pbs::Client& client, pbs::BackupWriter& w,
                             const PushOptions& opt, const PushStats& st, const resumePoint& from,
                             int64_t at, const generationOf& readGen, const Logger& log) {
  Result<std::optional<int64_t>> prev = w.PreviousBackupTime(ctx);
  if (prev && *prev == std::optional<int64_t>(from.BackupTime)) return at;
  const std::string why =
      !prev ? "the session could not name the snapshot it extends: " + prev.error().Message()
            : fmt::format("the session extends the snapshot of {}, not the one of {} at {} bytes",
                          prev->value_or(0), from.BackupTime, from.Bytes);
  Result<resumePoint> now = replanResume(ctx, client, opt.Type, opt.ID, opt.Name, st.Generation,
                                         st.TotalBytes, prev ? *prev : std::nullopt, why, readGen);
  if (!now) return Fail(now.error());
  log.Info(now->Bytes == 0
               ? "not extending the planned snapshot, reading the whole pack"
               : "not extending the planned snapshot, resuming from the group's newest",
           {{"bytes", now->Bytes}, {"planned", at}, {"of", st.TotalBytes}, {"reason", now->Reason}});
  return now->Bytes;
}

// The group as another writer left it after committing a snapshot at or
// after this push's next backup time: the plan made again, and the newest
// backup time listed.
struct planAgain {
  resumePoint from;
  int64_t newest = 0;
};

Result<planAgain> planAfterOtherWriter(const Context& ctx, const pbs::Client& client,
                                       const PushOptions& opt, const PushStats& st,
                                       const generationOf& readGen) {
  auto snaps = client.ListSnapshots(ctx, opt.Type, opt.ID);
  if (!snaps) return Fail(snaps.error().Wrap("list the group's snapshots again"));
  Result<resumePoint> rp =
      planResume(ctx, *snaps, opt.Name, st.Generation, st.TotalBytes, readGen);
  if (!rp) return Fail(rp.error());
  return planAgain{*rp, newestListed(*snaps)};
}

// The refusal of a backup time that another writer passed once more, after
// the push planned again: it names that writer's snapshot when the group
// still lists one.
Error passedAgain(const Context& ctx, const pbs::Client& client, const PushOptions& opt,
                  const Error& refusal) {
  auto snaps = client.ListSnapshots(ctx, opt.Type, opt.ID);
  if (!snaps || snaps->empty()) {
    return refusal.Wrap("another writer committed a later snapshot after this push planned again");
  }
  const auto newest = Clock::time_point(std::chrono::seconds(newestListed(*snaps)));
  return refusal.Wrapf("another writer committed the snapshot {}/{}/{} after this push planned again",
                       opt.Type, opt.ID, FormatRFC3339(newest, true));
}

int64_t secondsAgo(int s) {
  return std::chrono::floor<std::chrono::seconds>(Now() - std::chrono::seconds(s))
      .time_since_epoch()
      .count();
}

}  // namespace

PushOutcome Push(const Context& ctx, const pbs::Client& client, const std::string& packPath,
                 const std::string& catalogPath, PushOptions opt) {
  if (opt.Type.empty()) opt.Type = "host";
  if (opt.Name.empty()) opt.Name = kPushArchive;
  if (opt.CommitEvery <= 0) opt.CommitEvery = kDefaultCommitEvery;
  if (opt.Workers <= 0) opt.Workers = 4;
  const Logger log = opt.Log ? *opt.Log : Logger::Default();
  const auto started = std::chrono::steady_clock::now();
  PushOutcome out;
  PushStats& st = out.stats;
  auto fail = [&](Error e) {
    out.err = std::move(e);
    return out;
  };

  auto set = openPackSet(opt.Dest, packPath, false);
  if (!set) return fail(set.error().Wrap("open pack"));
  struct CloseOnExit {
    PackSet& s;
    ~CloseOnExit() { (void)s.Close(); }
  } close_set{**set};

  if (Result<Catalog> ro = OpenCatalogRead(catalogPath)) {
    Error err = (*set)->CheckAgainst(*ro);
    (void)ro->Close();
    if (err) return fail(err);
  }
  st.TotalBytes = (*set)->Size();
  if (st.TotalBytes == 0) return fail(Error::New("the pack is empty"));
  Result<std::string> gen = catalogueGeneration(catalogPath);
  if (!gen) return fail(gen.error());
  st.Generation = *gen;
  Result<catalogueCarrier> cat = takeCatalogue(catalogPath, st.TotalBytes, log);
  if (!cat) return fail(cat.error());

  auto snaps = client.ListSnapshots(ctx, opt.Type, opt.ID);
  if (!snaps) {
    log.Warn("cannot list the group's snapshots, so the pack is read whole", {{"err", snaps.error()}});
    snaps = std::vector<pbs::SnapshotInfo>{};
  }
  const generationOf readGen = snapshotGeneration(client, opt.Type, opt.ID, log);
  Result<resumePoint> rp = planResume(ctx, *snaps, opt.Name, st.Generation, st.TotalBytes, readGen);
  if (!rp) return fail(rp.error());
  int64_t at = rp->Bytes;
  if (at == 0) {
    log.Info("reading the whole pack", {{"bytes", st.TotalBytes}, {"reason", rp->Reason}});
  } else {
    log.Info("resuming from the newest committed snapshot",
             {{"bytes", at}, {"of", st.TotalBytes}, {"generation", st.Generation}});
  }
  st.ResumedFrom = at;

  // Commits follow each other a second apart from a minute ago, after the
  // newest snapshot listed.
  int64_t next_s = std::max(secondsAgo(60), newestListed(*snaps)) + 1;
  // The snapshot the next commit extends.
  resumePoint from = *rp;
  bool planned_again = false;
  while (true) {
    const int64_t when_s = next_s;
    const auto when = Clock::time_point(std::chrono::seconds(when_s));
    auto w = startWithLockRetry(ctx, client, opt.Type, opt.ID, when, log);
    if (!w && pbs::OlderThanLastBackup(w.error())) {
      // Another writer of the group committed since the listing; once, the
      // push takes the group as it is now.
      if (planned_again) return fail(passedAgain(ctx, client, opt, w.error()));
      planned_again = true;
      Result<planAgain> again = planAfterOtherWriter(ctx, client, opt, st, readGen);
      if (!again) return fail(again.error());
      from = again->from;
      at = from.Bytes;
      if (st.Prefixes == 0) st.ResumedFrom = at;
      next_s = std::max(secondsAgo(60), again->newest) + 1;
      log.Info("another writer committed to the group since this push planned, so it plans again",
               {{"refused", when_s},
                {"newest", again->newest},
                {"backup_time", next_s},
                {"bytes", at},
                {"of", st.TotalBytes},
                {"reason", from.Reason}});
      continue;
    }
    if (!w) return fail(w.error());
    if (at > 0) {
      Result<int64_t> start =
          confirmStart(ctx, client, **w, opt, st, from, at, readGen, log);
      if (!start) {
        (*w)->Abort();
        return fail(start.error());
      }
      if (*start != at && st.Prefixes == 0) st.ResumedFrom = *start;
      at = *start;
    }
    const int64_t end = std::min(st.TotalBytes, at + std::min(opt.CommitEvery,
                                                              st.TotalBytes - at));
    pbs::ImageStats img;
    if (Error err = commitOnce(ctx, **w, **set, opt, at, end, st.TotalBytes, st.Generation, *cat,
                               st, img)) {
      (*w)->Abort();
      return fail(err);
    }
    if (Error err = (*w)->Finish(ctx)) return fail(err.Wrapf("commit the snapshot at {} bytes", end));
    ++st.Prefixes;
    const bool final = end == st.TotalBytes;
    log.Info("committed a snapshot", {{"bytes", end},
                                      {"of", st.TotalBytes},
                                      {"final", final},
                                      {"uploaded_chunks", img.UploadedChunks},
                                      {"reused_chunks", img.ReusedChunks},
                                      {"reused_from_commit", img.SkippedChunks}});
    crashPoint("push-committed");
    if (final) break;
    at = end;
    from = resumePoint{end, "", when_s};
    next_s = when_s + 1;
  }
  st.Duration = std::chrono::steady_clock::now() - started;
  st.SealedBytesRead = (*set)->SealedBytesRead();
  st.TailBytesRead = (*set)->TailBytesRead();
  log.Info("uploaded the pack set", {{"bytes", st.TotalBytes},
                                     {"sealed_bytes", (*set)->SealedBytes()},
                                     {"sealed_segments", (*set)->SegmentCount()},
                                     {"sealed_bytes_read", st.SealedBytesRead},
                                     {"tail_bytes_read", st.TailBytesRead},
                                     {"resumed_from", st.ResumedFrom}});
  return out;
}

}  // namespace vellbrim::dirbackup
