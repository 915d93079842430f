/*
 * Turns files into deduplicated blocks in the pack and rows in the catalogue, one batch at a time.
 * A file's blocks come from a plain read loop or from the read-ahead; both paths end in
 * storeBlock, which appends only content not yet known, and writeFileRow then lists the ids.
 * offset_ follows the pack's end and pending_ the bytes since the last commit. The prepared
 * statements belong to the open transaction, so commit and rollback drop them and begin prepares
 * them anew. A large file can span batches, with blocks committed before its row exists.
 */
#include "dirbackup/blockwriter.h"

#include <zstd.h>

#include "core/block_image.h"
#include "core/encoding.h"

namespace vellbrim::dirbackup {

// 256 MiB. openBlockWriter copies it into commitEvery, so a change affects only writers opened
// afterwards.
int64_t v2CommitBatchBytes = int64_t{256} << 20;

std::function<Result<std::unique_ptr<PackFile>>(const std::string&)> openForReading =
    [](const std::string& path) { return openFile(nullptr, path, kOpenReadOnly, 0); };

namespace {

constexpr int kZstdLevel = 3;

int64_t UnixNanos(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

Blob BlobOf(const Sha256Digest& d) { return Blob{{d.data(), d.size()}}; }

// Steps a statement that returns no rows to its end.
Error Run(Stmt& st) {
  while (true) {
    Result<bool> row = st.Step();
    if (!row) return row.error();
    if (!*row) return {};
  }
}

}  // namespace

// The integer division rounds the limit down: 97 for 100 raw bytes, but 97 / 100 = 0 for a single
// byte, so one byte is never kept compressed.
bool keepCompressed(int64_t compressed, int64_t raw) {
  return compressed != 0 && compressed <= raw * v2KeepCompressedPercent / 100;
}

// UniqueBytes counts new blocks before compression and StoredBytes after it, which keeps the two
// savings apart: 200 logical, 100 unique and 25 stored bytes give 50 here and 75 below.
double BlockStats::DedupPercent() const {
  if (LogicalBytes <= 0) return 0;
  return 100.0 * (1.0 - static_cast<double>(UniqueBytes) / static_cast<double>(LogicalBytes));
}

double BlockStats::CompressionPercent() const {
  if (UniqueBytes <= 0) return 0;
  return 100.0 * (1.0 - static_cast<double>(StoredBytes) / static_cast<double>(UniqueBytes));
}

// start must be the pack's real end, because every recorded block offset is counted from it. On
// failure the half-built writer is destroyed, and its destructor frees what was set up.
Result<std::unique_ptr<blockWriter>> openBlockWriter(Catalog& cat, packAppender& pack,
                                                     int64_t start) {
  std::unique_ptr<blockWriter> w(new blockWriter(cat, pack));
  w->enc_ = ZSTD_createCCtx();
  if (w->enc_ == nullptr) {
    return Fail(Error::New("out of memory").Wrap("start the block compressor"));
  }
  // Zero workers makes ZSTD_compress2 do its work in the calling thread.
  for (auto [param, value] : {std::pair{ZSTD_c_compressionLevel, kZstdLevel},
                              std::pair{ZSTD_c_nbWorkers, 0}}) {
    size_t rc = ZSTD_CCtx_setParameter(w->enc_, param, value);
    if (ZSTD_isError(rc)) {
      return Fail(Error::New(ZSTD_getErrorName(rc)).Wrap("start the block compressor"));
    }
  }
  // The size of raw_ is what cuts a file into blocks, as appendFile fills it once per block. buf_
  // has room for the worst case, so compression cannot fail for lack of output space.
  w->raw_.resize(BlockSize);
  w->buf_.resize(ZSTD_compressBound(BlockSize));
  w->offset_ = start;
  w->commitEvery = v2CommitBatchBytes;
  if (Error err = w->begin()) {
    w->rollback();
    return Fail(err);
  }
  return w;
}

// An open batch is dropped, not saved: rows reach the catalogue only through commit or Close.
// Bytes already appended to the pack are not taken back here.
blockWriter::~blockWriter() {
  ahead_.reset();
  rollback();
  ZSTD_freeCCtx(enc_);
}

// On an error the transaction may be open with only some statements prepared; rollback clears that
// state.
Error blockWriter::begin() {
  Result<std::unique_ptr<Tx>> tx = cat_.db->Begin();
  if (!tx) return tx.error();
  tx_ = std::move(*tx);
  struct Prep {
    Stmt* st;
    std::string_view sql;
  };
  const Prep preps[] = {
      {&insFile_, kUpsertFileSQL},
      {&insBlock_,
       "INSERT INTO blocks (sha256, raw_len, offset, stored_len, codec) VALUES (?, ?, ?, ?, ?) "
       "RETURNING id"},
      {&insFB_,
       "INSERT INTO file_blocks (path, seq, block_id) VALUES (?, ?, ?) "
       "ON CONFLICT(path, seq) DO UPDATE SET block_id = excluded.block_id"},
      {&delFB_, "DELETE FROM file_blocks WHERE path = ?"},
  };
  for (const Prep& p : preps) {
    Result<Stmt> st = tx_->Query(p.sql);
    if (!st) return st.error();
    *p.st = std::move(*st);
  }
  return {};
}

void blockWriter::closeStatements() {
  insFile_ = Stmt();
  insBlock_ = Stmt();
  insFB_ = Stmt();
  delFB_ = Stmt();
}

// Leaves the writer without a transaction: commit then returns at once, but storing or deleting
// needs an open one. A repeated call finds nothing left to undo.
void blockWriter::rollback() {
  closeStatements();
  if (tx_) {
    (void)tx_->Rollback();
    tx_.reset();
  }
}

Result<int64_t> blockWriter::deleteKey(const std::string& key) {
  Result<int64_t> n = deleteKeyOn(*tx_, key);
  if (!n) return n;
  // Set even when no row was removed, so the next commit is not skipped.
  dirty_ = true;
  return n;
}

Result<int64_t> blockWriter::putBlock(std::span<const uint8_t> raw) {
  return storeBlock(Sha256(raw), raw, nullptr);
}

// Looks the hash up among this batch's new blocks, then in the table, and appends only when both
// miss. The map just spares a query, since the transaction sees its own rows too.
Result<int64_t> blockWriter::storeBlock(const Sha256Digest& hash, std::span<const uint8_t> raw,
                                        const std::span<const uint8_t>* frame) {
  ++stats.BlocksSeen;
  if (auto it = pendingIDs_.find(hash); it != pendingIDs_.end()) {
    ++stats.BlocksReused;
    return it->second;
  }
  Result<Stmt> found = tx_->QueryRow("SELECT id FROM blocks WHERE sha256 = ?", {BlobOf(hash)});
  if (found) {
    ++stats.BlocksReused;
    return found->Int64(0);
  }
  // Only an empty result means a new block. Taking another failure for a miss would append the
  // content a second time.
  if (!Is(found.error(), ErrNoRows)) return Fail(found.error());

  std::span<const uint8_t> kept;
  if (frame != nullptr) {
    kept = *frame;
  } else {
    size_t n = ZSTD_compress2(enc_, buf_.data(), buf_.size(), raw.data(), raw.size());
    // A compressor failure stores the block raw, as a frame that saves too
    // little does.
    const int64_t compressed = ZSTD_isError(n) ? 0 : static_cast<int64_t>(n);
    if (keepCompressed(compressed, static_cast<int64_t>(raw.size()))) kept = {buf_.data(), n};
  }
  const bool keep = !kept.empty();
  std::span<const uint8_t> stored = keep ? kept : raw;
  const int codec = keep ? BlockCodecZstd : BlockCodecRaw;

  const int64_t at = offset_;
  IOResult w = pack_.Write(stored);
  // The counters advance by what was really written, even when the write failed part way, so
  // offset_ still names the pack's end and a later block is recorded at the right place.
  offset_ += static_cast<int64_t>(w.n);
  appended_ += static_cast<int64_t>(w.n);
  pending_ += static_cast<int64_t>(w.n);
  if (w.n > 0) dirty_ = true;
  if (w.err) return Fail(w.err.Wrapf("append a block at {}", at));
  if (w.n != stored.size()) return Fail(Errorf("append a block at {}: short write", at));

  const int64_t stored_len = static_cast<int64_t>(stored.size());
  Error err = insBlock_.Bind({BlobOf(hash), static_cast<int64_t>(raw.size()), at, stored_len,
                              int64_t{codec}});
  Result<bool> row = err ? Result<bool>(Fail(err)) : insBlock_.Step();
  if (!row) return Fail(row.error().Wrapf("record the block at {}", at));
  if (!*row) return Fail(Error::New("no id returned").Wrapf("record the block at {}", at));
  // The id has to be read while the returned row is current. Stepping on to the end afterwards
  // completes the insert.
  const int64_t id = insBlock_.Int64(0);
  if (Error done = Run(insBlock_)) return Fail(done.Wrapf("record the block at {}", at));
  // Entered only once the row exists, so a failed insert cannot hand out an id later.
  pendingIDs_[hash] = id;
  ++stats.BlocksNew;
  stats.UniqueBytes += static_cast<int64_t>(raw.size());
  stats.StoredBytes += stored_len;
  return id;
}

blockWriter::Appended blockWriter::appendFile(const Context& ctx, PackFile& src) {
  Appended out;
  Sha256Hasher whole;
  int64_t at = 0;
  while (true) {
    if (ctx.Done()) {
      out.err = ctx.Err();
      return out;
    }
    IOResult r = src.ReadAt(raw_, at);
    // A short read ends the file. With 1048577 bytes the second read gives 1 byte and is the last;
    // with exactly 1048576 a further read may give 0 bytes, which adds no block.
    const bool ended = r.n < raw_.size() || Is(r.err, ErrEndOfData);
    if (r.n > 0) {
      std::span<const uint8_t> got(raw_.data(), r.n);
      whole.Update(got);
      Result<int64_t> id = putBlock(got);
      if (!id) {
        out.err = id.error();
        return out;
      }
      out.ids.push_back(*id);
      out.bytes += static_cast<int64_t>(r.n);
      at += static_cast<int64_t>(r.n);
    }
    // Bytes that arrived together with an error are stored and counted first. The error then ends
    // the file, and its caller writes no row.
    if (r.err && !Is(r.err, ErrEndOfData)) {
      out.err = r.err;
      return out;
    }
    if (ended) break;
    // Reached only between blocks, never after the last. Ids gathered so far stay valid, as their
    // rows are now committed.
    if (pending_ >= commitEvery) {
      if (Error err = commit()) {
        out.err = err;
        return out;
      }
    }
  }
  out.sha256 = HexEncode(whole.Finish());
  return out;
}

// Needs a file selected in the read-ahead. An exit before the file's last block calls Skip to give
// up the rest, so that its blocks are not taken for the next file's.
blockWriter::Appended blockWriter::appendPrepared(const Context& ctx) {
  Appended out;
  while (true) {
    if (ctx.Done()) {
      ahead_->Skip();
      out.err = ctx.Err();
      return out;
    }
    preparedBlock* b = ahead_->Next();
    if (b == nullptr) {
      out.err = Error::New("the read-ahead stopped");
      return out;
    }
    if (b->n > 0) {
      const std::span<const uint8_t> frame = b->Frame();
      Result<int64_t> id = storeBlock(b->hash, b->Raw(), &frame);
      if (!id) {
        // After the last block nothing of this file remains to be skipped.
        if (!b->last) ahead_->Skip();
        ahead_->Release(b);
        out.err = id.error();
        return out;
      }
      out.ids.push_back(*id);
      out.bytes += static_cast<int64_t>(b->n);
    }
    // Everything needed from b is taken out before Release, after which it is not touched.
    const bool last = b->last;
    out.err = std::move(b->err);
    if (last && !out.err) out.sha256 = std::move(b->sha256);
    ahead_->Release(b);
    if (last) return out;
    if (pending_ >= commitEvery) {
      if (Error err = commit()) {
        ahead_->Skip();
        out.err = err;
        return out;
      }
    }
  }
}

Error blockWriter::readAhead(const Context& ctx, std::vector<std::string> paths) {
  // The old read-ahead goes first, so when the start fails there is none and files are opened one
  // by one.
  ahead_.reset();
  Result<std::unique_ptr<blockPipeline>> p = blockPipeline::Start(ctx, std::move(paths), v2Workers);
  if (!p) return p.error();
  ahead_ = std::move(*p);
  return {};
}

Error blockWriter::writeFileRow(const std::string& key, const std::vector<int64_t>& ids,
                                const File& f) {
  // The old list must go first. If a file of 5 blocks became one of 2, the upserts would replace
  // seq 0 and 1 but leave 2 to 4 behind.
  Error err = delFB_.Bind({key});
  if (!err) err = Run(delFB_);
  if (err) return err.Wrapf("replace {}'s block list", key);
  // Offset -1 with length 0 marks a row whose content is in blocks; copyFileBlocks searches for
  // that negative offset.
  err = insFile_.Bind({key, f.Size, UnixNanos(f.ModTime), int64_t{-1}, int64_t{0}, f.SHA256,
                       int64_t{f.Mode}, f.FileID, f.Attrs, f.SD});
  if (!err) err = Run(insFile_);
  if (err) return err.Wrapf("record {}", key);
  for (size_t seq = 0; seq < ids.size(); ++seq) {
    err = insFB_.Bind({key, static_cast<int64_t>(seq), ids[seq]});
    if (!err) err = Run(insFB_);
    if (err) return err.Wrapf("record {} block {}", key, seq);
  }
  dirty_ = true;
  return {};
}

// The size and hash in the row are those of the bytes read, whatever f held. On a failure the
// key's earlier row stands, though some blocks may have been stored.
ReadCount blockWriter::putFileFromPath(const Context& ctx, const std::string& key,
                                       const std::string& path, File f) {
  Appended a;
  if (ahead_ && ahead_->Select(path)) {
    a = appendPrepared(ctx);
  } else {
    Result<std::unique_ptr<PackFile>> src = openForReading(path);
    if (!src) return {0, src.error()};
    a = appendFile(ctx, **src);
    (void)(*src)->Close();  // read-only: a close failure loses nothing
  }
  if (a.err) return {a.bytes, a.err};
  f.Size = a.bytes;
  f.SHA256 = a.sha256;
  stats.LogicalBytes += a.bytes;
  return {a.bytes, writeFileRow(key, a.ids, f)};
}

Result<bool> blockWriter::copyFileBlocks(const std::string& sha256, int64_t size,
                                         const std::string& key, File f) {
  Result<Stmt> other = tx_->QueryRow(
      "SELECT path FROM files WHERE archive_offset < 0 AND sha256 = ? AND size = ? AND path <> ? "
      "LIMIT 1",
      {sha256, size, key});
  if (!other) {
    if (Is(other.error(), ErrNoRows)) return false;
    return Fail(other.error());
  }
  const std::string from = other->Text(0);
  Result<Stmt> st =
      tx_->Query("SELECT block_id FROM file_blocks WHERE path = ? ORDER BY seq", {from});
  if (!st) return Fail(st.error());
  std::vector<int64_t> ids;
  while (true) {
    Result<bool> row = st->Step();
    if (!row) return Fail(row.error());
    if (!*row) break;
    ids.push_back(st->Int64(0));
  }
  // An empty file has no blocks to copy, so the answer is false and the caller has to store it the
  // usual way.
  if (ids.empty()) return false;
  f.Size = size;
  f.SHA256 = sha256;
  if (Error err = writeFileRow(key, ids, f)) return Fail(err);
  stats.BlocksReused += static_cast<int64_t>(ids.size());
  stats.BlocksSeen += static_cast<int64_t>(ids.size());
  stats.LogicalBytes += size;
  return true;
}

// The order is what makes a crash harmless to the catalogue. With the pack synced first, a crash
// before the commit leaves only bytes that no row mentions; the other way round, rows could point
// at bytes that were lost.
Error blockWriter::commit() {
  if (!tx_) return {};
  if (!dirty_ && (rec == nullptr || !rec->hasDirty())) return {};
  if (pending_ > 0 && pack_.Tail() != nullptr) {
    if (Error err = packSync(*pack_.Tail())) {
      return err.Wrap("sync the pack before committing its blocks");
    }
  }
  crashPoint("batch-synced");
  if (rec != nullptr) {
    // Written in the same transaction as the blocks, so the recorded prefix and the rows it covers
    // appear together.
    if (Error err = rec->commitOn(*tx_, offset_)) return err;
  }
  closeStatements();
  if (Error err = tx_->Commit()) return err;
  tx_.reset();
  crashPoint("batch-committed");
  pending_ = 0;
  dirty_ = false;
  // The committed rows are now found by the query in storeBlock, so the map need not outgrow one
  // batch.
  pendingIDs_.clear();
  // Sealing waits for this point, where no transaction is open and no appended bytes await their
  // rows.
  Result<bool> sealed = pack_.SealIfDue();
  if (!sealed) return sealed.error();
  return begin();
}

Error blockWriter::Close() {
  Error err = commit();
  // A successful commit has already begun another batch, which is ended here empty; after a failed
  // one this discards what was left.
  rollback();
  return err;
}

}  // namespace vellbrim::dirbackup
