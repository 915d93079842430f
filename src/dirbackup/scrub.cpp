/*
 * Reads sealed segments again and compares their bytes with the catalogue. ScrubPack makes one
 * scrubRun, which lists the recorded segments, opens the pack, refuses it if one is absent, and
 * works through them in the order of orderSegmentsForScrub. ScrubSegment cuts a segment into
 * spans, hands each to scrubExtents or scrubBlocks according to the pack format, and stores the
 * offset reached before it takes the next. The statistics are shared by all these steps: their
 * byte count is also what the budget is measured against.
 */
#include "dirbackup/scrub.h"

#include <algorithm>
#include <limits>

#include "core/block_image.h"
#include "core/encoding.h"
#include "core/hash.h"
#include "dirbackup/appender.h"
#include "dirbackup/blockreader.h"
#include "dirbackup/blockwriter.h"
#include "dirbackup/packformat.h"
#include "dirbackup/space.h"

namespace vellbrim::dirbackup {

// Both values are read when a scrubRun is made, so a change counts from the next run on.
int64_t ScrubBytesPerRun = int64_t{20} << 30;
int64_t ScrubRangeBytes = int64_t{2} << 30;

namespace {

constexpr int64_t kMiB = int64_t{1} << 20;
// Format 1 streams each extent through the hash in pieces of this size.
constexpr int64_t kExtentReadBytes = kMiB;
// A block's content never exceeds one block; one byte more tells a frame
// that holds more from one that holds exactly that.
constexpr size_t kBlockContentRoom = static_cast<size_t>(BlockSize) + 1;

const char kHashMismatchWarning[] = "a sealed segment holds bytes that do not match the catalogue";

// Takes the mismatch by value and logs it before moving it into the list. A warning is logged only
// where the content has the right length and the wrong hash; the other kinds are just collected.
void Mismatch(ScrubStats& stats, const Logger& log, ScrubMismatch m, bool warn) {
  if (warn) {
    log.Warn(kHashMismatchWarning,
             {{"path", m.Path}, {"segment", m.Segment}, {"offset", m.Offset}, {"why", m.Reason}});
  }
  stats.Mismatches.push_back(std::move(m));
}

// size is the file's own length, length that of its extent in the pack; scrubExtents wants the
// bytes it read to equal both.
struct ExtentRow {
  std::string path;
  int64_t size = 0;
  int64_t offset = 0;
  int64_t length = 0;
  std::string sha256;
};

// lo and hi are offsets in the whole pack set, and segment serves only the error text. The range
// is half open: an extent that begins exactly at hi is left to the next span, so neighbouring
// spans do not read it twice.
Result<std::vector<ExtentRow>> ExtentsIn(Catalog& cat, const std::string& segment, int64_t lo,
                                         int64_t hi) {
  auto fail = [&](const Error& e) {
    return Fail(e.Wrapf("list the files in {} between {} and {}", segment, lo, hi));
  };
  Result<Stmt> st = cat.db->Query(
      "SELECT path, size, archive_offset, archive_length, sha256 FROM files WHERE "
      "archive_offset >= 0 AND archive_offset >= ? AND archive_offset < ? ORDER BY "
      "archive_offset",
      {lo, hi});
  if (!st) return fail(st.error());
  std::vector<ExtentRow> rows;
  while (true) {
    Result<bool> row = st->Step();
    if (!row) return Fail(row.error());
    if (!*row) return rows;
    rows.push_back(ExtentRow{.path = st->Text(0),
                             .size = st->Int64(1),
                             .offset = st->Int64(2),
                             .length = st->Int64(3),
                             .sha256 = st->Text(4)});
  }
}

Result<std::vector<BlockRef>> BlocksIn(Catalog& cat, const std::string& segment, int64_t lo,
                                       int64_t hi) {
  Result<Stmt> st = cat.db->Query(
      "SELECT id, sha256, raw_len, offset, stored_len, codec FROM blocks WHERE offset >= ? AND "
      "offset < ? ORDER BY offset",
      {lo, hi});
  if (!st) {
    return Fail(st.error().Wrapf("list the blocks in {} between {} and {}", segment, lo, hi));
  }
  std::vector<BlockRef> rows;
  while (true) {
    Result<bool> row = st->Step();
    if (!row) return Fail(row.error());
    if (!*row) return rows;
    size_t hash_len = 0;
    std::optional<BlockRef> b = blockRowOf(*st, &hash_len);
    // A hash of the wrong length makes the row unusable for a comparison, so it ends the listing
    // with an error and is not reported as a mismatch.
    if (!b) {
      return Fail(Errorf("a block row in {} holds a {} byte hash, want 32", segment, hash_len));
    }
    rows.push_back(*b);
  }
}

int64_t Mib(int64_t n) { return n / kMiB; }

}  // namespace

std::vector<SegmentRow> orderSegmentsForScrub(const std::vector<SegmentRow>& rows) {
  std::vector<SegmentRow> partial, rest;
  for (const SegmentRow& r : rows) {
    // Only an offset strictly inside the segment counts as started. With a length of 100, an
    // offset of 40 is partial, while 0 and 100 both go with the rest, and ScrubSegment starts
    // those from the beginning.
    if (r.ScrubOffset > 0 && r.ScrubOffset < r.Length) {
      partial.push_back(r);
    } else {
      rest.push_back(r);
    }
  }
  std::sort(partial.begin(), partial.end(), [](const SegmentRow& a, const SegmentRow& b) {
    if (a.ScrubUpdatedAt != b.ScrubUpdatedAt) return a.ScrubUpdatedAt < b.ScrubUpdatedAt;
    // std::sort does not keep the order of equal elements, so equal times need the index to give a
    // repeatable order.
    return a.Index < b.Index;
  });
  for (const SegmentRow& r : segmentRowsAscending(rest)) partial.push_back(r);
  return partial;
}

Result<int64_t> scrubExtents(const Context& ctx, PackSet& set, Catalog& cat,
                             const std::string& segment, int64_t lo, int64_t hi,
                             ScrubStats& stats, const Logger& log) {
  Result<std::vector<ExtentRow>> rows = ExtentsIn(cat, segment, lo, hi);
  if (!rows) return Fail(rows.error());
  std::vector<uint8_t> buf(static_cast<size_t>(kExtentReadBytes));
  // Starting from hi lets a span without any extent still move the scrub forward.
  int64_t next = hi;
  for (const ExtentRow& row : *rows) {
    if (Error err = ctx.Err()) return Fail(err);
    if (row.length <= 0) continue;
    // An impossible length reads to the pack's end and no further.
    Sha256Hasher h;
    int64_t got = 0;
    while (got < row.length) {
      const size_t n = static_cast<size_t>(std::min(row.length - got, kExtentReadBytes));
      IOResult r = set.ReadAt(std::span<uint8_t>(buf.data(), n), row.offset + got);
      h.Update(std::span<const uint8_t>(buf.data(), r.n));
      // Bytes that came with an error are counted before the error is looked at, so the message
      // tells how far the read got.
      got += static_cast<int64_t>(r.n);
      // The end of the pack is no failure here; it leaves got short, and the row is reported as a
      // mismatch below.
      if (r.err && !Is(r.err, ErrEndOfData)) {
        return Fail(r.err.Wrapf("{}: read {} bytes of its extent", row.path, got));
      }
      // At the end of the data further reads would bring nothing and got would stop growing, so a
      // short read has to end the loop.
      if (r.n < n) break;
    }
    stats.Bytes += got;
    ++stats.Files;
    // An extent may run past hi, and the next span must start behind it. The sum saturates because
    // the length comes from the catalogue and may be too large to add.
    next = std::max(next, addSaturating(row.offset, row.length));
    ScrubMismatch m{.Path = row.path, .Segment = segment, .Offset = row.offset, .Reason = {}};
    // The hash is worth comparing only when the whole extent was read and is as long as the file.
    // With a length and size of 100 and a pack that ends after 60 bytes, the reason says 60
    // against 100 and no hash is given.
    if (got == row.length && got == row.size) {
      const std::string digest = HexEncode(h.Finish());
      if (digest == row.sha256) continue;
      m.Reason = fmt::format("it hashes to {} and the catalogue recorded {}", digest, row.sha256);
      Mismatch(stats, log, std::move(m), true);
    } else {
      m.Reason = fmt::format("its extent is {} bytes and the file is {}", got, row.size);
      Mismatch(stats, log, std::move(m), false);
    }
  }
  return next;
}

// scrubBlocks asks this only for a block that failed, so good blocks cost no lookup. The fallback
// text stands in the Path field of the mismatch.
std::string pathOfBlock(Catalog& cat, int64_t id) {
  Result<Stmt> st =
      cat.db->QueryRow("SELECT path FROM file_blocks WHERE block_id = ? LIMIT 1", {id});
  if (st && !st->IsNull(0)) return st->Text(0);
  return fmt::format("block {} (no file references it)", id);
}

// Works like scrubExtents, with one difference to keep in mind: a block that cannot be read in
// full ends the scrub with an error, while an extent cut short is only a mismatch.
Result<int64_t> scrubBlocks(const Context& ctx, PackSet& set, Catalog& cat,
                            const std::string& segment, int64_t lo, int64_t hi, ScrubStats& stats,
                            std::unique_ptr<blockDecoder>& dec, const Logger& log) {
  Result<std::vector<BlockRef>> rows = BlocksIn(cat, segment, lo, hi);
  if (!rows) return Fail(rows.error());
  std::vector<uint8_t> buf(static_cast<size_t>(v2MaxBlockAttempt));
  int64_t next = hi;
  for (const BlockRef& b : *rows) {
    if (Error err = ctx.Err()) return Fail(err);
    auto mismatch = [&](std::string reason, bool warn) {
      Mismatch(stats, log,
               ScrubMismatch{.Path = pathOfBlock(cat, b.ID),
                             .Segment = segment,
                             .Offset = b.Offset,
                             .Reason = std::move(reason)},
               warn);
    };
    // This must come before the read: buf holds v2MaxBlockAttempt bytes, and a larger StoredLen
    // would make the span reach past it. A row rejected here adds nothing to the bytes read.
    if (b.StoredLen < 1 || b.StoredLen > v2MaxBlockAttempt || b.RawLen < 1 ||
        b.RawLen > BlockSize) {
      mismatch(fmt::format("the row has an impossible length (raw {}, stored {})", b.RawLen,
                           b.StoredLen),
               false);
      continue;
    }
    std::span<uint8_t> stored(buf.data(), static_cast<size_t>(b.StoredLen));
    IOResult r = set.ReadAt(stored, b.Offset);
    if (r.n < stored.size()) {
      Error cause = r.err;
      // A short read may come with no error or with a plain end of data; both become the
      // unexpected-end error, so the wrapped message always has a cause.
      if (!cause || Is(cause, ErrEndOfData)) cause = ErrUnexpectedEndOfData;
      return Fail(cause.Wrapf("read block at {} from {}", b.Offset, segment));
    }
    stats.Bytes += b.StoredLen;
    // A block that straddles hi moves the next span behind it: with hi at 1000, a block at 990 of
    // 50 stored bytes gives 1040.
    next = std::max(next, b.Offset + b.StoredLen);
    std::span<const uint8_t> content;
    if (b.Codec == BlockCodecRaw) {
      content = stored;
    } else if (b.Codec == BlockCodecZstd) {
      // dec belongs to the caller, so the decoder made here serves the later spans and segments
      // too, and a pack without zstd blocks never makes one.
      if (!dec) {
        Result<std::unique_ptr<blockDecoder>> made = blockDecoder::New();
        if (!made) return Fail(made.error());
        dec = std::move(*made);
      }
      Result<std::span<const uint8_t>> out = dec->Decode(stored, kBlockContentRoom);
      // Content over the limit shows up either as ErrBlockTooLarge or as a result of BlockSize + 1
      // bytes. Both get the same reason; any other decoding error keeps its own message.
      if (!out || out->size() > static_cast<size_t>(BlockSize)) {
        const std::string why =
            !out && !Is(out.error(), ErrBlockTooLarge)
                ? out.error().Message()
                : fmt::format("its content is larger than {} bytes", BlockSize);
        mismatch("it does not decompress: " + why, false);
        continue;
      }
      content = *out;
    } else {
      mismatch(fmt::format("it is stored with codec {}, which this agent does not know", b.Codec),
               false);
      continue;
    }
    // Counted only once there is content to compare. Blocks with an unknown codec or a failed
    // decode are missing here, though their stored bytes are in stats.Bytes.
    ++stats.Blocks;
    if (static_cast<int64_t>(content.size()) != b.RawLen) {
      mismatch(fmt::format("it holds {} bytes and the catalogue says {}", content.size(),
                           b.RawLen),
               false);
      continue;
    }
    // The recorded hash is that of the content after decompression, not of the stored bytes.
    const Sha256Digest got = Sha256(content);
    if (got != b.SHA256) {
      mismatch(fmt::format("it hashes to {} and the catalogue recorded {}", HexEncode(got),
                           HexEncode(b.SHA256)),
               true);
    }
  }
  return next;
}

namespace {

// The state of one run: the budget, the format, the decoder and the statistics. It keeps
// references to the catalogue and the options, so both must outlive it.
class scrubRun {
 public:
  // The span is held at 1 or more because a span of 0 would leave the offset where it is and the
  // loop in ScrubSegment would not end.
  scrubRun(Catalog& cat, const ScrubOptions& opt)
      : cat_(cat),
        opt_(opt),
        log_(opt.Log != nullptr ? *opt.Log : Logger::Default()),
        budget_(opt.Budget < 1 ? ScrubBytesPerRun : opt.Budget),
        span_(std::max<int64_t>(ScrubRangeBytes, 1)) {}

  Error Run(const std::string& packPath) {
    Result<SegmentRows> recorded = cat_.Segments();
    if (!recorded) return recorded.error();
    // Without sealed segments the pack is not even opened, and ran_ stays false so that LogClean
    // claims nothing.
    if (!recorded->hasTable || recorded->rows.empty()) return {};
    ran_ = true;
    Result<std::unique_ptr<PackSet>> set = openPackSet(opt_.Dest, packPath, false);
    if (!set) return set.error().Wrap("open the pack to scrub it");
    // The set is closed whether or not the scrub failed. The scrub's error comes first; an error
    // from closing is returned only when there is no other.
    Error err = Scrub(**set, recorded->rows);
    Error closed = (*set)->Close();
    return err ? err : closed;
  }

  // "scrub clean" after a run over sealed segments that found nothing.
  void LogClean() const {
    if (!ran_ || !stats.Mismatches.empty()) return;
    log_.Info("scrub clean", {{"segments", stats.Segments},
                              {"in_progress", stats.InProgress},
                              {"blocks", stats.Blocks},
                              {"files", stats.Files},
                              {"mib", Mib(stats.Bytes)},
                              {"budget_mib", Mib(budget_)}});
  }

  ScrubStats stats;

 private:
  Clock::time_point now() const { return opt_.Now ? opt_.Now() : Now(); }

  Error Scrub(PackSet& set, const std::vector<SegmentRow>& rows) {
    if (Error err = set.CheckAgainst(cat_)) return err;
    const std::vector<Segment> on_disk = set.Segments();
    // All recorded segments are looked for before the first byte is read, so a refused run leaves
    // no progress behind. The start of each segment is summed from the lengths on disk, and a gap
    // would shift every segment after it.
    for (const SegmentRow& r : rows) {
      const bool there = std::any_of(on_disk.begin(), on_disk.end(),
                                     [&](const Segment& s) { return s.Index == r.Index; });
      if (!there) {
        return Errorf(
            "the catalogue records sealed segment {} and it is not on disk: the pack cannot be "
            "scrubbed until it is back, so it is refused",
            SegmentName(r.Index));
      }
    }
    Result<int> format = PackFormat(cat_);
    if (!format) return format.error();
    format_ = *format;
    for (const SegmentRow& r : orderSegmentsForScrub(rows)) {
      if (Error err = opt_.Ctx.Err()) return err;
      const std::string name = SegmentName(r.Index);
      // Checked between segments, and ScrubSegment checks again between spans. Segments not
      // reached keep their stored state and wait for a later run.
      if (stats.Bytes >= budget_) {
        if (stats.Segments + stats.InProgress > 0) {
          log_.Info("scrub budget spent; the next run starts at this segment",
                    {{"segment", name},
                     {"read_mib", Mib(stats.Bytes)},
                     {"budget_mib", Mib(budget_)}});
        }
        break;
      }
      // Where the segment begins in the pack set's byte space: behind segments of 100 and 50 bytes
      // the base is 150. The catalogue's scrub offsets count from the segment's start, so the base
      // is added before reading and taken off again afterwards.
      int64_t base = 0;
      for (const Segment& s : on_disk) {
        if (s.Index < r.Index) base += s.Length;
      }
      if (Error err = ScrubSegment(set, r, name, base)) return err;
    }
    return {};
  }

  // Scrubs one segment as far as the budget reaches. A segment with
  // nothing planned is passed over untouched.
  Error ScrubSegment(PackSet& set, const SegmentRow& r, const std::string& name, int64_t base) {
    const int64_t length = r.Length;
    int64_t offset = r.ScrubOffset;
    // A stored offset outside the segment cannot be resumed from, so the scrub starts over at its
    // first byte.
    if (offset < 0 || offset >= length) offset = 0;
    const int64_t planned = std::min(budget_ - stats.Bytes, length - offset);
    if (planned < 1) return {};
    log_.Info("scrub starting", {{"segment", name},
                                 {"offset", offset},
                                 {"planned_bytes", planned},
                                 {"segment_bytes", length},
                                 {"resumed", offset > 0},
                                 {"budget_mib", Mib(budget_)}});
    while (offset < length) {
      if (Error err = opt_.Ctx.Err()) return err;
      const int64_t left = budget_ - stats.Bytes;
      if (left < 1) break;
      // A segment of 5 GiB with spans of 2 GiB and enough budget goes in steps of 2, 2 and 1. The
      // budget limits where extents or blocks may begin; the last one is still read whole, so a
      // run can go somewhat over it.
      const int64_t span = std::min({span_, length - offset, left});
      const int64_t lo = base + offset;
      const int64_t hi = lo + span;
      Result<int64_t> next =
          format_ == PackFormatV1
              ? scrubExtents(opt_.Ctx, set, cat_, name, lo, hi, stats, log_)
              : scrubBlocks(opt_.Ctx, set, cat_, name, lo, hi, stats, dec_, log_);
      if (!next) return next.error();
      // next is a pack offset and at least hi, so every pass moves on by at least one byte. It is
      // cut to the segment's length because the last extent read may claim to end beyond it.
      offset = std::min(length, std::max(offset, *next - base));
      // Stored after each span, so a run that is stopped loses at most the span it was in. At the
      // end of the segment nothing is noted here; noteSegmentScrubbed records that below.
      if (offset < length) {
        if (Error err = cat_.noteSegmentScrubProgress(r.Index, length, offset, now())) {
          return err;
        }
        crashPoint("scrub-progress-noted");
      }
      log_.Info("scrub progress", {{"segment", name},
                                   {"offset", offset},
                                   {"segment_bytes", length},
                                   {"read_mib", Mib(stats.Bytes)},
                                   {"budget_mib", Mib(budget_)}});
    }
    // Errors have returned already, so the loop can leave a rest only when the budget is used up.
    if (offset < length) {
      ++stats.InProgress;
      log_.Info("scrub paused inside a sealed segment; the next run continues from here",
                {{"segment", name}, {"offset", offset}, {"segment_bytes", length}});
      return {};
    }
    // The segment counts as scrubbed only after the catalogue has taken the note. Mismatches do
    // not hold this back: they are reported in the statistics, and the segment still counts as
    // read to its end.
    if (Error err = cat_.noteSegmentScrubbed(r.Index, now())) return err;
    crashPoint("scrub-segment-finished");
    ++stats.Segments;
    // bytes is this segment's length, but blocks, files and mismatches are totals of the run so
    // far.
    log_.Info("scrubbed a sealed segment", {{"segment", name},
                                            {"bytes", length},
                                            {"blocks", stats.Blocks},
                                            {"files", stats.Files},
                                            {"mismatches", stats.Mismatches.size()}});
    return {};
  }

  Catalog& cat_;
  const ScrubOptions& opt_;
  Logger log_;
  int64_t budget_;
  int64_t span_;
  // A placeholder until Scrub has read the format from the catalogue, which happens before the
  // first segment.
  int format_ = PackFormatV1;
  bool ran_ = false;
  std::unique_ptr<blockDecoder> dec_;
};

}  // namespace

ScrubOutcome ScrubPack(const std::string& packPath, Catalog& cat, const ScrubOptions& opt) {
  // The duration comes from the real clock; opt.Now sets only the times written to the catalogue.
  const Clock::time_point start = Clock::now();
  scrubRun run(cat, opt);
  ScrubOutcome out;
  out.err = run.Run(packPath);
  if (!out.err) {
    run.stats.Duration = Clock::now() - start;
    // Has to come before the statistics are moved out, since it reads them.
    run.LogClean();
  }
  out.stats = std::move(run.stats);
  return out;
}

}  // namespace vellbrim::dirbackup
