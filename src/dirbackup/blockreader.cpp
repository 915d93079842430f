/*
 * Rebuilds files from a format-2 catalogue's block rows and tests whether a pack is long enough
 * for its catalogue. restoreV2File loads one file's rows, compares their furthest end with the
 * pack's size, and lets writeRestoredFile run ReadFileBlocks, which reads, decodes and verifies a
 * block before passing it to the sink. The refusing checks share refuseShortPack, where a negative
 * size means unknown and passes. PackUntrustedOn serves a run that wants to append, and reports a
 * mismatch as a reason to rebuild rather than as an error.
 */
#include "dirbackup/blockreader.h"

#include "core/block_image.h"
#include "core/encoding.h"
#include "core/syserror.h"
#include "dirbackup/blockwriter.h"
#include "dirbackup/packformat.h"
#include "dirbackup/packset.h"
#include "dirbackup/restore_output.h"

namespace vellbrim::dirbackup {
// The selected columns must keep the order blockRowOf reads them in. A key without rows gives an
// empty list, not an error; ReadFileBlocks notices missing blocks by comparing the count with the
// file's size.
Result<std::vector<BlockRef>> FileBlocks(Catalog& cat, const std::string& key) {
  Result<Stmt> st = cat.db->Query(
      "SELECT b.id, b.sha256, b.raw_len, b.offset, b.stored_len, b.codec FROM file_blocks fb "
      "JOIN blocks b ON b.id = fb.block_id WHERE fb.path = ? ORDER BY fb.seq",
      {key});
  if (!st) return Fail(st.error());
  std::vector<BlockRef> out;
  while (true) {
    Result<bool> row = st->Step();
    if (!row) return Fail(row.error());
    if (!*row) return out;
    size_t hash_len = 0;
    std::optional<BlockRef> b = blockRowOf(*st, &hash_len);
    if (!b) return Fail(Errorf("{}: a block row holds a {} byte hash, want 32", key, hash_len));
    out.push_back(*b);
  }
}

std::optional<BlockRef> blockRowOf(const Stmt& st, size_t* hash_len) {
  const std::string hash = st.BlobBytes(1);
  *hash_len = hash.size();
  // Tested before the copy below, which would run past the fixed 32-byte array if the stored hash
  // were longer.
  if (hash.size() != sizeof(Sha256Digest)) return std::nullopt;
  BlockRef b{.ID = st.Int64(0),
             .SHA256 = {},
             .RawLen = st.Int64(2),
             .Offset = st.Int64(3),
             .StoredLen = st.Int64(4),
             .Codec = static_cast<int>(st.Int64(5))};
  std::copy(hash.begin(), hash.end(), b.SHA256.begin());
  return b;
}

Result<int64_t> BlockCount(Catalog& cat) {
  Result<Stmt> st = cat.db->QueryRow("SELECT COUNT(*) FROM blocks");
  if (!st) return Fail(st.error());
  return st->Int64(0);
}

// Blocks at offset 0 with 100 stored bytes and at 100 with 50 give 150. Bytes in the pack that no
// block names do not count.
Result<int64_t> PackCoverage(Catalog& cat) {
  Result<Stmt> st = cat.db->QueryRow("SELECT COALESCE(MAX(offset + stored_len), 0) FROM blocks");
  if (!st) return Fail(st.error());
  return st->Int64(0);
}

namespace {

// Only a pack that is too short is refused: with a coverage of 150, sizes of 150 and above pass
// and 149 fails. Extra bytes at the end do no harm to the rows, which never point at them.
Error refuseShortPack(int64_t coverage, int64_t pack_size) {
  if (pack_size < 0 || coverage <= pack_size) return {};
  return Errorf(
      "this catalogue describes {} bytes of pack but the pack holds {}: the pack was truncated "
      "or rebuilt under it, so restoring from it could write partial files and it is refused",
      coverage, pack_size);
}

}  // namespace

Error CheckPackTrusted(Catalog& cat, int64_t pack_size) {
  if (pack_size < 0) return {};
  Result<int> format = PackFormat(cat);
  if (!format) return format.error();
  // Format-1 packs pass untested here, because their extents are in the files table, which
  // checkV1ExtentsWithin reads.
  if (*format < PackFormatV2) return {};
  Result<int64_t> coverage = PackCoverage(cat);
  if (!coverage) return coverage.error();
  return refuseShortPack(*coverage, pack_size);
}

// Rows with a negative offset are left out of the maximum. If no row remains the coverage is 0,
// which fits a pack of any size.
Error checkV1ExtentsWithin(Catalog& cat, int64_t pack_size) {
  if (pack_size < 0) return {};
  Result<Stmt> st = cat.db->QueryRow(
      "SELECT COALESCE(MAX(archive_offset + archive_length), 0) FROM files "
      "WHERE archive_offset >= 0");
  if (!st) return st.error();
  return refuseShortPack(st->Int64(0), pack_size);
}

Error checkBlocksWithin(const std::vector<BlockRef>& blocks, int64_t pack_size) {
  int64_t end = 0;
  for (const BlockRef& b : blocks) end = std::max(end, b.Offset + b.StoredLen);
  return refuseShortPack(end, pack_size);
}

int64_t packSourceSize(ExtentSource& src) { return src.PackSize(); }

// A failed Stat turns into -1, which switches the length test off; a pack that is too short then
// shows up as a short read in ReadFileBlocks.
int64_t FileSource::PackSize() {
  Result<FileInfo> st = f_.Stat();
  return st ? st->Size : -1;
}

Result<PackTrust> PackUntrustedOn(const Dest* d, Catalog& cat, const std::string& tail) {
  Result<int> format = PackFormat(cat);
  if (!format) return Fail(format.error());
  if (*format < PackFormatV2) return PackTrust{};
  Result<int64_t> total = PackBytesOn(d, tail);
  if (!total) return Fail(total.error());
  // A total of 0 can mean an empty pack or none at all, and only the stat tells them apart. A
  // missing pack is untrusted even when the catalogue has no blocks, while an existing empty one
  // goes on to the coverage test, as does a stat that failed for another reason.
  if (*total == 0) {
    Result<FileInfo> st = stat(d, tail);
    if (!st && Is(st.error(), ErrNotExist)) {
      return PackTrust{.untrusted = true,
                       .reason = "the catalogue describes blocks but the pack is not there"};
    }
  }
  Result<int64_t> coverage = PackCoverage(cat);
  if (!coverage) return Fail(coverage.error());
  if (*coverage > *total) {
    return PackTrust{
        .untrusted = true,
        .reason = fmt::format("this catalogue describes {} bytes of pack but {} and its segments "
                              "hold {}: it does not describe this pack, so the run rebuilds "
                              "instead of appending to it",
                              *coverage, tail, *total)};
  }
  return PackTrust{};
}

Result<std::unique_ptr<v2Reader>> newV2Reader(Catalog& cat) {
  std::unique_ptr<v2Reader> r(new v2Reader(cat));
  Result<std::unique_ptr<blockDecoder>> dec = blockDecoder::New();
  if (!dec) return Fail(dec.error());
  r->dec_ = std::move(*dec);
  return r;
}

v2Reader::~v2Reader() { Close(); }

// After this, raw blocks can still be read, but a compressed one fails with the closed error.
void v2Reader::Close() { dec_.reset(); }

// Makes no test of the pack's length. restoreV2File calls ReadFileBlocks directly instead, so that
// the list it tested is the very list that is read.
ReadCount v2Reader::ReadFile(ExtentSource& src, const ContentSink& out, const File& f) {
  Result<std::vector<BlockRef>> blocks = FileBlocks(cat_, f.Path);
  if (!blocks) return {0, blocks.error().Wrapf("{}: read its block list", f.Path)};
  return ReadFileBlocks(src, *blocks, out, f);
}

ReadCount v2Reader::ReadFileBlocks(ExtentSource& src, const std::vector<BlockRef>& blocks,
                                   const ContentSink& out, const File& f) {
  const std::string& key = f.Path;
  // Rounds up: 2.5 MiB needs 3 blocks, exactly 1 MiB needs 1, and an empty file must have none.
  const int64_t want_blocks = f.Size <= 0 ? 0 : (f.Size + BlockSize - 1) / BlockSize;
  if (static_cast<int64_t>(blocks.size()) != want_blocks) {
    return {0, Errorf("{}: the catalogue lists {} blocks, but a {} byte file is {} blocks of {} "
                      "bytes",
                      key, blocks.size(), f.Size, want_blocks, BlockSize)};
  }
  Sha256Hasher whole;
  int64_t written = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const BlockRef& b = blocks[i];
    if (b.StoredLen < 1 || b.StoredLen > v2MaxBlockAttempt || b.RawLen < 1 ||
        b.RawLen > BlockSize) {
      return {written, Errorf("{}: block {} has an impossible length (raw {}, stored {}), so the "
                              "catalogue is corrupt",
                              key, i, b.RawLen, b.StoredLen)};
    }
    std::vector<uint8_t> stored(static_cast<size_t>(b.StoredLen));
    IOResult r = src.ReadAt(stored, b.Offset);
    // The byte count decides, not the error: a full read that also reports the end of data is
    // accepted, and a short one fails even when the source gave no error.
    if (r.n < stored.size()) {
      Error cause = r.err;
      if (!cause || Is(cause, ErrEndOfData)) cause = ErrUnexpectedEndOfData;
      return {written, cause.Wrapf("{}: block {}: read {} bytes at {} of the pack", key, i,
                                   b.StoredLen, b.Offset)};
    }
    // Refers either to stored or to the decoder's buffer, which the next Decode overwrites, so the
    // sink has to use or copy the bytes before it returns.
    std::span<const uint8_t> raw;
    if (b.Codec == BlockCodecRaw) {
      raw = stored;
    } else if (b.Codec == BlockCodecZstd) {
      if (dec_ == nullptr) return {written, Error::New("the block decompressor is closed")};
      // Exactly the recorded length: a frame that holds more fails here,
      // whatever size its header claims.
      Result<std::span<const uint8_t>> content =
          dec_->Decode(stored, static_cast<size_t>(b.RawLen));
      if (!content) return {written, content.error().Wrapf("{}: block {}: decompress", key, i)};
      if (content->empty()) {
        return {written, Errorf("{}: block {}: it decompressed to nothing", key, i)};
      }
      raw = *content;
    } else {
      return {written, Errorf("{}: block {}: stored with codec {}, which this agent does not know",
                              key, i, b.Codec)};
    }
    // Catches a raw block whose stored length differs from RawLen and a frame that decoded to less
    // than it; a frame holding more has already failed in Decode.
    if (static_cast<int64_t>(raw.size()) != b.RawLen) {
      return {written, Errorf("{}: block {}: it holds {} bytes, the catalogue says {}", key, i,
                              raw.size(), b.RawLen)};
    }
    const Sha256Digest got = Sha256(raw);
    if (got != b.SHA256) {
      return {written, Errorf("{}: block {} does not match its recorded hash: {} != {}", key, i,
                              HexEncode(got), HexEncode(b.SHA256))};
    }
    // The sink receives a block before the whole file is verified, so what it has taken counts as
    // good only if this method returns no error.
    if (Error err = out(raw)) return {written, err};
    whole.Update(raw);
    written += static_cast<int64_t>(raw.size());
  }
  // The right number of blocks can still hold too few bytes: three blocks of 0.5 MiB pass the
  // count for a 2.5 MiB file but add up to 1.5.
  if (written != f.Size) {
    return {written, Errorf("{}: rebuilt {} bytes, the catalogue says {}", key, written, f.Size)};
  }
  const std::string sum = HexEncode(whole.Finish());
  // Each block matched its own hash, but only the whole hash shows that they are the right blocks
  // in the right order.
  if (sum != f.SHA256) {
    return {written, Errorf("{}: rebuilt content does not match the recorded hash: {} != {}", key,
                            sum, f.SHA256)};
  }
  return {written, {}};
}

ReadCount restoreV2File(ExtentSource& src, Catalog& cat, const File& f,
                        const std::string& output, const PublishedFunc& published) {
  // Only the blocks this file lists are tested against the pack's length:
  // a scan of every block row would cost more than the restore of a small
  // file, and the blocks read are each verified by their hash.
  Result<std::vector<BlockRef>> blocks = FileBlocks(cat, f.Path);
  if (!blocks) return {0, blocks.error().Wrapf("{}: read its block list", f.Path)};
  if (Error err = checkBlocksWithin(*blocks, packSourceSize(src))) return {0, err};
  Result<std::unique_ptr<v2Reader>> reader = newV2Reader(cat);
  if (!reader) return {0, reader.error()};
  // The block list, the length test and the decoder come first, so a failure in any of them
  // returns before writeRestoredFile is called.
  return writeRestoredFile(
      output, f.Mode,
      [&](const ContentSink& sink) { return (*reader)->ReadFileBlocks(src, *blocks, sink, f); },
      published);
}

}  // namespace vellbrim::dirbackup
