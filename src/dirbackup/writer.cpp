/*
 * The two writers walk the roots entry by entry, hand each file's bytes to the pack, and turn the
 * outcome into a catalog row or a skip. A per-file fault costs just that file: format 1 cuts the
 * pack back to its running offset, format 2 deletes the key through the block writer. Any other
 * error ends the write. Format 1 runs its own transactions through v1Batch, while format 2 leaves
 * them to blockWriter. In both, the prefix recorder hears startRoot, a note for each recorded
 * file, and finishRoot before the commit that closes the root.
 */
#include "dirbackup/writer.h"

#include <algorithm>
#include <memory>

#include "core/block_image.h"
#include "core/encoding.h"
#include "core/hash.h"
#include "core/log.h"
#include "dirbackup/faults.h"
#include "dirbackup/rootpath.h"
#include "dirbackup/security.h"
#include "dirbackup/space.h"

namespace vellbrim::dirbackup {

int writerBatchFiles = 1000;
int64_t spaceRecheckBytes = int64_t{1} << 30;

namespace {

constexpr size_t kChunk = size_t{1} << 20;

// Used when a writer takes fewer bytes than it was given yet reports no error, so that a partial
// write cannot pass for a full one.
const Error errShortWrite = Error::Sentinel("short write");

// The free-space re-check of both loops: every spaceRecheckBytes appended,
// the bytes still expected must fit.
class spaceCheck {
 public:
  spaceCheck(const Dest* d, const std::string& pack, int64_t estimate)
      : d_(d), pack_(pack), estimate_(estimate) {}
  // appended counts from the start of this run. The next check moves to appended plus the
  // interval, not to a multiple of it: with an interval of 1000 and files of 600 bytes, checks
  // fall at 1200 and 2400.
  [[nodiscard]] Error At(int64_t appended) {
    if (appended < next_) return {};
    if (Error err = preflightOn(d_, pack_, estimate_ - appended)) return err;
    next_ = appended + spaceRecheckBytes;
    return {};
  }

 private:
  const Dest* d_;
  // Held by reference, so the string must outlive the checker.
  const std::string& pack_;
  int64_t estimate_;
  int64_t next_ = spaceRecheckBytes;
};

// One format-1 batch: a transaction and the upsert prepared in it. Leaving
// scope closes the statement, then rolls the transaction back.
struct v1Batch {
  Catalog& cat;
  std::unique_ptr<Tx> tx;
  // Declared after tx because members are destroyed in reverse order; swapped, the transaction
  // would end while its statement is still open.
  Stmt upsert;

  [[nodiscard]] Error Begin() {
    Result<std::unique_ptr<Tx>> t = cat.db->Begin();
    if (!t) return t.error();
    tx = std::move(*t);
    Result<Stmt> st = tx->Query(kUpsertFileSQL);
    if (!st) return st.error();
    upsert = std::move(*st);
    return {};
  }

  [[nodiscard]] Error Record(const File& f) {
    if (Error err = bindUpsert(upsert, f)) return err;
    Result<bool> row = upsert.Step();
    return row ? Error() : row.error();
  }

  // The pack bytes first, then the prefix rows and the file rows together.
  [[nodiscard]] Error Commit(packAppender& app, prefixRecorder& rec, int64_t offset) {
    if (app.Tail() == nullptr) {
      return Error::New("sync the pack before committing its rows: the pack has no open tail");
    }
    // If the process dies between this flush and the commit, the pack merely has bytes that no row
    // names. The other order could leave rows that point at bytes which never reached the disk.
    if (Error err = packSync(*app.Tail())) {
      return err.Wrap("sync the pack before committing its rows");
    }
    crashPoint("batch-synced");
    if (Error err = rec.commitOn(*tx, offset)) return err;
    if (Error err = tx->Commit()) return err;
    crashPoint("batch-committed");
    // The batch is now empty, and Begin has to run before Record can be used again. After a
    // failure above, the destructors do this cleanup.
    upsert = Stmt();
    tx.reset();
    return {};
  }
};

[[nodiscard]] Error syncTail(packAppender& app) {
  if (app.Tail() == nullptr) return Error::New("flush the pack: the pack has no open tail");
  return packSync(*app.Tail());
}

Error changedSize(int64_t got, int64_t want) {
  return Errorf("changed size while being read: {} bytes, expected {}", got, want);
}

// Fills in what the walk knows. Format 1 adds offset, length and hash after the copy; format 2
// passes the row on to the block writer.
File rowOf(const std::string& key, const Entry& e) {
  File f;
  f.Path = key;
  f.Size = e.Size;
  f.ModTime = e.ModTime;
  f.Mode = e.Mode;
  f.FileID = e.FileID;
  f.Attrs = e.Attrs;
  return f;
}

void countRecorded(BuildResult& res, RootBuild& rb, int64_t bytes, int64_t size) {
  res.Stats.Bytes += bytes;
  rb.Bytes += bytes;
  ++rb.Files;
  res.Stats.LargestFile = std::max(res.Stats.LargestFile, size);
}

// The block writer's stats run on across roots, so a root's share is the difference of two
// snapshots: BlocksNew at 10 before the root and 14 after it gives 4.
BlockStats blockGrowth(const BlockStats& now, const BlockStats& before) {
  return BlockStats{.LogicalBytes = now.LogicalBytes - before.LogicalBytes,
                    .UniqueBytes = now.UniqueBytes - before.UniqueBytes,
                    .StoredBytes = now.StoredBytes - before.StoredBytes,
                    .BlocksSeen = now.BlocksSeen - before.BlocksSeen,
                    .BlocksNew = now.BlocksNew - before.BlocksNew,
                    .BlocksReused = now.BlocksReused - before.BlocksReused};
}

// Adds all slots before the writers take references to them, since a later push_back could move
// them. The returned index keeps root i at first + i even when res already holds builds.
size_t addRootBuilds(BuildResult& res, const std::vector<walkedRoot>& roots) {
  const size_t first = res.Roots.size();
  for (const walkedRoot& wr : roots) {
    RootBuild rb;
    rb.Root = wr.root;
    res.Roots.push_back(std::move(rb));
  }
  return first;
}

}  // namespace

IOResult cancelReader::Read(std::span<uint8_t> buf) {
  if (ctx_.Done()) return {0, ctx_.Err()};
  IOResult r = r_.ReadAt(buf, off_);
  off_ += static_cast<int64_t>(r.n);
  return r;
}

HashedCopy copyHashed(const Context& ctx, const ByteWriter& w, const std::string& path,
                      std::span<uint8_t> buf) {
  Result<std::unique_ptr<PackFile>> src = openForReading(path);
  if (!src) return {0, "", src.error()};
  HashedCopy c;
  cancelReader r(ctx, **src);
  Sha256Hasher h;
  while (true) {
    IOResult got = r.Read(buf);
    // Bytes are handled before the error, because a read may deliver its last bytes together with
    // the end-of-data error.
    if (got.n > 0) {
      std::span<const uint8_t> chunk(buf.data(), got.n);
      IOResult put = w(chunk);
      c.bytes += static_cast<int64_t>(put.n);
      if (put.err || put.n != got.n) {
        c.err = put.err ? put.err : errShortWrite;
        break;
      }
      h.Update(chunk);
    }
    if (got.err) {
      if (!Is(got.err, ErrEndOfData)) c.err = got.err;
      break;
    }
    // A read that brings neither bytes nor an error counts as the end; without this test the loop
    // could spin forever.
    if (got.n == 0) break;
  }
  (void)(*src)->Close();  // read-only: a close failure loses nothing
  if (!c.err) c.sha256 = HexEncode(h.Finish());
  return c;
}

Error writeZeros(const ByteWriter& w, int64_t n) {
  // Also keeps a negative count away from the cast to size_t below.
  if (n <= 0) return {};
  const std::vector<uint8_t> zeros(static_cast<size_t>(std::min<int64_t>(n, kChunk)));
  while (n > 0) {
    std::span<const uint8_t> chunk(zeros.data(), static_cast<size_t>(std::min<int64_t>(
                                                     n, static_cast<int64_t>(zeros.size()))));
    IOResult r = w(chunk);
    if (r.err) return r.err;
    if (r.n != chunk.size()) return errShortWrite;
    n -= static_cast<int64_t>(r.n);
  }
  return {};
}

Result<int64_t> writeV1Pack(const Context& ctx, Catalog& cat, const std::string& pack_path,
                            packAppender& app, const std::vector<walkedRoot>& roots,
                            BuildResult& res, const ProgressFunc& progress, int64_t estimate,
                            int total, const OnFileFunc& on_file, int64_t start,
                            prefixRecorder& rec) {
  // The end of the bytes to keep. It moves past padding and recorded files but not past a skipped
  // file, which makes it the right point to cut back to. Recorded offsets hold only if app already
  // stands at start.
  int64_t offset = start;
  spaceCheck space(app.Set().dest(), pack_path, estimate);
  v1Batch batch{cat, nullptr, Stmt()};
  if (Error err = batch.Begin()) return Fail(err);
  std::vector<uint8_t> buf(kChunk);
  const ByteWriter w = [&app](std::span<const uint8_t> b) { return app.Write(b); };
  const Logger log = Logger::Default();
  const size_t first = addRootBuilds(res, roots);
  int handled = 0;

  // After a commit: seal when due, then the next batch.
  auto next_batch = [&]() -> Error {
    Result<bool> sealed = app.SealIfDue();
    if (!sealed) return sealed.error();
    return batch.Begin();
  };

  for (size_t i = 0; i < roots.size(); ++i) {
    const walkedRoot& wr = roots[i];
    RootBuild& rb = res.Roots[first + i];
    const int64_t root_start = offset;
    rec.startRoot(wr.root.Index);
    for (const Entry& e : wr.entries) {
      if (ctx.Done()) return Fail(ctx.Err());
      const std::string key = Qualify(wr.root.Index, e.Path);
      if (on_file) on_file(e.FullPath, e.Size);
      // At offset 1, a 64 MiB file gets 4194303 zeros and starts at 4194304. Without the remainder
      // test, an offset already on a boundary would get a whole 4 MiB of padding.
      if (e.Size >= v1AlignFrom && offset % v1Align != 0) {
        const int64_t pad = v1Align - offset % v1Align;
        if (Error err = writeZeros(w, pad)) return Fail(err.Wrapf("pad before {}", key));
        offset += pad;
        res.Stats.AlignedPad += pad;
      }
      HashedCopy c = copyHashed(ctx, w, e.FullPath, buf);
      ++handled;
      if (c.err) {
        // c.err may come from the source, the pack or the context, so perFileFault decides whether
        // it is a skip or the end of the write.
        if (!perFileFault(c.err)) return Fail(c.err.Wrapf("read {}", key));
        if (Error err = app.Truncate(offset)) {
          return Fail(err.Wrap("cut the pack back after an unreadable file"));
        }
        res.Stats.Skipped.Add(key, e.Size, c.err, &log);
        continue;
      }
      if (c.bytes != e.Size) {
        if (Error err = app.Truncate(offset)) {
          return Fail(err.Wrap("cut the pack back after a file that changed size"));
        }
        res.Stats.Skipped.Add(key, e.Size, changedSize(c.bytes, e.Size), &log);
        continue;
      }
      File f = rowOf(key, e);
      f.Offset = offset;
      f.Length = c.bytes;
      f.SHA256 = c.sha256;
      // Runs in the batch's transaction, so what it stores there shares the fate of the file's
      // row. It is handed f to fill in and must come before Record.
      captureSD(*batch.tx, e.FullPath, &f, &res.Stats.ACLMissing, &res.Stats.ACLMissingSample);
      if (Error err = batch.Record(f)) return Fail(err.Wrapf("record {}", key));
      offset += c.bytes;
      countRecorded(res, rb, c.bytes, e.Size);
      rec.note(wr.root.Index, key, offset);
      // Skipped files raise handled but do not get here. With a batch of 3 and the third file
      // skipped, the first commit comes at the sixth.
      if (handled % writerBatchFiles == 0) {
        if (Error err = batch.Commit(app, rec, offset)) return Fail(err);
        if (progress) progress(handled, total);
        // Placed between two batches, so a failure leaves no open transaction.
        if (Error err = space.At(offset - start)) return Fail(err);
        if (Error err = next_batch()) return Fail(err);
      }
    }
    rb.Appended = offset - root_start;
    rec.finishRoot(wr.root.Index);
    // Runs for a root without entries too, which is how that root's prefix row gets committed.
    if (Error err = batch.Commit(app, rec, offset)) return Fail(err);
    if (Error err = next_batch()) return Fail(err);
  }

  // The batch open here holds no file rows, so no flush has to precede its commit. The statement
  // still closes first.
  batch.upsert = Stmt();
  if (Error err = batch.tx->Commit()) return Fail(err);
  batch.tx.reset();
  if (Error err = syncTail(app)) return Fail(err);
  Result<bool> sealed = app.SealIfDue();
  if (!sealed) return Fail(sealed.error());
  return offset;
}

Result<int64_t> writeV2Pack(const Context& ctx, Catalog& cat, const std::string& pack_path,
                            packAppender& app, const std::vector<walkedRoot>& roots,
                            BuildResult& res, const ProgressFunc& progress, int64_t estimate,
                            int total, const OnFileFunc& on_file, int64_t start,
                            prefixRecorder& rec) {
  Result<std::unique_ptr<blockWriter>> opened = openBlockWriter(cat, app, start);
  if (!opened) return Fail(opened.error());
  blockWriter& bw = **opened;
  // Both fields are set before the first file, because the block writer can commit in the middle
  // of a large one and the prefixes must go with it.
  bw.commitEvery = v2CommitBatchBytes;
  bw.rec = &rec;
  spaceCheck space(app.Set().dest(), pack_path, estimate);
  const Logger log = Logger::Default();
  const size_t first = addRootBuilds(res, roots);
  int handled = 0;

  for (size_t i = 0; i < roots.size(); ++i) {
    const walkedRoot& wr = roots[i];
    RootBuild& rb = res.Roots[first + i];
    rec.startRoot(wr.root.Index);
    const BlockStats before = bw.stats;
    const int64_t root_start = bw.offset();
    // Same order as the loop below, which asks for every entry, including those it then skips.
    std::vector<std::string> paths;
    paths.reserve(wr.entries.size());
    for (const Entry& e : wr.entries) paths.push_back(e.FullPath);
    if (Error err = bw.readAhead(ctx, std::move(paths))) return Fail(err);
    for (const Entry& e : wr.entries) {
      if (ctx.Done()) return Fail(ctx.Err());
      const std::string key = Qualify(wr.root.Index, e.Path);
      if (on_file) on_file(e.FullPath, e.Size);
      File f = rowOf(key, e);
      // Fetched anew for each file, since a commit in between may have ended the earlier
      // transaction.
      captureSD(*bw.tx(), e.FullPath, &f, &res.Stats.ACLMissing, &res.Stats.ACLMissingSample);
      ReadCount put = bw.putFileFromPath(ctx, key, e.FullPath, f);
      ++handled;
      Error skip;
      if (put.err) {
        if (!perFileFault(put.err)) return Fail(put.err.Wrapf("read {}", key));
        skip = put.err;
      } else if (put.bytes != e.Size) {
        skip = changedSize(put.bytes, e.Size);
      }
      if (skip) {
        Result<int64_t> gone = bw.deleteKey(key);
        if (!gone) return Fail(gone.error());
        res.Stats.Skipped.Add(key, e.Size, skip, &log);
        continue;
      }
      countRecorded(res, rb, put.bytes, e.Size);
      rec.note(wr.root.Index, key, bw.offset());
      // Commits here are due by bytes; the file count below paces just progress and space checks.
      if (bw.pending() >= bw.commitEvery) {
        if (Error err = bw.commit()) return Fail(err);
      }
      if (handled % writerBatchFiles == 0) {
        if (progress) progress(handled, total);
        if (Error err = space.At(bw.offset() - start)) return Fail(err);
      }
    }
    rb.Appended = bw.offset() - root_start;
    rb.Blocks = blockGrowth(bw.stats, before);
    rec.finishRoot(wr.root.Index);
    if (Error err = bw.commit()) return Fail(err);
  }

  // Closing comes before the stats, the flush and the final offset, so that anything it still
  // writes is covered by all three.
  if (Error err = bw.Close()) return Fail(err);
  res.Stats.Blocks = bw.stats;
  if (Error err = syncTail(app)) return Fail(err);
  return bw.offset();
}

}  // namespace vellbrim::dirbackup
