/*
 * Appends to a pack that is stored as numbered sealed segments followed by one growing tail file.
 * Callers see global offsets, which are the sealed bytes plus the position in the tail.
 * setOpenAppender first finishes a seal that a crash interrupted, then opens the set, checks it
 * against the catalogue and builds the appender. SealIfDue turns the tail into the next segment in
 * a fixed order: sync, catalogue row, close, rename, fresh tail. finishSealRecovery depends on
 * that order, so the two must change together.
 */
#include "dirbackup/appender.h"

#include <thread>

#include "core/log.h"
#include "core/syserror.h"
#include "platform/winpath.h"

namespace vellbrim::dirbackup {

// 10 GiB, used when no size is requested. The int64_t matters: 10 << 30 does not fit a 32-bit int.
int64_t PackSealBytes = int64_t{10} << 30;
int64_t MinSealBytes = int64_t{1} << 30;
int lastSealableSegment = kLastSegmentNumber;
std::function<void(std::chrono::milliseconds)> renameRetrySleep = [](std::chrono::milliseconds d) {
  std::this_thread::sleep_for(d);
};
// Called with a step's name right after that step of a seal or its recovery is done; does nothing
// unless replaced.
std::function<void(std::string_view)> crashPoint = [](std::string_view) {};

namespace {

// These flags empty an existing file, so they may be used just after the old tail was renamed
// away. OpenAppender opens a tail that may hold data and leaves truncation out.
constexpr int kTailOpenFlags = kOpenReadWrite | kOpenCreate | kOpenTruncate;

}  // namespace

// Zero or a negative request means the default, and a small one is raised: a request of 5 MiB
// gives 1 GiB.
int64_t SealBytesFor(int64_t requested) {
  if (requested <= 0) return PackSealBytes;
  return std::max(requested, MinSealBytes);
}

// Makes up to three attempts, waiting 100 ms and then 300 ms between them, and returns the last
// error. A missing file is reported at once instead of being retried.
Error renameWithRetry(const Dest* d, const std::string& oldpath, const std::string& newpath) {
  std::chrono::milliseconds wait(100);
  Error err;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) {
      renameRetrySleep(wait);
      wait *= 3;
    }
    err = rename(d, oldpath, newpath);
    if (!err || Is(err, ErrNotExist)) return err;
  }
  return err;
}

// Completes a seal that stopped after its catalogue row was written but before the rename. Without
// a catalogue, without rows or with the last segment's file in place there is nothing to do.
Error finishSealRecovery(const Dest* d, const std::string& tail, Catalog* cat) {
  if (cat == nullptr) return {};
  Result<SegmentRows> rows = cat->Segments();
  if (!rows) return rows.error();
  if (rows->rows.empty()) return {};
  const std::string folder = platform::AbsoluteFolder(tail);
  Result<std::vector<Segment>> segs = listSegments(d, folder);
  if (!segs) return segs.error();
  const SegmentRow& last = rows->rows.back();
  for (const Segment& s : *segs) {
    if (s.Index == last.Index) return {};
  }
  Result<FileInfo> st = stat(d, tail);
  if (!st) return Is(st.error(), ErrNotExist) ? Error{} : st.error();
  const std::string name = SegmentName(last.Index);
  // The row was written with the tail's full length and the seal adds nothing afterwards, so only
  // a tail of exactly that size can be the recorded segment.
  if (st->Size != last.Length) {
    return Errorf(
        "the catalogue records sealed segment {} of {} bytes, its file is not there, and the "
        "pack's tail holds {} bytes: those bytes are missing, so the pack is refused",
        name, last.Length, st->Size);
  }
  if (Error err = renameWithRetry(d, tail, platform::JoinPath(folder, name))) {
    return err.Wrapf("finish sealing {}, which was recorded but not renamed", name);
  }
  crashPoint("seal-recovery-renamed");
  Result<std::unique_ptr<PackFile>> f = openFile(d, tail, kTailOpenFlags, kPackFilePerm);
  // Opened just to create the file, so it is closed at once, and a failed close counts as a
  // failure too.
  Error err = f ? (*f)->Close() : f.error();
  if (err) return err.Wrapf("create an empty tail after finishing the seal of {}", name);
  Logger::Default().Info("finished sealing a segment a crash left half done",
                         {{"segment", name}, {"bytes", last.Length}});
  return {};
}

Result<std::unique_ptr<packAppender>> OpenAppender(std::unique_ptr<PackSet> set, Catalog* cat,
                                                   int64_t seal_bytes) {
  const std::string& path = set->tailPath_;
  Result<std::unique_ptr<PackFile>> f =
      openFile(set->fs_, path, kOpenReadWrite | kOpenCreate, kPackFilePerm);
  if (!f) return Fail(f.error().Wrapf("open the pack's tail {}", path));
  if (set->tailMissing_) {
    set->tailMissing_ = false;
    if (!set->segments_.empty()) {
      Logger::Default().Info("created the empty tail a seal that finished left unopened",
                             {{"tail", path}, {"sealed_segments", set->SegmentCount()}});
    }
  }
  Result<FileInfo> st = (*f)->Stat();
  if (!st) {
    (void)(*f)->Close();
    return Fail(st.error());
  }
  // The lengths in the set were taken earlier; if the file has changed since, each offset computed
  // from them would be wrong.
  if (st->Size != set->tailLen_) {
    (void)(*f)->Close();
    return Fail(Errorf("the pack's tail {} is {} bytes and was {} when the pack was opened", path,
                       st->Size, set->tailLen_));
  }
  // Write continues at the file position, so without this the first write would overwrite the
  // start of the tail.
  if (Result<int64_t> pos = (*f)->Seek(0, SEEK_END); !pos) {
    (void)(*f)->Close();
    return Fail(pos.error());
  }
  std::unique_ptr<packAppender> a(new packAppender());
  // Computed before the move below, which leaves set null.
  a->offset_ = set->sealedBytes_ + set->tailLen_;
  a->set_ = std::move(set);
  a->cat_ = cat;
  a->tail_ = std::move(*f);
  a->sealSize_ = SealBytesFor(seal_bytes);
  return a;
}

Result<std::unique_ptr<packAppender>> setOpenAppender(const Dest* d, const std::string& tail,
                                                      Catalog* cat, int64_t seal_bytes,
                                                      bool seal_at_open) {
  // Must run before openPackSet, so that the set is built from the files as they are after the
  // rename.
  if (Error err = finishSealRecovery(d, tail, cat)) return Fail(err);
  Result<std::unique_ptr<PackSet>> set = openPackSet(d, tail, true);
  if (!set) return Fail(set.error().Wrap("open the pack for appending"));
  if (cat != nullptr) {
    if (Error err = (*set)->CheckAgainst(*cat)) return Fail(err);
  }
  Result<std::unique_ptr<packAppender>> a = OpenAppender(std::move(*set), cat, seal_bytes);
  if (!a) return Fail(a.error());
  if (seal_at_open) {
    Result<bool> sealed = (*a)->SealIfDue();
    if (!sealed) return Fail(sealed.error());
  }
  return a;
}

packAppender::~packAppender() {
  // Every caller closes on its own way out; this covers an error return.
  (void)Close();
}

IOResult packAppender::Write(std::span<const uint8_t> b) {
  if (!tail_) return {0, Error::New("the pack's tail is not open")};
  IOResult r = tail_->Write(b);
  // Counts the bytes written even when r also carries an error, so that the offsets keep matching
  // the file.
  offset_ += static_cast<int64_t>(r.n);
  set_->tailLen_ += static_cast<int64_t>(r.n);
  return r;
}

Error packAppender::Sync() { return tail_ ? tail_->Sync() : Error{}; }

// Takes a global offset and can cut just the tail. With 3000 sealed bytes and a tail of 500, 3200
// cuts the tail to 200, 3000 empties it, and 2900 and 3600 are refused.
Error packAppender::Truncate(int64_t global) {
  if (global < set_->sealedBytes_) {
    return Errorf(
        "truncate the pack to {} refused: its sealed segments hold {} bytes, and cutting to {} "
        "would cut into {}",
        global, set_->sealedBytes_, global,
        previousSegmentName(set_->segments_.size(), set_->segments_));
  }
  const int64_t end = set_->sealedBytes_ + set_->tailLen_;
  if (global > end) return Errorf("truncate the pack to {} refused: it is only {} bytes", global, end);
  if (!tail_) return Error::New("the pack's tail is not open");
  const int64_t local = global - set_->sealedBytes_;
  if (Error err = tail_->Truncate(local)) return err.Wrapf("truncate the pack's tail to {}", local);
  // Puts the position at the new end, so that the next Write continues there and leaves no gap.
  if (Result<int64_t> pos = tail_->Seek(local, SEEK_SET); !pos) return pos.error();
  set_->tailLen_ = local;
  offset_ = global;
  return {};
}

// The segment rows go first and the files from the highest down, so a
// reset that stops half way leaves numbered segments 1..k with no row that
// names a missing one: the next open for appending accepts that pack and
// the next full build resets it again.
Error packAppender::ResetForBuild() {
  if (cat_ != nullptr) {
    if (Error err = cat_->clearSegments()) return err;
  }
  for (auto s = set_->segments_.rbegin(); s != set_->segments_.rend(); ++s) {
    Error err = remove(set_->fs_, s->Path);
    // A segment file that is already gone is accepted, so a reset that stopped half way can be run
    // again.
    if (err && !Is(err, ErrNotExist)) {
      return err.Wrapf("remove the sealed segment {} for a rebuild", SegmentName(s->Index));
    }
  }
  set_->segments_.clear();
  set_->sealedBytes_ = 0;
  set_->unsegmented_ = true;
  if (!tail_) return Error::New("the pack's tail is not open");
  if (Error err = tail_->Truncate(0)) return err.Wrap("truncate the pack for a rebuild");
  if (Result<int64_t> pos = tail_->Seek(0, SEEK_SET); !pos) return pos.error();
  set_->tailLen_ = 0;
  offset_ = 0;
  return {};
}

// Returns true when a segment was sealed and false when none was due. The whole tail becomes the
// segment, so it can be longer than sealSize_.
Result<bool> packAppender::SealIfDue() {
  if (sealSize_ <= 0 || !tail_ || set_->tailLen_ < sealSize_) return false;
  const int k = set_->SegmentCount() + 1;
  // A segment past the last nameable number would never be read back, so
  // the tail keeps growing instead.
  if (k > lastSealableSegment) {
    if (!warnedLastSegment_) {
      warnedLastSegment_ = true;
      Logger::Default().Warn(
          "the pack holds as many sealed segments as can be named, so its tail grows past the "
          "seal size",
          {{"tail", set_->tailPath_}, {"sealed_segments", set_->SegmentCount()}});
    }
    return false;
  }
  const std::string name = SegmentName(k);
  const int64_t length = set_->tailLen_;
  // A row written inside an open transaction could still be rolled back after the rename, leaving
  // a segment file that the catalogue does not know.
  if (cat_ != nullptr && cat_->db && cat_->db->InTransaction()) {
    return Fail(Errorf("seal {}: a catalogue transaction is open", name));
  }
  // The row vouches for length bytes, so they must be on disk before it is written.
  if (Error err = tail_->Sync()) return Fail(err.Wrapf("sync the pack's tail before sealing {}", name));
  if (cat_ != nullptr) {
    if (Error err = cat_->recordSegment(k, length, Now())) return Fail(err);
  }
  crashPoint("seal-recorded");
  // Windows as a rule refuses to rename a file that is still open.
  Error closed = tail_->Close();
  if (closed) return Fail(closed.Wrapf("close the pack's tail before renaming it to {}", name));
  tail_.reset();
  crashPoint("seal-tail-closed");
  const std::string seg_path = platform::JoinPath(set_->dir_, name);
  // On failure tail_ stays empty, so Write reports an error. With a catalogue, the next
  // setOpenAppender finds the row and tries the rename again.
  if (Error err = renameWithRetry(set_->fs_, set_->tailPath_, seg_path)) {
    return Fail(err.Wrapf("seal {}", name));
  }
  crashPoint("seal-renamed");
  Result<std::unique_ptr<PackFile>> f =
      openFile(set_->fs_, set_->tailPath_, kTailOpenFlags, kPackFilePerm);
  if (!f) return Fail(f.error().Wrapf("open a fresh tail after sealing {}", name));
  tail_ = std::move(*f);
  crashPoint("seal-fresh-tail");
  set_->segments_.push_back(Segment{.Index = k, .Path = seg_path, .Length = length});
  // The length moves from the tail to the sealed bytes, so the global end is the same and offset_
  // needs no change.
  set_->sealedBytes_ += length;
  set_->tailLen_ = 0;
  set_->unsegmented_ = false;
  Logger::Default().Info("sealed a pack segment", {{"segment", name},
                                                   {"bytes", length},
                                                   {"sealed_bytes", set_->sealedBytes_}});
  return true;
}

// The destructor calls this again after an explicit Close. The tail is then skipped, but
// set_->Close() runs a second time and has to accept that. If both closes fail, the tail's error
// is returned.
Error packAppender::Close() {
  if (!set_) return {};
  Error tail_err;
  if (tail_) {
    tail_err = tail_->Close();
    tail_.reset();
  }
  Error set_err = set_->Close();
  return tail_err ? tail_err : set_err;
}

}  // namespace vellbrim::dirbackup
