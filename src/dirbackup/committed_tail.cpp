// The catalogue side of resume planning: how far the rows reach into the
// pack, and the check that the newest committed bytes still hash to what
// their rows recorded. The rows may come from a damaged or hostile
// catalogue, so every length is bounded before anything is read, and a
// file's extent is streamed through the hash, never held whole.
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <memory>

#include "core/block_image.h"
#include "core/encoding.h"
#include "core/hash.h"
#include "dirbackup/block_decode.h"
#include "dirbackup/blockreader.h"
#include "dirbackup/blockwriter.h"
#include "dirbackup/resume.h"
#include "dirbackup/rootpath.h"

namespace vellbrim::dirbackup {
namespace {

// Reads of a file's extent go through the hash in pieces of this size.
constexpr int64_t kTailReadBytes = int64_t{1} << 20;

// One extent of the pack to check, from a files row or a blocks row. For a file, raw equals stored
// and the codec is raw, so only a block can reach the decoder.
struct TailItem {
  std::string name;
  int64_t offset = 0;
  int64_t stored = 0;
  int64_t raw = 0;
  int codec = BlockCodecRaw;
  bool block = false;
  std::string sha256;  // lower-case hex
};

// Runs a query for one value. MAX over no rows is NULL and counts as 0, so an empty catalogue
// reaches to byte 0.
Result<int64_t> MaxEnd(Catalog& cat, std::string_view sql, std::initializer_list<Arg> args) {
  Result<Stmt> st = cat.db->QueryRow(sql, args);
  if (!st) return Fail(st.error());
  return st->IsNull(0) ? 0 : st->Int64(0);
}

// The slash keeps root 1 apart from root 10: the pattern "1/%" takes "1/z" but not "10/x".
std::string RootPattern(int64_t idx) { return escapeLike(std::to_string(idx) + "/") + "%"; }

// Lists the extents whose end lies above low and at most at committed, in no set order. With low
// 700 and committed 1000, an extent at 600 of 150 bytes ends at 750 and is listed although it
// starts below low; one that ends past 1000 is not.
Result<std::vector<TailItem>> ListTail(Catalog& cat, int64_t low, int64_t committed) {
  std::vector<TailItem> items;
  Result<Stmt> st = cat.db->Query(
      "SELECT path, archive_offset, archive_length, sha256 FROM files WHERE archive_offset >= 0 "
      "AND archive_offset + archive_length > ? AND archive_offset + archive_length <= ?",
      {low, committed});
  if (!st) return Fail(st.error().Wrap("list the last committed extents"));
  while (true) {
    Result<bool> row = st->Step();
    if (!row) return Fail(row.error().Wrap("list the last committed extents"));
    if (!*row) break;
    const int64_t len = st->Int64(2);
    items.push_back(TailItem{.name = st->Text(0),
                             .offset = st->Int64(1),
                             .stored = len,
                             .raw = len,
                             .codec = BlockCodecRaw,
                             .sha256 = st->Text(3)});
  }
  st = cat.db->Query(
      "SELECT offset, stored_len, raw_len, codec, sha256 FROM blocks WHERE offset + stored_len > "
      "? AND offset + stored_len <= ?",
      {low, committed});
  if (!st) return Fail(st.error().Wrap("list the last committed blocks"));
  while (true) {
    Result<bool> row = st->Step();
    if (!row) return Fail(row.error().Wrap("list the last committed blocks"));
    if (!*row) break;
    const std::string hash = st->BlobBytes(4);
    // Blocks store the hash as bytes, files as text. A wrong size fails the whole listing;
    // HexEncode then brings both to one form.
    if (hash.size() != sizeof(Sha256Digest)) {
      return Fail(Errorf("a block row holds a {} byte hash, want 32", hash.size()));
    }
    const int64_t off = st->Int64(0);
    items.push_back(TailItem{.name = fmt::format("block at {}", off),
                             .offset = off,
                             .stored = st->Int64(1),
                             .raw = st->Int64(2),
                             .codec = static_cast<int>(st->Int64(3)),
                             .block = true,
                             .sha256 = HexEncode(hash)});
  }
  return items;
}

// Reads n bytes at off into p, naming the item on failure.
Error ReadStored(ExtentSource& pack, const TailItem& it, std::span<uint8_t> p, int64_t off) {
  IOResult r = pack.ReadAt(p, off);
  // The byte count decides, so a full read passes even if r.err is set. A short read without an
  // error, or with ErrEndOfData, becomes ErrUnexpectedEndOfData, so a caller can recognise a pack
  // that ends too early.
  if (r.n == p.size()) return {};
  Error cause = r.err;
  if (!cause || Is(cause, ErrEndOfData)) cause = ErrUnexpectedEndOfData;
  return cause.Wrapf("{}: read {} bytes at {} of the pack", it.name, it.stored, it.offset);
}

// Checks items against the pack, keeping the read buffer and the decoder from one call to the
// next. Bounded has to run first, since CheckZstd allocates the stored length it is given.
class TailChecker {
 public:
  explicit TailChecker(ExtentSource& pack) : pack_(pack) {}

  Error Check(const TailItem& it) {
    if (Error err = Bounded(it)) return err;
    if (it.codec == BlockCodecRaw) return CheckRaw(it);
    if (it.codec == BlockCodecZstd) return CheckZstd(it);
    return Errorf("{}: stored with codec {}, which this agent does not know", it.name, it.codec);
  }

 private:
  // A row no writer could have made fails before anything is read.
  static Error Bounded(const TailItem& it) {
    // The sum is tested by subtraction, as offset + stored could overflow. The test for a negative
    // stored has to come first to keep the subtraction itself in range.
    if (it.offset < 0 || it.stored < 0 ||
        it.offset > std::numeric_limits<int64_t>::max() - it.stored) {
      return Errorf("{}: the catalogue places it at {} with {} bytes, outside any pack", it.name,
                    it.offset, it.stored);
    }
    // A file has no such upper limit, as CheckRaw holds at most kTailReadBytes of it at a time.
    if (it.block &&
        (it.stored < 1 || it.stored > v2MaxBlockAttempt || it.raw < 1 || it.raw > BlockSize)) {
      return Errorf(
          "{}: it has an impossible length (raw {}, stored {}), so the catalogue is "
          "corrupt",
          it.name, it.raw, it.stored);
    }
    return {};
  }

  Error CheckRaw(const TailItem& it) {
    // The two can differ only for a block stored raw, since ListTail gives a file one length for
    // both.
    if (it.stored != it.raw) {
      return Errorf("{}: holds {} bytes, the catalogue says {}", it.name, it.stored, it.raw);
    }
    buf_.resize(static_cast<size_t>(std::min(it.stored, kTailReadBytes)));
    Sha256Hasher h;
    // An extent of 2.5 MiB is read as 1, 1 and 0.5 MiB. An empty one reads nothing and compares
    // the hash of no bytes.
    for (int64_t done = 0; done < it.stored;) {
      const size_t n = static_cast<size_t>(std::min(it.stored - done, kTailReadBytes));
      std::span<uint8_t> p(buf_.data(), n);
      if (Error err = ReadStored(pack_, it, p, it.offset + done)) return err;
      h.Update(p);
      done += static_cast<int64_t>(n);
    }
    return Compare(it, h.Finish());
  }

  Error CheckZstd(const TailItem& it) {
    std::vector<uint8_t> stored(static_cast<size_t>(it.stored));
    if (Error err = ReadStored(pack_, it, stored, it.offset)) return err;
    // The decoder is made at the first compressed block, so a tail without one needs none.
    if (!dec_) {
      Result<std::unique_ptr<blockDecoder>> dec = blockDecoder::New();
      if (!dec) return dec.error().Wrapf("{}: decompress", it.name);
      dec_ = std::move(*dec);
    }
    // Exactly the recorded length: a frame that holds more fails here.
    Result<std::span<const uint8_t>> content = dec_->Decode(stored, static_cast<size_t>(it.raw));
    if (!content) return content.error().Wrapf("{}: decompress", it.name);
    if (static_cast<int64_t>(content->size()) != it.raw) {
      return Errorf("{}: holds {} bytes, the catalogue says {}", it.name, content->size(), it.raw);
    }
    return Compare(it, Sha256(*content));
  }

  static Error Compare(const TailItem& it, const Sha256Digest& got) {
    const std::string hex = HexEncode(got);
    // The comparison is by text, so a files row has to hold its hash in lower-case hex to match.
    if (hex != it.sha256) {
      return Errorf("{}: hashes to {}, the catalogue recorded {}", it.name, hex, it.sha256);
    }
    return {};
  }

  ExtentSource& pack_;
  std::unique_ptr<blockDecoder> dec_;
  std::vector<uint8_t> buf_;
};

}  // namespace

Result<int64_t> packMaxRowEnd(Catalog& cat) {
  auto fail = [](const Error& e) {
    return Fail(e.Wrap("read the highest byte the catalogue describes"));
  };
  Result<int64_t> files = MaxEnd(
      cat, "SELECT MAX(archive_offset + archive_length) FROM files WHERE archive_offset >= 0", {});
  if (!files) return fail(files.error());
  Result<int64_t> blocks = MaxEnd(cat, "SELECT MAX(offset + stored_len) FROM blocks", {});
  if (!blocks) return fail(blocks.error());
  return std::max(*files, *blocks);
}

Result<int64_t> rootMaxRowEnd(Catalog& cat, int64_t idx) {
  // An index of 0 or below names no single root, so the whole pack is measured.
  if (idx <= 0) return packMaxRowEnd(cat);
  auto fail = [idx](const Error& e) {
    return Fail(e.Wrapf("read the highest byte root {}'s rows describe", idx));
  };
  const std::string pattern = RootPattern(idx);
  Result<int64_t> files = MaxEnd(cat,
                                 "SELECT MAX(archive_offset + archive_length) FROM files WHERE "
                                 "archive_offset >= 0 AND path LIKE ? ESCAPE '\\'",
                                 {std::string_view(pattern)});
  if (!files) return fail(files.error());
  // A blocks row is not searched by path; file_blocks links the root's files to the blocks they
  // use.
  Result<int64_t> blocks = MaxEnd(cat,
                                  "SELECT MAX(offset + stored_len) FROM blocks WHERE id IN "
                                  "(SELECT block_id FROM file_blocks WHERE path LIKE ? ESCAPE "
                                  "'\\')",
                                  {std::string_view(pattern)});
  if (!blocks) return fail(blocks.error());
  return std::max(*files, *blocks);
}

Result<std::string> keyFor(const Root& r, std::string_view path) {
  Result<std::string> rel = relPath(r.Path, path);
  if (!rel) return rel;
  return Qualify(r.Index, *rel);
}

// Checks the items from the highest offset down, until the next would take the total past the
// budget. The first failure ends the check; a window without rows succeeds.
Error VerifyCommittedTail(ExtentSource& pack, Catalog& cat, int64_t committed, int64_t budget) {
  if (committed <= 0) return {};
  if (budget < 1) budget = v2CommitBatchBytes;
  // A budget larger than committed makes low negative, which just puts the whole committed range
  // in the window.
  const int64_t low = committed - budget;
  Result<std::vector<TailItem>> items = ListTail(cat, low, committed);
  if (!items) return items.error();
  std::stable_sort(items->begin(), items->end(),
                   [](const TailItem& a, const TailItem& b) { return a.offset > b.offset; });
  TailChecker checker(pack);
  int64_t checked = 0;
  for (size_t i = 0; i < items->size(); ++i) {
    const TailItem& it = (*items)[i];
    // The first item is checked even if it alone exceeds the budget. With a budget of 100 and
    // items of 60, 30 and 20 bytes, two are checked, and 90 + 20 ends the loop.
    if (i > 0 && checked + it.stored > budget) break;
    if (Error err = checker.Check(it)) return err;
    checked += it.stored;
  }
  return {};
}

}  // namespace vellbrim::dirbackup
