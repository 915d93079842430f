/*
 * Reads files back out of a pack with the help of its catalogue. Restore opens a pack set and
 * hands it to RestoreFrom, which finds the row and chooses the route by pack format: version 2 and
 * later go to restoreV2File, earlier ones through copyExtent. There the bytes pass from the source
 * through one buffer to the sink and the hasher, and both size and hash must match before
 * writeRestoredFile's callback reports success. List and FileIDs only query the files table.
 */
#include "dirbackup/restore.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "core/block_image.h"
#include "core/encoding.h"
#include "core/hash.h"
#include "dirbackup/blockreader.h"
#include "dirbackup/packformat.h"
#include "dirbackup/packset.h"
#include "dirbackup/restore_output.h"

namespace vellbrim::dirbackup {
namespace {

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

// Reports failure in the result's err, with bytes counting what the sink accepted. A 2.5 MiB file
// takes reads of 1, 1 and 0.5 MiB. A row with Size 100 and Length 80 stops at 80 and then fails
// the size check.
ExtentCopy copyExtent(ExtentSource& src, const File& f, const ContentSink& out) {
  constexpr int64_t kCopyBuffer = 1 << 20;
  ExtentCopy c;
  // Never more than the file's size, whatever length the row claims.
  const int64_t length = std::max<int64_t>(0, std::min(f.Length, f.Size));
  // An empty file gets an empty buffer and skips the loop, and its hash is that of no input.
  std::vector<uint8_t> buf(static_cast<size_t>(std::min(length, kCopyBuffer)));
  Sha256Hasher h;
  while (c.bytes < length) {
    const int64_t want = std::min(length - c.bytes, kCopyBuffer);
    std::span<uint8_t> chunk(buf.data(), static_cast<size_t>(want));
    IOResult r = src.ReadAt(chunk, f.Offset + c.bytes);
    std::span<const uint8_t> got(buf.data(), r.n);
    // Data is handled before the error, since a read may deliver its last bytes together with the
    // end of the data.
    if (r.n > 0) {
      if (Error err = out(got)) {
        c.err = err;
        return c;
      }
      h.Update(got);
      c.bytes += static_cast<int64_t>(r.n);
    }
    if (r.err) {
      // Running out of data is not an error by itself; the size check below decides whether the
      // copy is complete.
      if (!Is(r.err, ErrEndOfData)) c.err = r.err;
      break;
    }
    // A read that gives neither bytes nor an error would otherwise repeat forever.
    if (r.n == 0) break;
  }
  if (!c.err && c.bytes != f.Size) {
    c.err = Errorf("restored {} bytes, catalogue says {}", c.bytes, f.Size);
  }
  c.sha256 = HexEncode(h.Finish());
  return c;
}

Error List(std::ostream& w, Catalog& cat) {
  Result<Stmt> st = cat.db->Query("SELECT path, size FROM files ORDER BY path");
  if (!st) return st.error();
  while (true) {
    Result<bool> row = st->Step();
    if (!row) return row.error();
    if (!*row) return {};
    w << fmt::format("{:12d}  {}\n", st->Int64(1), st->Text(0));
  }
}

ReadCount Restore(const std::string& tail, Catalog& cat, std::string_view user_path,
                  const std::string& output) {
  Result<std::unique_ptr<PackSet>> set = OpenPackSet(tail);
  if (!set) return {0, set.error()};
  ReadCount rc = RestoreFrom(**set, cat, user_path, output);
  (void)(*set)->Close();  // read-only: nothing to lose
  return rc;
}

ReadCount RestoreFrom(ExtentSource& src, Catalog& cat, std::string_view user_path,
                      const std::string& output, const PublishedFunc& published) {
  // Only a PackSet can be checked against the catalogue; another kind of source goes on without
  // this check.
  if (auto* set = dynamic_cast<PackSet*>(&src)) {
    if (Error err = set->CheckAgainst(cat)) return {0, err};
  }
  Result<File> f = cat.Lookup(user_path);
  if (!f) return {0, f.error()};
  Result<int> format = PackFormat(cat);
  if (!format) return {0, format.error()};
  if (*format >= PackFormatV2) return restoreV2File(src, cat, *f, output, published);
  if (f->Offset < 0) {
    return {0, Errorf("{}: this catalogue row has no extent (offset {}), so the pack is not a v1 "
                      "pack",
                      f->Path, f->Offset)};
  }
  return writeRestoredFile(
      output, f->Mode,
      [&](const ContentSink& sink) -> ReadCount {
        // The sink has already received the content when the hash is compared, so a mismatch must
        // be returned as an error for the new file to be dropped.
        ExtentCopy c = copyExtent(src, *f, sink);
        if (c.err) return {c.bytes, c.err};
        if (c.sha256 != f->SHA256) {
          return {c.bytes, Errorf("restored content does not match the recorded hash: {} != {}",
                                  c.sha256, f->SHA256)};
        }
        return {c.bytes, {}};
      },
      published);
}

// Rows whose id does not parse are left out. Names that share a record number, as hard links do,
// leave one entry: the row read last, in an order the query does not fix.
Result<std::map<uint64_t, std::string>> Catalog::FileIDs() {
  Result<Stmt> st = db->Query("SELECT file_id, path FROM files WHERE file_id <> ''");
  if (!st) return Fail(st.error());
  std::map<uint64_t, std::string> ids;
  while (true) {
    Result<bool> row = st->Step();
    if (!row) return Fail(row.error());
    if (!*row) return ids;
    if (std::optional<uint64_t> n = parseFileID(st->Text(0))) ids[*n] = st->Text(1);
  }
}

// Reads the last 16 characters as two 32-bit halves. For "0005000000001a2b" they are 0x00050000
// and 0x00001a2b; joined and masked to 48 bits, the leading 0005 drops out and 0x1a2b, or 6699,
// remains.
std::optional<uint64_t> parseFileID(std::string_view id) {
  if (id.size() < 16) return std::nullopt;
  id = id.substr(id.size() - 16);
  uint64_t halves[2] = {};
  for (int i = 0; i < 2; ++i) {
    std::string_view part = id.substr(static_cast<size_t>(i) * 8, 8);
    // Only hex digits: from_chars alone would stop early at an "x".
    if (!std::all_of(part.begin(), part.end(), IsHexDigit)) return std::nullopt;
    uint32_t v = 0;
    std::from_chars(part.data(), part.data() + part.size(), v, 16);
    halves[i] = v;
  }
  return ((halves[0] << 32) | halves[1]) & recordNumberMask;
}

}  // namespace vellbrim::dirbackup
