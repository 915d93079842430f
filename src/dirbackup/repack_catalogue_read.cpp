// Read-only access to a working catalogue or a restore point: a "file:" URI
// opened with mode=ro, so the reader never writes, folds or removes a file
// beside the database.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "core/gotext.h"
#include "dirbackup/catalog.h"
#include "dirbackup/repack_plan.h"
#include "platform/winpath.h"

namespace vellbrim::dirbackup {
namespace {

// The path of a "file:" URI: '\' turned into '/', a leading '/' added, and
// every byte a URI path may not hold percent-encoded.
std::string FileUri(const std::string& path) {
  std::string p = path;
  std::replace(p.begin(), p.end(), '\\', '/');
  if (!p.starts_with('/')) p.insert(0, 1, '/');
  std::string out = "file://";
  // Taking the bytes as unsigned char gives two hex digits for each one above 127, so a UTF-8 é
  // becomes %C3%A9.
  for (unsigned char c : p) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// A whole decimal integer.
Result<int64_t> DecimalValue(const std::string& text) {
  int64_t v = 0;
  // from_chars accepts a leading minus but no plus sign or space, and stops at the first character
  // that does not fit. For "12x" it stops before the x, so end falls short of the text's end and
  // the value is refused.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range) return Fail(Error::New("the value is out of range"));
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return Fail(Error::New("expected a decimal integer"));
  }
  return v;
}

// A meta value; a missing row and an empty value both give nullopt.
Result<std::optional<std::string>> MetaValue(Db& db, std::string_view key) {
  Result<Stmt> st = db.Query("SELECT value FROM meta WHERE key = ?", {key});
  if (!st) return Fail(st.error());
  Result<bool> row = st->Step();
  if (!row) return Fail(row.error());
  // A stored empty text comes back as an empty string, not as nullopt, so splitStateDB tests for
  // it separately.
  if (!*row || st->IsNull(0)) return std::optional<std::string>();
  return std::optional<std::string>(st->Text(0));
}

}  // namespace

std::string catalogueReadOnlyDSN(const std::string& path) {
  // Only builds the text and opens nothing; the path is used as given, without the host mapping.
  // The time-out is in milliseconds, so a reader waits up to ten seconds for a lock.
  return FileUri(path) + "?mode=ro&_pragma=busy_timeout(10000)";
}

Result<std::unique_ptr<Db>> openCatalogueSnapshotSource(const std::string& path) {
  Result<std::string> host = platform::HostFile(path);
  if (!host) return Fail(host.error().Wrap(fmt::format("open {} for reading", path)));
  // The busy time-out is the connection's own setting here, not a URI
  // parameter.
  Result<std::unique_ptr<Db>> db = Db::OpenRead(FileUri(*host) + "?mode=ro", Db::ReadOpen::kReadOnlyUri);
  if (!db) return Fail(db.error().Wrap(fmt::format("open {} for reading", path)));
  // SQLite reads little or nothing of a file until the first statement, so this query makes a file
  // that is not a database fail here, with its path in the message, and not at some later read.
  if (Result<Stmt> st = (*db)->QueryRow("SELECT COUNT(*) FROM sqlite_master"); !st) {
    (void)(*db)->Close();
    return Fail(Error::WithCause(fmt::format("{} is not a readable catalogue: {}", path, st.error().Message()),
                                 st.error()));
  }
  return db;
}

Result<BuildMarker> buildIncompleteDB(Db& db) {
  Result<Stmt> st = db.Query("SELECT value FROM meta WHERE key = ?",
                             {std::string_view(kMetaBuildIncomplete)});
  // Folds a failed query into the same result as a failed step, so both get the one message below.
  Result<bool> row = st ? st->Step() : Result<bool>(Fail(st.error()));
  if (!row) return Fail(row.error().Wrap("read the build-incomplete marker"));
  // The row's presence is what sets the marker; its value may be empty and set is still true.
  if (!*row) return BuildMarker{};
  return BuildMarker{.marker = st->Text(0), .set = true};
}

Result<SplitState> splitStateDB(Db& db) {
  Result<std::optional<std::string>> total = MetaValue(db, kMetaPackSplitTotal);
  if (!total) return Fail(total.error().Wrap("read the recorded split length"));
  // Without a recorded total the pack is not being split, and the seal size is not even read.
  if (!*total || (*total)->empty()) return SplitState{};
  Result<int64_t> t = DecimalValue(**total);
  if (!t) {
    return Fail(t.error().Wrap(fmt::format("the recorded split length {} is not a number", Quote(**total))));
  }
  Result<std::optional<std::string>> seal = MetaValue(db, kMetaPackSplitSeal);
  if (!seal) return Fail(seal.error().Wrap("read the recorded split seal size"));
  // Once a total exists the seal size is required. A missing one becomes "", which DecimalValue
  // refuses, so a half-recorded split is an error and not a default.
  std::string sealText = seal->value_or("");
  Result<int64_t> s = DecimalValue(sealText);
  if (!s) {
    return Fail(s.error().Wrap(fmt::format("the recorded split seal size {} is not a number", Quote(sealText))));
  }
  return SplitState{.total = *t, .seal = *s, .splitting = true};
}

Result<bool> tableExistsDB(Db& db, const std::string& name) {
  // The type filter keeps a view or an index of the same name from counting as a table. The count
  // yields a row even when nothing matches, so absence is false and not an error.
  Result<Stmt> st = db.QueryRow("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?",
                                {std::string_view(name)});
  if (!st) return Fail(st.error().Wrap(fmt::format("look for the {} table", name)));
  return st->Int64(0) > 0;
}

Result<SegmentRows> segmentsFromDB(Db& db) {
  Result<bool> has = tableExistsDB(db, "pack_segments");
  if (!has) return Fail(has.error());
  SegmentRows out;
  if (!*has) return out;
  // Set before the rows are read, so callers can tell a catalogue without the table from one whose
  // table is empty. verifyCatalogueLayout accepts the first and compares counts for the second.
  out.hasTable = true;
  Result<std::vector<SegmentRow>> rows = readSegmentRows(db);
  if (!rows) return Fail(rows.error());
  out.rows = std::move(*rows);
  return out;
}

}  // namespace vellbrim::dirbackup
