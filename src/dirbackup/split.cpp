#include "dirbackup/split.h"

#include <algorithm>

#include "core/block_image.h"
#include "core/encoding.h"
#include "core/hash.h"
#include "dirbackup/appender.h"
#include "dirbackup/buildlock.h"
#include "dirbackup/space.h"
#include "platform/winpath.h"

namespace vellbrim::dirbackup {
namespace {

constexpr int64_t kCopyBytes = int64_t{1} << 20;
constexpr int kNewFileFlags = kOpenReadWrite | kOpenCreate | kOpenTruncate;

// The number of seal-sized segments total makes, the last one short.
int64_t SegmentsOf(int64_t total, int64_t seal) {
  return total / seal + (total % seal != 0 ? 1 : 0);
}

class splitRun {
 public:
  splitRun(const std::string& packPath, const SplitOptions& opt)
      : packPath_(packPath),
        dir_(platform::AbsoluteFolder(packPath)),
        opt_(opt),
        d_(opt.Dest),
        log_(opt.Log != nullptr ? *opt.Log : Logger::Default()) {}

  ~splitRun() {
    if (tail_) (void)tail_->Close();
  }

  Error Run(Catalog& cat);

  SplitStats stats;

 private:
  Clock::time_point now() const { return opt_.Now ? opt_.Now() : Now(); }
  Error Record(Catalog& cat);
  Error Cut(Catalog& cat, int idx, int64_t srcOff, int64_t length);
  Error Head(Catalog& cat, int64_t length);
  Error Finish(Catalog& cat);
  // The stats a failure after the rows were read carries.
  Error Failed(Error err) {
    stats = SplitStats{.Total = stats.Total, .ServerCopied = stats.ServerCopied};
    return err;
  }

  const std::string packPath_;
  const std::string dir_;
  const SplitOptions& opt_;
  const Dest* d_;
  Logger log_;
  Clock::time_point start_ = Clock::now();
  int64_t total_ = 0;
  int64_t seal_ = 0;
  int n_ = 0;
  int known_ = 0;  // segment rows recorded so far
  int64_t moved_ = 0;
  std::unique_ptr<PackFile> tail_;
};

Error splitRun::Run(Catalog& cat) {
  Result<std::optional<std::string>> marker = cat.BuildIncomplete();
  if (!marker) return marker.error().Wrap("read the build-incomplete marker");
  if (*marker) {
    return Errorf(
        "the pack was left by a build that did not finish ({}), so there is no whole pack to "
        "split: run the job again first",
        **marker);
  }
  Result<UnlockFunc> unlock = takeLock(cat.path + ".lock");
  if (!unlock) return unlock.error();
  struct Unlock {
    UnlockFunc fn;
    ~Unlock() { fn(); }
  } unlock_at_exit{std::move(*unlock)};
  // Under the default NORMAL a committed row can roll back at a power cut
  // while the truncate that relied on it survives: every write of the
  // split waits for the disk.
  if (Result<int64_t> r = cat.db->Exec("PRAGMA synchronous=FULL"); !r) {
    return r.error().Wrap("make the catalogue's writes durable");
  }
  Result<std::vector<Segment>> segs = listSegments(d_, dir_);
  if (!segs) return segs.error();
  Result<splitRecord> rec = readSplitState(cat);
  if (!rec) return rec.error();
  if (rec->resuming) {
    total_ = rec->total;
    seal_ = rec->seal;
  } else if (!segs->empty()) {
    log_.Info("the pack is already divided into sealed segments, so there is nothing to split",
              {{"segments", segs->size()}, {"pack", packPath_}});
    stats.Segments = static_cast<int>(segs->size());
    stats.AlreadySplit = true;
    return {};
  } else if (Error err = Record(cat)) {
    return err;
  }
  Result<SegmentRows> rows = cat.Segments();
  if (!rows) return rows.error();
  stats.Total = total_;
  // A seal below any this split writes was not recorded by a split: obeying
  // it would cut the pack into a flood of tiny segments.
  const int64_t smallest_seal = std::min(MinSealBytes, SealBytesFor(0));
  if (total_ <= 0 || seal_ < smallest_seal || SegmentsOf(total_, seal_) > kLastSegmentNumber) {
    return Failed(Errorf(
        "the recorded split says the pack is {} bytes and its seal {}, which cannot be divided",
        total_, seal_));
  }
  n_ = static_cast<int>(SegmentsOf(total_, seal_));
  Result<splitStart> start = reconcileSplitStart(d_, packPath_, dir_, cat, rows->rows, *segs,
                                                 total_, seal_, n_, log_);
  if (!start) return Failed(start.error());
  if (start->done) {
    stats.Segments = n_;
    stats.Duration = Clock::now() - start_;
    return {};
  }
  tail_ = std::move(start->tail);
  known_ = static_cast<int>(rows->rows.size());
  log_.Info("splitting the pack into segments", {{"pack", packPath_},
                                                 {"bytes", total_},
                                                 {"seal_bytes", seal_},
                                                 {"segments", n_}});
  while (true) {
    if (opt_.Ctx.Done()) {
      return Failed(Error::WithCause(fmt::format("{}: {} (run it again to continue)",
                                                 ErrSplitCancelled.Message(),
                                                 opt_.Ctx.Err().Message()),
                                     ErrSplitCancelled));
    }
    // Cuts are seal-sized and k < n here, so seal * k stays below total.
    const int64_t remaining = known_ >= n_ ? 0 : total_ - seal_ * known_;
    if (remaining <= 0) break;
    const int idx = n_ - known_;
    if (idx == 1) {
      if (Error err = Head(cat, remaining)) return Failed(err);
      break;
    }
    if (Error err = Cut(cat, idx, remaining - seal_, seal_)) return Failed(err);
  }
  if (Error err = Finish(cat)) return Failed(err);
  return {};
}

// A split that starts: the pack measured, the seal chosen, room for one
// segment checked, and the record written before any file changes.
Error splitRun::Record(Catalog& cat) {
  Result<FileInfo> st = stat(d_, packPath_);
  if (!st) return st.error().Wrapf("the pack {} is not there", packPath_);
  total_ = st->Size;
  seal_ = SealBytesFor(opt_.SealBytes);
  if (seal_ >= total_) {
    return Errorf(
        "the pack is {} bytes and the seal size is {}, so there is nothing to split: splitting "
        "it would make one segment, which is the file it already is",
        total_, seal_);
  }
  Result<FreeBytes> free = splitFreeBytes(d_, packPath_);
  if (!free) return free.error();
  if (Error err = CheckAppend(seal_, free->free, free->where)) {
    return Error::WithCause(fmt::format("a split needs one segment ({}) of free space and the "
                                        "pack stays where it is; {}",
                                        HumanBytes(seal_), err.Message()),
                            err);
  }
  if (Error err = writeSplitRecord(cat, std::to_string(total_), std::to_string(seal_))) {
    return err;
  }
  crashPoint("split-record-written");
  return {};
}

// Moves [srcOff, srcOff + length) of the tail into segment idx.
// Invariant: every byte is in the tail or in a recorded, verified segment;
// the tail is cut only after the segment holding its end is both.
Error splitRun::Cut(Catalog& cat, int idx, int64_t srcOff, int64_t length) {
  const std::string name = SegmentName(idx);
  const std::string path = platform::JoinPath(dir_, name);
  // A leftover of this name is an unrecorded copy of these same bytes.
  (void)remove(d_, path);
  Result<std::unique_ptr<PackFile>> made = openFile(d_, path, kNewFileFlags, kPackFilePerm);
  if (!made) return made.error().Wrapf("create {}", name);
  std::unique_ptr<PackFile> f = std::move(*made);
  crashPoint("split-segment-created");
  auto drop = [&](Error err) {
    (void)f->Close();
    (void)remove(d_, path);
    return err;
  };
  bool used = false;
  if (opt_.ServerCopy) {
    Result<bool> r = opt_.ServerCopy(*f, 0, *tail_, srcOff, length);
    if (!r) return drop(r.error().Wrapf("server-copy {}", name));
    used = *r;
    if (used) {
      ++stats.ServerCopied;
      if (Result<int64_t> pos = f->Seek(length, SEEK_SET); !pos) {
        (void)f->Close();
        return pos.error();
      }
    }
  }
  if (!used) {
    IOResult c = copyRange(opt_.Ctx, *f, *tail_, srcOff, length);
    if (c.err) return drop(c.err.Wrapf("copy {}", name));
  }
  crashPoint("split-segment-copied");
  // The copy is on disk before anything relies on it; a file left here
  // has no row, and the next run removes and redoes it.
  if (Error err = f->Sync()) {
    (void)f->Close();
    return err.Wrapf("sync {}", name);
  }
  crashPoint("split-segment-flushed");
  if (Error err = f->Close()) return err.Wrapf("close {}", name);
  if (Error err = verifyCopy(d_, path, *tail_, srcOff, length)) {
    (void)remove(d_, path);
    return err.Wrapf("verify {}", name);
  }
  crashPoint("split-segment-verified");
  // The segment's name is durable before the row that names it.
  if (Error err = flushFolder(d_, dir_)) return err.Wrapf("sync the folder of {}", name);
  if (Error err = cat.recordSegment(idx, length, now())) {
    (void)remove(d_, path);
    return err;
  }
  crashPoint("split-segment-recorded");
  // The bytes past srcOff are now in a recorded, verified segment; a lost
  // truncate leaves the tail one seal long, which the next run finishes.
  if (Error err = tail_->Truncate(srcOff)) {
    return err.Wrapf("truncate the pack after recording {}", name);
  }
  crashPoint("split-tail-truncated");
  if (Result<int64_t> pos = tail_->Seek(srcOff, SEEK_SET); !pos) return pos.error();
  ++known_;
  moved_ += length;
  if (opt_.Progress) opt_.Progress(moved_, srcOff, known_);
  log_.Info("split one segment off the pack",
            {{"segment", name}, {"bytes", length}, {"left", srcOff}, {"moved", moved_}});
  return {};
}

// The head, renamed rather than copied. Its row comes first, so a rename
// that did not happen is finished by the next run from the row.
Error splitRun::Head(Catalog& cat, int64_t length) {
  const std::string name = SegmentName(1);
  if (Error err = tail_->Sync()) return err.Wrap("sync the pack before renaming its head");
  Error closed = tail_->Close();
  tail_.reset();
  if (closed) return closed.Wrap("close the pack before renaming its head");
  crashPoint("split-head-closed");
  if (Error err = cat.recordSegment(1, length, now())) return err;
  crashPoint("split-head-recorded");
  if (Error err = renameWithRetry(d_, packPath_, platform::JoinPath(dir_, name))) {
    return err.Wrapf("rename the pack's head to {}", name);
  }
  crashPoint("split-head-renamed");
  Result<std::unique_ptr<PackFile>> f = openFile(d_, packPath_, kNewFileFlags, kPackFilePerm);
  Error created = f ? (*f)->Close() : f.error();
  if (created) return created.Wrap("create the empty tail after splitting the head");
  // The rename and the new tail are durable before the record goes.
  if (Error err = flushFolder(d_, dir_)) return err.Wrapf("sync the folder {}", dir_);
  crashPoint("split-new-tail");
  log_.Info("split the pack's head", {{"segment", name}, {"bytes", length}});
  ++known_;
  return {};
}

Error splitRun::Finish(Catalog& cat) {
  if (Error err = clearSplitRecord(cat)) return err;
  const Duration took = Clock::now() - start_;
  log_.Info("split the pack into segments",
            {{"segments", n_},
             {"bytes", total_},
             {"moved", moved_},
             {"server_copied", stats.ServerCopied},
             {"seconds", std::chrono::duration_cast<std::chrono::seconds>(took).count()}});
  stats.Segments = n_;
  stats.Moved = moved_;
  stats.Duration = took;
  return {};
}

}  // namespace

SplitOutcome SplitPack(const std::string& packPath, const std::string& catalogPath,
                       const SplitOptions& opt) {
  SplitOutcome out;
  Result<Catalog> cat = OpenCatalog(catalogPath);
  if (!cat) {
    out.err = cat.error().Wrap("open the catalogue");
    return out;
  }
  {
    splitRun run(packPath, opt);
    out.err = run.Run(*cat);
    out.stats = run.stats;
  }
  Error closed = cat->Close();
  if (!out.err && closed) out.err = closed;
  return out;
}

Result<FreeBytes> splitFreeBytes(const Dest* d, const std::string& path) {
  return freeBytesWith(d, path, splitFreeSpace);
}

IOResult copyRange(const Context& ctx, PackFile& dst, PackFile& src, int64_t srcOff, int64_t n) {
  std::vector<uint8_t> buf(static_cast<size_t>(kCopyBytes));
  int64_t copied = 0;
  while (copied < n) {
    if (Error err = ctx.Err()) return {static_cast<size_t>(copied), err};
    const size_t chunk = static_cast<size_t>(std::min(n - copied, kCopyBytes));
    IOResult r = src.ReadAt(std::span<uint8_t>(buf.data(), chunk), srcOff + copied);
    if (r.n > 0) {
      IOResult w = dst.Write(std::span<const uint8_t>(buf.data(), r.n));
      copied += static_cast<int64_t>(w.n);
      if (w.err) return {static_cast<size_t>(copied), w.err};
      if (w.n < r.n) return {static_cast<size_t>(copied), Error::New("short write")};
    }
    if (r.err && !Is(r.err, ErrEndOfData)) return {static_cast<size_t>(copied), r.err};
    if (r.n < chunk) {
      return {static_cast<size_t>(copied),
              Errorf("the pack ended after {} of {} bytes", copied, n)};
    }
  }
  return {static_cast<size_t>(copied), {}};
}

Result<std::string> hashFileRange2(PackFile& f, int64_t off, int64_t length) {
  std::vector<uint8_t> buf(static_cast<size_t>(std::min(length, kCopyBytes)));
  Sha256Hasher h;
  for (int64_t done = 0; done < length;) {
    const size_t n = static_cast<size_t>(std::min(length - done, kCopyBytes));
    IOResult r = f.ReadAt(std::span<uint8_t>(buf.data(), n), off + done);
    if (r.n < n) return Fail(r.err ? r.err : ErrUnexpectedEndOfData);
    h.Update(std::span<const uint8_t>(buf.data(), n));
    done += static_cast<int64_t>(n);
  }
  return HexEncode(h.Finish());
}

Result<std::string> hashFileRange(const Dest* d, const std::string& path, int64_t off,
                                  int64_t length) {
  Result<std::unique_ptr<PackFile>> f = openFile(d, path, kOpenReadOnly, 0);
  if (!f) return Fail(f.error());
  Result<std::string> sum = hashFileRange2(**f, off, length);
  Error closed = (*f)->Close();
  if (!sum) return sum;
  if (closed) return Fail(closed);
  return sum;
}

Error verifyCopy(const Dest* d, const std::string& segPath, PackFile& mono, int64_t off,
                 int64_t length) {
  Result<FileInfo> st = stat(d, segPath);
  if (!st) return st.error();
  if (st->Size != length) {
    return Errorf("the copy is {} bytes and the range was {}", st->Size, length);
  }
  Result<std::string> copy = hashFileRange(d, segPath, 0, length);
  if (!copy) return copy.error();
  Result<std::string> range = hashFileRange2(mono, off, length);
  if (!range) return range.error();
  if (*copy != *range) {
    return Errorf("the copy hashes to {} and the pack's range to {}", *copy, *range);
  }
  return {};
}

}  // namespace vellbrim::dirbackup
