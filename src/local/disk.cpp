#include "local/disk.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "core/block_image.h"
#include "core/crash_point.h"
#include "core/gotext.h"
#include "local/rollback.h"
#include "local/store_files.h"

namespace vellbrim::local {

namespace {

constexpr int kDefaultSyncEvery = 64;
// The new contents a batch holds before they go to the image: 32 blocks,
// 128 MiB, on top of the block buffers of the rest of a write. Fewer make
// the rollback flushes, each a wait, too frequent on a full change.
constexpr int kBatchSlots = 32;
constexpr auto kProgressEvery = std::chrono::milliseconds(500);
constexpr size_t kMaxStoreID = 65535;

// Closes an open file on every way out; the close's error does not count.
struct fileCloser {
  std::unique_ptr<File>& f;
  ~fileCloser() {
    if (f) (void)f->Close();
  }
};

// The injected stop at crash point k, by option or by a test's hook.
bool crashAt(int phase, int k, const char* point) { return phase == k || CrashPoint(point) != 0; }

// The bytes of block i as the map rec describes them: zeros for a zero
// block, else read from the image. Fills buf[0, len).
Error oldContents(File& img, const MapRec& rec, uint64_t i, uint64_t len,
                  std::vector<uint8_t>& buf) {
  if (rec.Flags & FlagZero) {
    std::fill_n(buf.begin(), len, 0);
    return {};
  }
  if (len == 0) return {};
  IoResult r = img.ReadAt(std::span(buf.data(), len), static_cast<int64_t>(i * BlockSize));
  if (!r.err && r.n < len) r.err = ErrUnexpectedEndOfData;
  if (r.err) return r.err.Wrapf("local: read current.img block {}", i);
  return {};
}

}  // namespace

std::string Disk::name(std::string_view file) const { return storeName(dir_, file); }

Result<Disk> CreateDisk(std::shared_ptr<Target> t, std::string_view dir, std::string_view store_id,
                        std::string_view disk_key) {
  // Every rollback file carries the id; a store that could write none is refused now.
  if (store_id.size() > kMaxStoreID) return Fail(Error::New("local: store id too long"));
  if (Error e = t->MkdirAll(dir)) return Fail(e);
  DiskMeta meta;
  meta.Format = FormatVersion;
  meta.StoreID = std::string(store_id);
  meta.DiskKey = std::string(disk_key);
  meta.BlockSize = BlockSize;
  Map m = newMap(0, 0);
  if (Error e = writeFile(*t, storeName(dir, "current.map"), m.encode(), true)) {
    return Fail(e);
  }
  meta.MapSHA256 = m.sha256Hex();
  if (Error e = writeMeta(*t, dir, meta)) return Fail(e);
  Result<std::unique_ptr<File>> img = t->Create(storeName(dir, "current.img"));
  if (!img) return Fail(img.error());
  if (Error e = (*img)->Close()) return Fail(e);
  return Disk(std::move(t), std::string(dir), std::move(meta), std::move(m));
}

Result<Disk> OpenDisk(std::shared_ptr<Target> t, std::string_view dir) {
  Result<DiskMeta> meta = readDiskMeta(*t, dir);
  if (!meta) return Fail(meta.error());
  Result<Map> m = readMap(*t, storeName(dir, "current.map"));
  if (!m) return Fail(m.error());
  if (!t->Exists(storeName(dir, "txn.json")) && !meta->MapSHA256.empty() &&
      m->sha256Hex() != meta->MapSHA256) {
    return Fail(corrupt("current.map does not match store.json"));
  }
  return Disk(std::move(t), std::string(dir), std::move(*meta), std::move(*m));
}

Result<Map> Disk::reloadMap() { return readMap(*t_, name("current.map")); }

Error Disk::Apply(uint64_t n, ChangeSet& cs, const ApplyOptions& opts, ApplyResult& result) {
  result = ApplyResult{.Generation = n, .CompareMode = !cs.DirtyBlocks().has_value()};
  int replayed = 0;
  if (Error e = Recover(replayed)) return e;
  if (n != meta_.Generation + 1) {
    return Errorf("local: generation {} does not follow {}", n, meta_.Generation);
  }
  return applyBlocks(n, cs, opts, result);
}

Error Disk::applyBlocks(uint64_t n, ChangeSet& cs, const ApplyOptions& opts, ApplyResult& res) {
  const uint64_t new_size = cs.Size();
  const uint64_t new_blocks = blockCount(new_size);
  const uint64_t old_size = m_.Size;
  const uint64_t old_blocks = m_.Blocks();
  const std::string rb = rbName(n);
  Result<std::unique_ptr<rbWriter>> w =
      newRBWriter(*t_, name(rb), n, old_size, new_size, meta_.StoreID);
  if (!w) return w.error();
  rbWriter& rbw = **w;  // closed by its destructor on every way out
  if (CrashPoint(kCrashApplyRollbackCreated) != 0) return errInjectedCrash;

  if (Error e = replaceFile(*t_, name("txn.json"), bytesOf(mustJSON(txn{.Gen = n, .RB = rb})))) {
    return e;
  }
  if (Error e = rbw.Sync()) return e;
  if (crashAt(opts.CrashPhase, 1, kCrashApply1)) return errInjectedCrash;

  Result<std::unique_ptr<File>> opened = t_->Open(name("current.img"));
  if (!opened) return opened.error();
  std::unique_ptr<File> img = std::move(*opened);
  fileCloser close_img{img};
  if (Error e = img->SetSparse(); e && !Is(e, ErrUnsupported)) return e;

  std::optional<std::unordered_set<uint64_t>> named;
  if (std::optional<std::vector<uint64_t>> dirty = cs.DirtyBlocks()) {
    named.emplace();
    for (uint64_t i : *dirty) {
      if (i < new_blocks) named->insert(i);
    }
  }
  std::vector<uint8_t> obuf(BlockSize);
  std::vector<MapRec> recs = m_.Recs;
  const uint64_t sync_every =
      opts.SyncEvery > 0 ? static_cast<uint64_t>(opts.SyncEvery) : kDefaultSyncEvery;
  bool passed_point2 = false;
  Clock::time_point last_report = Now();

  // A batch of changed blocks: their old contents go to the rollback file,
  // which is flushed before any of their new contents reach the image. The
  // new bytes wait in slots (zero blocks need none); a batch ends at a
  // SyncEvery boundary or when every slot is taken.
  struct held {
    uint64_t i;
    uint64_t len;
    int slot;  // -1 for a zero block
  };
  std::vector<held> batch;
  std::vector<std::vector<uint8_t>> slots;  // allocated as needed, kBatchSlots at most
  int used = 0;
  auto freeSlot = [&]() -> std::vector<uint8_t>& {
    if (static_cast<size_t>(used) == slots.size()) slots.emplace_back(BlockSize);
    return slots[static_cast<size_t>(used)];
  };

  // Saves block i's old contents, as the committed map describes them.
  auto save = [&](uint64_t i) -> Error {
    MapRec rec = i < m_.Recs.size() ? m_.Recs[i] : MapRec{};
    uint64_t old_len = blockLen(old_size, i);
    if (Error e = oldContents(*img, rec, i, old_len, obuf)) return e;
    return rbw.Add(i, rec, std::span(obuf.data(), old_len));
  };

  // Makes the batch's saved blocks durable, then writes its new contents.
  auto writeBatch = [&](bool periodic) -> Error {
    if (Error e = rbw.Sync()) return e;
    if (periodic && !passed_point2) {
      passed_point2 = true;
      if (crashAt(opts.CrashPhase, 2, kCrashApply2)) return errInjectedCrash;
    }
    for (const held& b : batch) {
      const int64_t off = static_cast<int64_t>(b.i * BlockSize);
      if (b.slot < 0) {
        if (Error e = img->ZeroRange(off, static_cast<int64_t>(b.len))) {
          if (!Is(e, ErrUnsupported)) return e.Wrapf("local: zero block {}", b.i);
          std::fill_n(obuf.begin(), b.len, 0);
          if (IoResult r = img->WriteAt(std::span(obuf.data(), b.len), off); r.err) {
            return r.err.Wrapf("local: write current.img block {}", b.i);
          }
          res.BytesWritten += static_cast<int64_t>(b.len);
        }
        ++res.BlocksZeroed;
        continue;
      }
      std::span<const uint8_t> data(slots[static_cast<size_t>(b.slot)].data(), b.len);
      if (IoResult r = img->WriteAt(data, off); r.err) {
        return r.err.Wrapf("local: write current.img block {}", b.i);
      }
      res.BytesWritten += static_cast<int64_t>(b.len);
      ++res.BlocksWritten;
    }
    batch.clear();
    used = 0;
    return {};
  };

  for (uint64_t i = 0; i < new_blocks; ++i) {
    if (opts.Progress && (i + 1 == new_blocks || Now() - last_report >= kProgressEvery)) {
      opts.Progress(static_cast<int64_t>(i + 1), static_cast<int64_t>(new_blocks));
      last_report = Now();
    }
    if (opts.ShouldStop && opts.ShouldStop()) return ErrCancelled;
    // Blocks that are new, or whose length moves with the size, always get
    // a fresh record and, where they existed, their old bytes saved.
    const uint64_t len = blockLen(new_size, i);
    const uint64_t old_len = blockLen(old_size, i);
    if (named && !named->contains(i) && i < old_blocks && len == old_len) {
      ++res.BlocksSkipped;
      continue;
    }
    std::span<uint8_t> data(freeSlot().data(), len);
    if (Error e = cs.ReadBlock(i, data)) return e.Wrapf("local: read block {}", i);
    res.BytesRead += static_cast<int64_t>(len);
    const Digest d = digestOf(data);
    const bool zero = isZeroBlock(data);
    const MapRec rec = i < m_.Recs.size() ? m_.Recs[i] : MapRec{};
    if (d == rec.Digest && (zero ? FlagZero : 0) == rec.Flags && len == old_len) {
      ++res.BlocksSkipped;
      continue;
    }
    if (Error e = save(i)) return e;
    batch.push_back({i, len, zero ? -1 : used++});
    if (recs.size() <= i) recs.resize(i + 1);
    recs[i] =
        MapRec{.Digest = d, .LastChanged = static_cast<uint32_t>(n), .Flags = zero ? FlagZero : 0};
    if ((i + 1) % sync_every == 0 || used == kBatchSlots) {
      if (Error e = writeBatch(true)) return e;
    }
  }

  // Blocks a shrink drops are saved like changed ones; one flush covers them
  // and the last batch before the image is written and cut.
  if (old_blocks > new_blocks) {
    for (uint64_t i = new_blocks; i < old_blocks; ++i) {
      if (Error e = save(i)) return e;
    }
  }
  if (!batch.empty() || old_blocks > new_blocks) {
    if (Error e = writeBatch(false)) return e;
  }
  if (Error e = img->Truncate(static_cast<int64_t>(new_size))) return e;
  if (Error e = img->Sync()) return e;
  if (Error e = rbw.Finish()) return e;
  Result<int64_t> rb_size = rbw.FileSize();
  res.RollbackFileBytes = rb_size ? *rb_size : 0;
  if (!passed_point2 && crashAt(opts.CrashPhase, 2, kCrashApply2)) return errInjectedCrash;

  Map next = newMap(new_size, n);
  recs.resize(std::min<uint64_t>(recs.size(), new_blocks));
  next.Recs = std::move(recs);
  if (Error e = replaceFile(*t_, name("current.map"), next.encode())) return e;
  if (crashAt(opts.CrashPhase, 3, kCrashApply3)) return errInjectedCrash;

  DiskMeta meta = meta_;
  meta.Size = new_size;
  meta.Generation = n;
  meta.MapSHA256 = next.sha256Hex();
  if (std::string id = cs.RCTID(); !id.empty()) meta.RCTID = id;
  if (opts.Provenance) meta.Provenance = opts.Provenance;
  if (Error e = writeMeta(*t_, dir_, meta)) return e;
  meta_ = std::move(meta);
  m_ = std::move(next);
  if (CrashPoint(kCrashApplyCommitted) != 0) return errInjectedCrash;
  if (Error e = t_->Remove(name("txn.json")); e && !Is(e, ErrTargetAbsent)) return e;
  return {};
}

Error Disk::Recover(int& replayed) {
  replayed = 0;
  Result<std::string> marker = readDocument(*t_, name("txn.json"));
  if (!marker) return Is(marker.error(), ErrTargetAbsent) ? Error() : marker.error();
  txn tx;
  if (Error e = unmarshalJSON(*marker, tx)) return badJSON("txn.json", e);
  Result<std::string> store = readDocument(*t_, name("store.json"));
  if (!store) return store.error();
  DiskMeta meta;
  if (Error e = unmarshalJSON(*store, meta)) return badJSON("store.json", e);

  if (meta.Generation >= tx.Gen) {
    if (Error e = t_->Remove(name("txn.json"))) return e;
    meta_ = std::move(meta);
    if (Result<Map> m = reloadMap()) m_ = std::move(*m);
    return {};
  }
  if (tx.RB != rbName(tx.Gen)) {
    return corrupt(fmt::format("txn.json names {} for generation {}", Quote(tx.RB), tx.Gen));
  }
  return replay(meta, tx.RB, tx.Gen, replayed);
}

Error Disk::replay(const DiskMeta& meta, const std::string& rb, uint64_t gen, int& replayed) {
  // The header is flushed before the image is first touched, so a write
  // whose rollback file is missing or short of its header changed nothing.
  Result<bool> landed = rbHeaderLanded(*t_, name(rb));
  if (!landed && !Is(landed.error(), ErrTargetAbsent)) return landed.error();
  if (!landed || !*landed) {
    if (landed) {
      if (Error e = t_->Remove(name(rb)); e && !Is(e, ErrTargetAbsent)) return e;
    }
    return t_->Remove(name("txn.json"));
  }
  Result<std::unique_ptr<rbIndex>> x = openRB(*t_, name(rb), gen);
  if (!x) return x.error();
  rbIndex& idx = **x;  // closed by its destructor on every way out
  if (idx.StoreID != meta.StoreID) return corrupt(fmt::format("{} belongs to another store", rb));

  Result<std::unique_ptr<File>> opened = t_->Open(name("current.img"));
  if (!opened) return opened.error();
  std::unique_ptr<File> img = std::move(*opened);
  fileCloser close_img{img};
  Result<Map> m = reloadMap();
  if (!m) return m.error();
  m->Recs.resize(blockCount(idx.SizeBefore));

  for (uint64_t i : idx.Order) {
    Result<std::vector<uint8_t>> old = idx.Block(i);
    if (!old) return old.error();
    if (!old->empty()) {
      if (IoResult r = img->WriteAt(*old, static_cast<int64_t>(i * BlockSize)); r.err) return r.err;
    }
    if (i < m->Recs.size()) m->Recs[i] = idx.Recs[i];
    ++replayed;
    if (replayed == 1 && CrashPoint(kCrashRecoverReplayed) != 0) return errInjectedCrash;
  }
  if (Error e = img->Truncate(static_cast<int64_t>(idx.SizeBefore))) return e;
  if (Error e = img->Sync()) return e;

  m->Size = idx.SizeBefore;
  m->Generation = meta.Generation;
  const std::string map_name = name("current.map");
  if (Error e = writeFile(*t_, map_name + ".tmp", m->encode(), false)) return e;
  if (CrashPoint(kCrashRecoverMapTmp) != 0) return errInjectedCrash;
  if (Error e = t_->Rename(map_name + ".tmp", map_name)) return e;

  if (Error e = idx.Close()) return e;
  if (Error e = t_->Remove(name(rb))) return e;
  if (Error e = t_->Remove(name("txn.json"))) return e;
  meta_ = meta;
  m_ = std::move(*m);
  return {};
}

}  // namespace vellbrim::local
