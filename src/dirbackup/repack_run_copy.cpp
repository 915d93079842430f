// The copy of the source pack set into the new layout, hashed on the way,
// and the read-back of the staged files through the destination, hashed
// again: what is verified is what the destination stored.
#include <fmt/format.h>

#include <vector>

#include "core/block_image.h"
#include "core/encoding.h"
#include "core/hash.h"
#include "dirbackup/appender.h"
#include "dirbackup/repack_run.h"
#include "dirbackup/space.h"
#include "platform/winpath.h"

namespace vellbrim::dirbackup {
namespace {

// One buffer of 1 MiB is reused for the whole copy and another for the read-back, so memory use
// does not grow with the pack.
constexpr size_t kBufferBytes = size_t{1} << 20;
constexpr char kTailName[] = "tree.pack";

struct target {
  std::string name;
  int64_t size = 0;
};

// Lists the new files in pack order, full segments numbered from 1 and then the tail. Two segments
// with a 30-byte tail give three targets; an empty tail is still listed, so tree.pack is always
// created.
std::vector<target> LayoutOf(const RepackPlan& plan) {
  std::vector<target> out;
  for (int i = 1; i <= plan.Segments; ++i) out.push_back({SegmentName(i), plan.SealBytes});
  out.push_back({kTailName, plan.TailBytes});
  return out;
}

Error Cancelled(std::string_view what, const std::string& name, const Context& ctx) {
  return Error::WithCause(
      fmt::format("{}: {} {}: {}", ErrRepackCancelled.Message(), what, name, ctx.Err().Message()),
      ErrRepackCancelled);
}

// The source files read one after the other, each only up to the length it
// was listed with.
class packStream {
 public:
  // The file list is held by reference and must outlive the stream.
  packStream(const Dest* d, const std::vector<repackSourceFile>& files, Context ctx)
      : dest_(d), files_(files), ctx_(std::move(ctx)) {}
  // Covers the early returns of copyPack; Close does nothing when no file is open, so a second
  // call is harmless.
  ~packStream() { (void)Close(); }

  // Some bytes, or none with ErrEndOfData at the end of the last file or
  // with the error that stopped the read.
  IOResult Read(std::span<uint8_t> buf) {
    // Asked on each call, so a cancel is noticed within one buffer even in the middle of a long
    // segment.
    if (ctx_.Done()) return {0, ctx_.Err()};
    while (true) {
      if (cur_ && left_ > 0) {
        // Capped at the listed length, so bytes appended to a source file after the listing are
        // not copied. The buffer must not be empty, since zero bytes without an error is taken
        // below as a file that fell short.
        const size_t want = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(buf.size())));
        IOResult r = cur_->ReadAt(buf.first(want), pos_);
        pos_ += static_cast<int64_t>(r.n);
        left_ -= static_cast<int64_t>(r.n);
        // The end of one file is not the end of the stream: the next read
        // tells whether the file fell short of its listed length.
        if (r.n > 0) return Is(r.err, ErrEndOfData) ? IOResult{r.n, {}} : r;
        // With a file listed at 100 bytes that now holds 60, the first read hands over 60 and
        // drops the end mark; the next gets nothing at offset 60 and reports that it ended 40
        // bytes early. The index is one back because idx_ already points at the next file.
        if (!r.err || Is(r.err, ErrEndOfData)) {
          return {0, Errorf("{} ended {} bytes before the length it was listed with",
                            files_[idx_ - 1].Name, left_)};
        }
        return r;
      }
      // Reached when the current file is used up or none is open yet. A source file of length zero
      // is opened, falls through to here on the next turn and is closed again.
      if (Error err = Close()) return {0, err};
      if (idx_ >= files_.size()) return {0, ErrEndOfData};
      const repackSourceFile& f = files_[idx_++];
      Result<std::unique_ptr<PackFile>> opened = openFile(dest_, f.Path, kOpenReadOnly, 0);
      if (!opened) return {0, opened.error().Wrapf("open {}", f.Name)};
      cur_ = std::move(*opened);
      pos_ = 0;
      left_ = f.Size;
    }
  }

  // Bytes still owed by the listing: the rest of the open file plus every file not yet opened.
  // With files of 100 and 50 bytes and 30 read, that is 70 + 50 = 120.
  int64_t Left() const {
    int64_t n = left_;
    for (size_t i = idx_; i < files_.size(); ++i) n = addSaturating(n, files_[i].Size);
    return n;
  }

  Error Close() {
    if (!cur_) return {};
    Error err = cur_->Close();
    cur_.reset();
    // Without this, Left would go on counting the rest of a file that was closed early.
    left_ = 0;
    return err;
  }

 private:
  const Dest* dest_;
  const std::vector<repackSourceFile>& files_;
  Context ctx_;
  size_t idx_ = 0;
  std::unique_ptr<PackFile> cur_;
  int64_t pos_ = 0;
  int64_t left_ = 0;
};

// Copies up to size bytes from the stream into the file and the hash; the
// count copied, with the first read or write error.
IOResult CopyInto(packStream& in, PackFile& out, Sha256Hasher& hash, std::vector<uint8_t>& buf,
                  int64_t size) {
  // One read never crosses from one source file to the next, so a target that spans two of them is
  // filled over several turns.
  IOResult res;
  while (static_cast<int64_t>(res.n) < size) {
    const size_t want =
        static_cast<size_t>(std::min<int64_t>(size - static_cast<int64_t>(res.n), buf.size()));
    IOResult r = in.Read(std::span<uint8_t>(buf.data(), want));
    // Bytes that arrive together with an error are written and hashed before the error is looked
    // at, so the count matches what the file holds.
    if (r.n > 0) {
      std::span<const uint8_t> got(buf.data(), r.n);
      IOResult w = out.Write(got);
      if (w.err || w.n != r.n) {
        res.err = w.err ? w.err : Error::New("short write");
        return res;
      }
      // Hashed only after the write succeeded in full, so the digest covers just the bytes handed
      // to the destination.
      hash.Update(got);
      res.n += r.n;
    }
    if (r.err) {
      // The end of the source is not an error here; the caller sees it as a count below size.
      if (!Is(r.err, ErrEndOfData)) res.err = r.err;
      return res;
    }
  }
  return res;
}

}  // namespace

// One stream and one hasher run through all targets, so the digest is that of the whole pack in
// order and does not depend on where old or new segments are cut.
Result<std::string> repackState::copyPack(const std::string& stage, RepackStats& st) {
  const std::vector<target> layout = LayoutOf(plan);
  packStream in(dest, sources, ctx);
  Sha256Hasher hash;
  std::vector<uint8_t> buf(kBufferBytes);
  for (const target& t : layout) {
    if (ctx.Done()) return Fail(Cancelled("stopped before writing", t.name, ctx));
    const std::string path = platform::JoinPath(stage, t.name);
    Result<std::unique_ptr<PackFile>> f =
        openFile(dest, path, kOpenReadWrite | kOpenCreate | kOpenExclusive, kPackFilePerm);
    if (!f) return Fail(f.error().Wrapf("create {} in the staging directory", t.name));
    IOResult r = CopyInto(in, **f, hash, buf, t.size);
    if (r.err) {
      (void)(*f)->Close();
      return Fail(r.err.Wrapf("write {}", t.name));
    }
    // The stream ran dry before the layout was filled, which happens when the listed source
    // lengths add up to less than the plan expects.
    if (static_cast<int64_t>(r.n) < t.size) {
      (void)(*f)->Close();
      return Fail(Errorf("{} holds {} bytes and the layout says {}: the source changed while it "
                         "was being copied",
                         t.name, r.n, t.size));
    }
    // Synced before closing and before progress is reported, so a counted target has already been
    // pushed to the disk.
    if (Error err = packSync(**f)) {
      (void)(*f)->Close();
      return Fail(err.Wrapf("sync {}", t.name));
    }
    if (Error err = (*f)->Close()) return Fail(err.Wrapf("close {}", t.name));
    crashPoint("repack-target-closed");
    st.Copied += t.size;
    progress("copy", st.Copied, plan.Total, t.name);
  }
  // The opposite mismatch: all targets are full but listed source bytes remain. Sources of 500
  // bytes against a layout of 450 would lose 50.
  if (int64_t left = in.Left(); left > 0) {
    return Fail(Errorf("the source holds {} and the new layout accounts for {}: {} bytes would be "
                       "dropped, so nothing is published",
                       HumanBytes(plan.Total), HumanBytes(st.Copied), left));
  }
  return HexEncode(hash.Finish());
}

// Checks the shape first, from the set's own view of its segments and tail, and then the content.
// The cheap checks fail before gigabytes are read, and they also fix the file order the second
// hash relies on.
Error repackState::verifyPack(const std::string& stage, const std::string& digest,
                              RepackStats& st) {
  Result<std::unique_ptr<PackSet>> opened =
      openPackSet(dest, platform::JoinPath(stage, kTailName), false);
  if (!opened) return opened.error().Wrap("reopen the staged set");
  std::unique_ptr<PackSet> set = std::move(*opened);
  const std::vector<Segment> segs = set->Segments();
  if (static_cast<int>(segs.size()) != plan.Segments) {
    return Errorf("the staged set holds {} sealed segments and the plan says {}", segs.size(),
                  plan.Segments);
  }
  int64_t sealed = 0;
  for (size_t i = 0; i < segs.size(); ++i) {
    const int want = static_cast<int>(i) + 1;
    // Indexes must run 1, 2, 3 without a gap, since the read-back hashes the segments in this
    // order and has to match the order of the copy.
    if (segs[i].Index != want) {
      return Errorf("the staged set holds {} where {} was planned", SegmentName(segs[i].Index),
                    SegmentName(want));
    }
    if (segs[i].Length != plan.SealBytes) {
      return Errorf("{} is {} bytes and the plan says {}", SegmentName(want), segs[i].Length,
                    plan.SealBytes);
    }
    sealed += segs[i].Length;
  }
  if (set->TailBytes() != plan.TailBytes) {
    return Errorf("the staged tail is {} bytes and the plan says {}", set->TailBytes(), plan.TailBytes);
  }
  if (sealed + set->TailBytes() != plan.Total) {
    return Errorf("the staged set measures {} bytes and the source {}", sealed + set->TailBytes(),
                  plan.Total);
  }
  // Paths and lengths are kept apart from the set because it is closed before the files are opened
  // again for reading.
  std::vector<std::pair<std::string, int64_t>> files;
  for (const Segment& s : segs) files.emplace_back(s.Path, s.Length);
  files.emplace_back(set->TailPath(), set->TailBytes());
  (void)set->Close();

  Sha256Hasher hash;
  std::vector<uint8_t> buf(kBufferBytes);
  int64_t readBack = 0;
  for (const auto& [path, length] : files) {
    // An empty tail adds nothing to the hash and gets no progress call.
    if (length == 0) continue;
    const std::string name = platform::Base(path);
    if (ctx.Done()) return Cancelled("stopped while verifying", name, ctx);
    Result<std::unique_ptr<PackFile>> f = openFile(dest, path, kOpenReadOnly, 0);
    if (!f) return f.error().Wrapf("read back {}", name);
    int64_t got = 0;
    Error readErr;
    while (got < length) {
      const size_t want = static_cast<size_t>(std::min<int64_t>(length - got, buf.size()));
      IOResult r = (*f)->ReadAt(std::span<uint8_t>(buf.data(), want), got);
      hash.Update(std::span<const uint8_t>(buf.data(), r.n));
      got += static_cast<int64_t>(r.n);
      if (r.err) {
        // An early end is left to the length check below, which can name both counts; other errors
        // are kept and returned after the file is closed.
        if (!Is(r.err, ErrEndOfData)) readErr = r.err;
        break;
      }
      // No bytes and no error would otherwise loop forever.
      if (r.n == 0) break;
    }
    (void)(*f)->Close();
    if (readErr) return readErr.Wrapf("read back {}", name);
    if (got < length) return Errorf("{} read back {} bytes and holds {}", name, got, length);
    readBack += got;
    progress("verify", readBack, plan.Total, name);
  }
  if (readBack != plan.Total) {
    return Errorf("the staged set read back {} bytes and the source holds {}", readBack, plan.Total);
  }
  const std::string back = HexEncode(hash.Finish());
  if (back != digest) {
    return Errorf("the staged set hashes to {} and the source to {}: the copy did not arrive intact, "
                  "so nothing is published",
                  back, digest);
  }
  // These fields are set only after every comparison has passed, so Verified is never true for a
  // set that failed one.
  st.SHA256 = back;
  st.BytesReadback = readBack;
  st.Verified = true;
  log.Info("the staged set was read back and verified", {{"bytes", readBack}, {"sha256", back}});
  return {};
}

}  // namespace vellbrim::dirbackup
