/*
 * Writes and reads rollback files, which keep the map record and compressed bytes of blocks as
 * they were before a write. A file is a header with the store id, one record per Add, and a finish
 * record with their count and digest. A writer is made by newRBWriter, then takes Add calls, then
 * Finish, then Close. openRB scans the records up to the first bad one and keeps the verdict on
 * the ending in finish_, so the good records of a cut file stay usable; Block then unpacks single
 * blocks on demand.
 */
#include "local/rollback.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "core/block_image.h"
#include "core/little_endian.h"
#include "local/store_files.h"
#include "local/store_format.h"

namespace vellbrim::local {

namespace {

constexpr char kRBMagic[] = "VLBRRB01";
constexpr char kFinishMagic[] = "VLBRRBF1";
// The header stores the length of the id in two bytes.
constexpr size_t kMaxStoreID = 65535;

// The largest frame the writer makes, for one whole block.
size_t maxFrame() { return ZSTD_compressBound(BlockSize); }

}  // namespace

// Six digits are a minimum: generation 1000000 gets seven, so names do not sort by generation and
// rbFiles compares the numbers.
std::string rbName(uint64_t generation) { return fmt::format("rb-{:06d}.dat", generation); }

// The prefix and suffix take 7 characters, so "rb-.dat" leaves no digits and is refused, as are
// signs, stray characters and numbers over 64 bits. Leading zeros are optional: rb-1.dat and
// rb-000001.dat both give 1.
std::optional<uint64_t> rbGeneration(std::string_view name) {
  if (!name.starts_with("rb-") || !name.ends_with(".dat")) return std::nullopt;
  std::string_view digits = name.substr(3, name.size() - 7);
  if (digits.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

std::vector<rbFile> rbFiles(const std::vector<std::string>& names) {
  std::vector<rbFile> out;
  for (const std::string& n : names) {
    if (std::optional<uint64_t> g = rbGeneration(n)) out.push_back({*g, n});
  }
  // Names of the same generation end up side by side, in the order listed. Prune relies on this to
  // count them as one generation.
  std::stable_sort(out.begin(), out.end(),
                   [](const rbFile& a, const rbFile& b) { return a.Generation < b.Generation; });
  return out;
}

rbWriter::rbWriter(std::unique_ptr<File> f, ZSTD_CCtx* cctx) : file_(std::move(f)), cctx_(cctx) {
  // Room for the largest record: head, frame and 4 bytes of CRC.
  rec_.reserve(rbRecordHead + maxFrame() + 4);
}

// Closing does not finish: a writer dropped before Finish leaves a file without its finish record.
rbWriter::~rbWriter() { (void)Close(); }

Result<std::unique_ptr<rbWriter>> newRBWriter(Target& t, std::string_view name, uint64_t generation,
                                              uint64_t size_before, uint64_t size_after,
                                              std::string_view store_id) {
  if (store_id.size() > kMaxStoreID) return Fail(Error::New("local: store id too long"));
  Result<std::unique_ptr<File>> f = t.Create(name);
  if (!f) return Fail(f.error());
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  // Each frame must carry its content size, because rbIndex::Block compares that size with the
  // block length before it decompresses.
  if (cctx == nullptr || ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 1)) ||
      ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 1))) {
    ZSTD_freeCCtx(cctx);
    (void)(*f)->Close();
    return Fail(Errorf("local: {}: cannot make a Zstandard encoder", name));
  }
  // From here the writer owns both file and encoder, so the error returns below release them
  // through its destructor.
  std::unique_ptr<rbWriter> w(new rbWriter(std::move(*f), cctx));
  std::string head(kRBMagic, 8);
  le::Put(head, generation, 8);
  le::Put(head, size_before, 8);
  le::Put(head, size_after, 8);
  le::Put(head, store_id.size(), 2);
  head.append(store_id);
  // An earlier file of this name may be longer; its records must not follow
  // the new ones.
  if (IoResult r = w->file_->WriteAt(bytesOf(head), 0); r.err) return Fail(r.err);
  if (Error e = w->file_->Truncate(static_cast<int64_t>(head.size()))) return Fail(e);
  w->off_ = static_cast<int64_t>(head.size());
  return w;
}

// Appends one record: block number, old map record, frame length C, frame, CRC. The offset, digest
// and count move only after the write succeeds, so a failed Add leaves them at the last good
// record. Empty bytes give C = 0 and no frame, which Block accepts only for a block that had no
// bytes in the old image.
Error rbWriter::Add(uint64_t i, const MapRec& old, std::span<const uint8_t> bytes) {
  rec_.clear();
  le::Put(rec_, i, 8);
  rec_.append(reinterpret_cast<const char*>(old.Digest.data()), old.Digest.size());
  le::Put(rec_, old.LastChanged, 4);
  le::Put(rec_, old.Flags, 4);
  le::Put(rec_, 0, 4);  // C, set below
  size_t c = 0;
  if (!bytes.empty()) {
    // The buffer is widened to the worst case for the encoder and then cut to the c bytes it used.
    rec_.resize(rbRecordHead + maxFrame());
    c = ZSTD_compress2(cctx_, rec_.data() + rbRecordHead, maxFrame(), bytes.data(), bytes.size());
    if (ZSTD_isError(c)) return Errorf("local: compress block {}: {}", i, ZSTD_getErrorName(c));
    rec_.resize(rbRecordHead + c);
  }
  // C sits at bytes 48 to 51, lowest byte first: a frame of 0x1234 bytes is stored as 34 12 00 00.
  // It must be in place before the CRC is taken.
  for (int k = 0; k < 4; ++k) rec_[48 + static_cast<size_t>(k)] = static_cast<char>(c >> (8 * k));
  le::Put(rec_, Crc32C(std::string_view(rec_)), 4);
  if (IoResult r = file_->WriteAt(bytesOf(rec_), off_); r.err) return r.err;
  // The digest covers the whole record with its CRC, in file order; openRB feeds its hasher the
  // same bytes.
  sum_.Update(std::string_view(rec_));
  off_ += static_cast<int64_t>(rec_.size());
  ++count_;
  return {};
}

// Flushes the records added so far; the file still counts as unfinished.
Error rbWriter::Sync() { return file_->Sync(); }

// Call once, after the last Add, since it closes the running digest. The record is 48 bytes:
// magic, count and SHA-256. The sync at the end also flushes any records not yet flushed.
Error rbWriter::Finish() {
  std::string fin(kFinishMagic, 8);
  le::Put(fin, count_, 8);
  Sha256Digest d = sum_.Finish();
  fin.append(reinterpret_cast<const char*>(d.data()), d.size());
  if (IoResult r = file_->WriteAt(bytesOf(fin), off_); r.err) return r.err;
  off_ += static_cast<int64_t>(fin.size());
  return file_->Sync();
}

// A second call does nothing and returns no error, so the destructor can follow an explicit Close.
Error rbWriter::Close() {
  if (closed_) return {};
  closed_ = true;
  ZSTD_freeCCtx(cctx_);
  cctx_ = nullptr;
  return file_->Close();
}

Result<int64_t> rbWriter::FileSize() { return file_->Size(); }

rbIndex::~rbIndex() { (void)Close(); }

Error rbIndex::Close() {
  if (closed_) return {};
  closed_ = true;
  ZSTD_freeDCtx(dctx_);
  dctx_ = nullptr;
  return file_->Close();
}

// The expected length comes from the size before the write, so the last block of the old image may
// be short and a block past its end has length 0.
Result<std::vector<uint8_t>> rbIndex::Block(uint64_t i) {
  auto it = Refs.find(i);
  if (it == Refs.end()) return Fail(Errorf("local: block {} is not in {}", i, Name));
  uint64_t want = blockLen(SizeBefore, i);
  if (it->second.size == 0) {
    if (want != 0) {
      return Fail(corrupt(fmt::format("{} block {}: no bytes for {} bytes", Name, i, want)));
    }
    return std::vector<uint8_t>();
  }
  std::vector<uint8_t> frame(it->second.size);
  IoResult r = file_->ReadAt(frame, it->second.off);
  // Reaching the end of the file is not an error here: the frame is cut to what was read, and the
  // checks below reject it if bytes are lacking.
  if (r.err && !Is(r.err, ErrEndOfData)) return Fail(r.err);
  frame.resize(r.n);
  unsigned long long content = ZSTD_getFrameContentSize(frame.data(), frame.size());
  // Also catches frames with an unknown size or a broken header, for which zstd returns values far
  // above any block length.
  if (content != want) {
    return Fail(corrupt(fmt::format("{} block {}: frame does not hold {} bytes", Name, i, want)));
  }
  std::vector<uint8_t> out(want);
  size_t n = ZSTD_decompressDCtx(dctx_, out.data(), out.size(), frame.data(), frame.size());
  if (ZSTD_isError(n) || n != want) {
    return Fail(corrupt(fmt::format("{} block {}: bad frame", Name, i)));
  }
  return out;
}

namespace {

// The finish record a complete file ends with, checked against what the scan
// found: n good records ending at off, with their digest sum.
Error checkFinish(File& f, std::string_view name, uint64_t fsize, uint64_t off, uint64_t n,
                  const std::optional<uint64_t>& last, const Sha256Digest& sum) {
  // Cannot go below zero: off starts after a header that fits in the file, and the scan steps only
  // over records that fit too.
  const uint64_t rest = fsize - off;
  if (rest == 0) {
    return corrupt(fmt::format("{} ends after {} record(s) without its finish record", name, n));
  }
  // Zero-filled, so with fewer than 48 bytes left the missing ones cannot pass for the magic.
  uint8_t fin[rbFinishSize] = {};
  const size_t want = static_cast<size_t>(std::min<uint64_t>(rest, rbFinishSize));
  if (IoResult r = f.ReadAt(std::span(fin, want), static_cast<int64_t>(off));
      r.err && !Is(r.err, ErrEndOfData)) {
    return r.err;
  }
  std::string_view v = textOf(fin);
  if (rest < rbFinishSize || v.substr(0, 8) != kFinishMagic) {
    // The bytes after the last good record are a damaged or cut record.
    std::string after = last ? fmt::format("after block {}", *last) : "the first";
    // The block number is the first field of a record, so 8 bytes are enough to name it. It comes
    // from a damaged record and serves only the message.
    if (rest >= 8) {
      return corrupt(fmt::format("{}: record {} ({}, naming block {}) is damaged or cut short",
                                 name, n + 1, after, le::U64(v, 0)));
    }
    return corrupt(fmt::format("{}: record {} ({}) is cut short", name, n + 1, after));
  }
  if (rest != rbFinishSize) {
    return corrupt(fmt::format("{}: {} bytes follow its finish record", name, rest - rbFinishSize));
  }
  if (le::U64(v, 8) != n) {
    return corrupt(fmt::format("{}: its finish record counts {} record(s), {} are readable", name,
                               le::U64(v, 8), n));
  }
  // Records that were swapped pass their own CRCs and the count, but not the digest over all of
  // them in order.
  if (std::memcmp(fin + 16, sum.data(), sum.size()) != 0) {
    return corrupt(fmt::format("{}: its records do not match the digest of its finish record",
                               name));
  }
  return {};
}

// Reads the fixed part first, since only that tells how long the store id is. Each part is checked
// against the file size before it is read, so a damaged id length is reported as corruption.
Result<rbHead> readRBHead(File& f, std::string_view name, uint64_t generation) {
  Result<int64_t> size = f.Size();
  if (!size) return Fail(size.error());
  rbHead out{.FileSize = static_cast<uint64_t>(*size)};
  if (out.FileSize < rbHeaderSize) {
    return Fail(corrupt(fmt::format("{} shorter than its header", name)));
  }
  uint8_t head[rbHeaderSize];
  if (IoResult r = f.ReadAt(head, 0); r.err && !Is(r.err, ErrEndOfData)) return Fail(r.err);
  std::string_view h = textOf(head);
  if (h.substr(0, 8) != kRBMagic) return Fail(corrupt(fmt::format("bad rollback magic in {}", name)));
  out.Generation = le::U64(h, 8);
  if (out.Generation != generation) {
    return Fail(corrupt(
        fmt::format("{} holds generation {}, not {}", name, out.Generation, generation)));
  }
  out.SizeBefore = le::U64(h, 16);
  out.SizeAfter = le::U64(h, 24);
  const size_t id_len = le::U16(h, 32);
  if (out.FileSize < rbHeaderSize + id_len) {
    return Fail(corrupt(fmt::format("{} shorter than its header", name)));
  }
  out.StoreID.assign(id_len, '\0');
  if (IoResult r = f.ReadAt(
          std::span(reinterpret_cast<uint8_t*>(out.StoreID.data()), id_len), rbHeaderSize);
      r.err && !Is(r.err, ErrEndOfData)) {
    return Fail(r.err);
  }
  out.Length = rbHeaderSize + id_len;
  return out;
}

}  // namespace

Result<rbHead> readRBHead(Target& t, std::string_view name, uint64_t generation) {
  Result<std::unique_ptr<File>> f = t.Open(name);
  if (!f) return Fail(f.error());
  Result<rbHead> h = readRBHead(**f, name, generation);
  (void)(*f)->Close();
  return h;
}

Result<std::unique_ptr<rbIndex>> openRB(Target& t, std::string_view name, uint64_t generation) {
  Result<std::unique_ptr<File>> f = t.Open(name);
  if (!f) return Fail(f.error());
  File& file = **f;
  // Closes the file on failures before the index owns it. Once the file has moved into x below,
  // the destructor of x does this.
  auto fail = [&](Error e) -> Result<std::unique_ptr<rbIndex>> {
    (void)file.Close();
    return Fail(std::move(e));
  };
  Result<rbHead> head = readRBHead(file, name, generation);
  if (!head) return fail(head.error());
  const uint64_t fsize = head->FileSize;
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  if (dctx == nullptr) return fail(Errorf("local: {}: cannot make a Zstandard decoder", name));
  std::unique_ptr<rbIndex> x(new rbIndex(std::move(*f), dctx));
  x->Name = std::string(name);
  x->Generation = head->Generation;
  x->SizeBefore = head->SizeBefore;
  x->SizeAfter = head->SizeAfter;
  x->StoreID = std::move(head->StoreID);

  // The larger of the two sizes bounds the block numbers: growing from 10 to 20 MiB allows 0 to 4,
  // and shrinking back allows the same.
  const uint64_t blocks = blockCount(std::max(x->SizeBefore, x->SizeAfter));
  std::vector<uint8_t> rec(rbRecordHead + maxFrame() + 4);
  Sha256Hasher sum;
  uint64_t off = head->Length;
  // A record head takes 52 bytes and the finish record 48, so in a complete file the loop ends
  // before it could take the finish record for another record.
  while (off + rbRecordHead <= fsize) {
    IoResult r = x->file_->ReadAt(std::span(rec.data(), rbRecordHead), static_cast<int64_t>(off));
    if (r.err || r.n != rbRecordHead) break;
    std::string_view head_view = textOf(std::span(rec.data(), rbRecordHead));
    uint64_t idx = le::U64(head_view, 0);
    uint64_t c = le::U32(head_view, 48);
    // These fields are not yet covered by a checked CRC. The bounds keep the next read inside both
    // rec and the file.
    if (c > maxFrame() || idx >= blocks || off + rbRecordHead + c + 4 > fsize) break;
    std::span<uint8_t> whole(rec.data(), rbRecordHead + c + 4);
    // Reads the head again together with the frame, so that the CRC and the digest run over one
    // unbroken span.
    r = x->file_->ReadAt(whole, static_cast<int64_t>(off));
    if (r.err || r.n != whole.size()) break;
    std::string_view all = textOf(whole);
    if (Crc32C(all.substr(0, rbRecordHead + c)) != le::U32(all, rbRecordHead + c)) break;
    sum.Update(all);
    MapRec old;
    std::memcpy(old.Digest.data(), rec.data() + 8, old.Digest.size());
    old.LastChanged = le::U32(all, 40);
    old.Flags = le::U32(all, 44);
    // Keeps only the position and length of the frame; the bytes stay in the file until Block asks
    // for them. A repeated block number replaces the earlier entry here, while Order lists both.
    x->Refs[idx] = rbRef{static_cast<int64_t>(off + rbRecordHead), static_cast<uint32_t>(c)};
    x->Recs[idx] = old;
    x->Order.push_back(idx);
    off += rbRecordHead + c + 4;
  }
  std::optional<uint64_t> last;
  if (!x->Order.empty()) last = x->Order.back();
  // A bad ending does not fail openRB. It is stored beside the records that passed, and their
  // number and last block go into its message.
  x->finish_ = checkFinish(*x->file_, name, fsize, off, x->Order.size(), last, sum.Finish());
  return x;
}

// Tells whether the header reached the disk at all: a file that is too short, or whose header is
// all zeros, gives false. A failed read is returned as an error and not as false. The magic is not
// looked at, so other wrong bytes count as landed and are left for readRBHead to report.
Result<bool> rbHeaderLanded(Target& t, std::string_view name) {
  Result<std::unique_ptr<File>> f = t.Open(name);
  if (!f) return Fail(f.error());
  Result<bool> landed = [&]() -> Result<bool> {
    Result<int64_t> size = (*f)->Size();
    if (!size) return Fail(size.error());
    uint8_t head[rbHeaderSize] = {};
    if (static_cast<uint64_t>(*size) < rbHeaderSize) return false;
    if (IoResult r = (*f)->ReadAt(head, 0); r.err && !Is(r.err, ErrEndOfData)) return Fail(r.err);
    if (std::all_of(std::begin(head), std::end(head), [](uint8_t b) { return b == 0; })) {
      return false;
    }
    // The id must fit as well: a 7-byte store id needs at least 34 + 7 = 41 bytes.
    return static_cast<uint64_t>(*size) >= rbHeaderSize + le::U16(textOf(head), 32);
  }();
  (void)(*f)->Close();
  return landed;
}

}  // namespace vellbrim::local
