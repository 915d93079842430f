// The catalogue's side of security descriptors: the stored texts, the
// count of files a run missed, and the rows a restore would find without
// one.
#include <charconv>
#include <string>

#include "core/log.h"
#include "core/text.h"
#include "dirbackup/catalog.h"
#include "dirbackup/security.h"

namespace vellbrim::dirbackup {
namespace {

Descriptor Stored(std::string sddl) {
  Descriptor d;
  d.SDDL = std::move(sddl);
  d.Note = platform::kDescriptorNote;
  return d;
}

}  // namespace

void Catalog::recordACLIncomplete(int count) {
  if (Error err = setMeta(kMetaACLIncomplete, std::to_string(count))) {
    Logger::Default().Warn("the run could not record how many descriptors it missed",
                           {{"count", count}, {"err", err}});
  }
}

// Tells three states apart: no meta row gives the default value, a number gives its count with
// present set, and a text that is no number gives count 0 with present set, so a damaged value is
// not taken for a missing one.
Result<ACLIncompleteValue> Catalog::ACLIncomplete() {
  Result<std::string> v = Meta(kMetaACLIncomplete);
  if (!v) {
    if (Is(v.error(), ErrNoRows)) return ACLIncompleteValue{};
    return Fail(v.error());
  }
  std::string_view s = TrimSpace(*v);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The whole text must parse: "12" gives 12, while for "12x" p stops at the x, short of the end,
  // and the count is dropped.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) {
    return ACLIncompleteValue{.count = 0, .present = true};
  }
  return ACLIncompleteValue{.count = n, .present = true};
}

Result<Descriptor> Catalog::DescriptorByHash(std::string_view hash) {
  // Both cases answer without a query; naming the absent table in SQL would give a database error
  // instead of ErrNoRows.
  if (TrimSpace(hash).empty() || !descriptorTable) return Fail(ErrNoRows);
  Result<Stmt> st = db->QueryRow("SELECT sddl FROM descriptors WHERE hash = ?", {hash});
  if (!st) return Fail(st.error());
  return Stored(st->Text(0));
}

Result<std::map<std::string, Descriptor>> Catalog::DescriptorTable() {
  std::map<std::string, Descriptor> out;
  if (!descriptorTable) return out;
  Result<Stmt> st = db->Query("SELECT hash, sddl FROM descriptors");
  if (!st) return Fail(st.error());
  while (true) {
    Result<bool> row = st->Step();
    if (!row) return Fail(row.error());
    if (!*row) break;
    out[st->Text(0)] = Stored(st->Text(1));
  }
  return out;
}

Result<DescriptorCounts> Catalog::DescriptorCount() {
  DescriptorCounts c;
  if (!descriptorTable) return c;
  Result<Stmt> st = db->QueryRow("SELECT COUNT(*) FROM descriptors");
  if (!st) return Fail(st.error());
  c.descriptors = st->Int64(0);
  // The table and the column are probed separately; without the column the query would fail, so
  // files keeps its default.
  if (sdColumn) {
    st = db->QueryRow("SELECT COUNT(*) FROM files WHERE sd <> ''");
    if (!st) return Fail(st.error());
    c.files = st->Int64(0);
  }
  return c;
}

Result<RowCount> Catalog::missingDescriptors(std::string_view prefix) {
  // MIN over no rows is NULL, which COALESCE turns into an empty text for countRows.
  std::string sql = "SELECT COUNT(*), COALESCE(MIN(path), '') FROM files";
  const std::string pattern = escapeLike(prefix) + "%";
  std::string_view joiner = " WHERE ";
  if (!prefix.empty()) {
    sql += " WHERE path LIKE ? ESCAPE '\\'";
    joiner = " AND ";
  }
  // Without the column or the table no row can lead to a descriptor, so the condition is left out
  // and each file under the prefix counts as missing.
  if (sdColumn && descriptorTable) {
    sql += joiner;
    sql += "(sd = '' OR sd NOT IN (SELECT hash FROM descriptors))";
  }
  // The statement holds a placeholder only when there is a prefix, so the arguments must follow
  // suit.
  if (prefix.empty()) return countRows(sql, {});
  return countRows(sql, {std::string_view(pattern)});
}

Result<RowCount> Catalog::countRows(std::string_view sql, std::initializer_list<Arg> args) {
  Result<Stmt> st = db->QueryRow(sql, args);
  if (!st) return Fail(st.error());
  return RowCount{.count = st->Int64(0), .text = st->Text(1)};
}

}  // namespace vellbrim::dirbackup
