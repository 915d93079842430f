/*
 * Runs the SQL behind a directory job's catalogue: opening it, reading and changing file rows, and
 * keeping meta values. An own file gets the schema script and then the sd migration; a foreign or
 * read-only one is merely inspected, and sdColumn and descriptorTable keep what was found.
 * SelectFiles uses sdColumn to give one ten-column shape, which FileOf turns into a File for walks
 * and lookups alike. Paths from callers are resolved to keys first. Deletes and directory renames
 * then change files and file_blocks in one transaction, since no foreign key ties the two tables.
 */
#include "dirbackup/catalog.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include "core/encoding.h"
#include "platform/unicode.h"
#include "platform/winpath.h"

namespace vellbrim::dirbackup {
namespace {

// FileOf reads these by position, 0 to 8, and SelectFiles appends sd as column 9. A column added
// or moved here must be moved there too, or fields are silently filled from the wrong column.
constexpr std::string_view kFileColumns =
    "path, size, modtime_ns, archive_offset, archive_length, sha256, mode, file_id, attrs";

// Without an sd column the literal '' takes its place, so column 9 exists either way and naming a
// missing column never fails the query. The tail goes into the statement as it is, so values
// belong in bound parameters.
std::string SelectFiles(bool sd, std::string_view tail) {
  return fmt::format("SELECT {}, {} FROM files {}", kFileColumns, sd ? "sd" : "'' AS sd", tail);
}

// The inverse of the ModTime conversion in FileOf. A signed 64-bit count of nanoseconds spans
// roughly the years 1677 to 2262; times outside that range do not fit.
int64_t UnixNanos(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Needs a statement standing on a row from SelectFiles, or from a query with the same ten columns
// in the same order. Mode comes back from a 64-bit integer, matching the widening done when it is
// bound.
File FileOf(const Stmt& st) {
  return File{
      .Path = st.Text(0),
      .Size = st.Int64(1),
      .ModTime = Clock::time_point(
          std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(st.Int64(2)))),
      .Offset = st.Int64(3),
      .Length = st.Int64(4),
      .SHA256 = st.Text(5),
      .Mode = static_cast<uint32_t>(st.Int64(6)),
      .FileID = st.Text(7),
      .Attrs = st.Text(8),
      .SD = st.Text(9),
  };
}

// The LIKE pattern of every key below prefix.
std::string UnderPattern(std::string_view prefix) { return escapeLike(prefix) + "/%"; }

}  // namespace

// IF NOT EXISTS leaves an older files table as it is, so a new column here does not reach existing
// catalogues; sd gets there through migrateSecuritySchema. file_blocks refers to files by path
// alone, without a cascade, so code that deletes or renames a key must treat both tables.
const char kCatalogSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS files (
  path TEXT PRIMARY KEY,
  size INTEGER NOT NULL,
  modtime_ns INTEGER NOT NULL,
  archive_offset INTEGER NOT NULL,
  archive_length INTEGER NOT NULL,
  sha256 TEXT NOT NULL,
  mode INTEGER NOT NULL,
  file_id TEXT NOT NULL DEFAULT '',
  attrs TEXT NOT NULL DEFAULT '',
  sd TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS descriptors (
  hash TEXT PRIMARY KEY,
  sddl TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS roots (
  idx INTEGER PRIMARY KEY,
  path TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS blocks (
  id INTEGER PRIMARY KEY,
  sha256 BLOB NOT NULL UNIQUE,
  raw_len INTEGER NOT NULL,
  offset INTEGER NOT NULL,
  stored_len INTEGER NOT NULL,
  codec INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS file_blocks (
  path TEXT NOT NULL,
  seq INTEGER NOT NULL,
  block_id INTEGER NOT NULL,
  PRIMARY KEY (path, seq)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS file_blocks_block ON file_blocks(block_id);
-- A changed or renamed file finds stored content by hash and size.
CREATE INDEX IF NOT EXISTS files_content ON files(sha256, size);
CREATE TABLE IF NOT EXISTS build_prefix (
  idx INTEGER PRIMARY KEY,
  generation TEXT NOT NULL DEFAULT '',
  committed INTEGER NOT NULL DEFAULT 0,
  last_key TEXT NOT NULL DEFAULT '',
  journal_id INTEGER NOT NULL DEFAULT 0,
  journal_usn INTEGER NOT NULL DEFAULT 0,
  written_at INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS pack_segments (
  idx INTEGER PRIMARY KEY,
  length INTEGER NOT NULL,
  sealed_at INTEGER NOT NULL,
  scrubbed_at INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS segment_scrub (
  idx INTEGER PRIMARY KEY,
  length INTEGER NOT NULL,
  offset INTEGER NOT NULL,
  updated_at INTEGER NOT NULL DEFAULT 0
);
)sql";

// Works only together with ESCAPE '\' in the statement. For example "3/my_dir" becomes
// "3/my\_dir"; unescaped, the underscore would match any character and the pattern would also take
// in "3/my-dir". The backslash is escaped as well because it is the escape character.
std::string escapeLike(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Going byte by byte is fine for UTF-8: all three special characters are ASCII, and no byte of a
  // multi-byte character has an ASCII value.
  for (char c : s) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

// COUNT yields one row even when nothing matches, so a missing table is a plain false and an error
// means the query itself failed. Views do not count as tables here.
Result<bool> tableExists(Db& db, std::string_view table) {
  Result<Stmt> st =
      db.QueryRow("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?", {table});
  if (!st) return Fail(st.error().Wrapf("look for the {} table", table));
  return st->Int64(0) > 0;
}

// A table that does not exist has no columns to list, so the answer is false rather than an error.
// Callers that need the difference must ask tableExists first.
Result<bool> tableHasColumn(Db& db, std::string_view table, std::string_view column) {
  // The table name is bound, never written into the statement.
  Result<Stmt> st = db.Query("SELECT name FROM pragma_table_info(?)", {table});
  if (!st) return Fail(st.error().Wrapf("read the columns of {}", table));
  while (true) {
    Result<bool> row = st->Step();
    if (!row) return Fail(row.error());
    if (!*row) return false;
    // SQLite ignores ASCII case in column names. With an exact comparison a column named "SD"
    // would look absent, and adding sd would then fail as a duplicate.
    if (platform::EqualFold(st->Text(0), column)) return true;
  }
}

// The files table must already exist, because ALTER TABLE fails without it; OpenCatalog therefore
// runs the schema script first. Running this again changes nothing, and both flags are true on
// success since each part was found or created.
Result<SecuritySchema> migrateSecuritySchema(Db& db) {
  Result<bool> has_sd = tableHasColumn(db, "files", "sd");
  if (!has_sd) return Fail(has_sd.error());
  if (!*has_sd) {
    // SQLite accepts a new NOT NULL column only with a non-null default. Existing rows then read
    // as "", the value for no descriptor.
    Result<int64_t> r = db.Exec("ALTER TABLE files ADD COLUMN sd TEXT NOT NULL DEFAULT ''");
    if (!r) return Fail(r.error().Wrap("add the descriptor column to the catalogue"));
  }
  Result<int64_t> r =
      db.Exec("CREATE TABLE IF NOT EXISTS descriptors (hash TEXT PRIMARY KEY, sddl TEXT NOT NULL)");
  if (!r) return Fail(r.error().Wrap("create the descriptor table"));
  return SecuritySchema{.sdColumn = true, .descriptorTable = true};
}

namespace {

// The catalogue on db, a connection that only reads, once it holds a files
// table; notOne starts the refusals ("<path> is not a catalogue").
Result<Catalog> readOnlyCatalog(std::unique_ptr<Db> db, const std::string& path,
                                const std::string& notOne) {
  // A database without the files table is no catalogue yet (a build killed
  // before its schema) or none at all: a reader would only meet SQL errors.
  Result<bool> files = tableExists(*db, "files");
  if (!files) return Fail(files.error());
  if (!*files) return Fail(Errorf("{}: it holds no files table", notOne));
  // A missing sd column or descriptors table is no reason to refuse: an older catalogue stays
  // readable, and the flags tell later queries what they may name.
  Result<bool> sd = tableHasColumn(*db, "files", "sd");
  if (!sd) return Fail(sd.error());
  Result<bool> descriptors = tableExists(*db, "descriptors");
  if (!descriptors) return Fail(descriptors.error());
  Catalog c;
  c.db = std::move(db);
  c.path = path;
  c.sdColumn = *sd;
  c.descriptorTable = *descriptors;
  return c;
}

// A catalogue from elsewhere is only read: it must already be one, from a
// pack that records its generation, as every pushed catalogue does.
Result<Catalog> openForeignCatalog(const std::string& path, const std::string& host) {
  // The host form is what gets opened, while path, as the caller wrote it, goes into the messages
  // and into Catalog::path.
  Result<std::unique_ptr<Db>> db = Db::Open(host, Db::Origin::kForeign);
  if (!db) return Fail(db.error().Wrapf("{} is not a readable catalogue", path));
  const std::string notOne = fmt::format("{} is not a catalogue", path);
  Result<Catalog> c = readOnlyCatalog(std::move(*db), path, notOne);
  if (!c) return c;
  // Asked before PackGeneration, which would otherwise meet an SQL error for the missing table
  // instead of giving this clear refusal.
  Result<bool> meta = tableExists(*c->db, "meta");
  if (!meta) return Fail(meta.error());
  if (!*meta) return Fail(Errorf("{}: it records no pack generation", notOne));
  Result<std::string> gen = c->PackGeneration();
  if (!gen) return Fail(gen.error());
  // PackGeneration turns an absent row into "", so a missing generation and a blank one are
  // refused alike.
  if (gen->empty()) return Fail(Errorf("{}: it records no pack generation", notOne));
  return c;
}

}  // namespace

Result<Catalog> OpenCatalog(const std::string& path, Db::Origin origin) {
  // A std::string can carry a NUL, but C file interfaces stop at it, so "a.db\0x" would name the
  // different file "a.db".
  if (path.find('\0') != std::string::npos) {
    return Fail(Error::New("the path holds a NUL character").Wrap("open catalogue"));
  }
  Result<std::string> host = platform::HostFile(path);
  if (!host) return Fail(host.error().Wrap("open catalogue"));
  // Has to come before the schema script and the migration, both of which write to the file.
  if (origin == Db::Origin::kForeign) return openForeignCatalog(path, *host);
  // The first statements reach the file: whatever keeps them from running
  // (not a database, locked, a folder) is a failure to create the schema.
  Result<std::unique_ptr<Db>> db = Db::Open(*host, origin);
  if (!db) return Fail(db.error().Wrap("create schema"));
  if (Error err = (*db)->ExecScript(kCatalogSchema)) return Fail(err.Wrap("create schema"));
  Result<SecuritySchema> schema = migrateSecuritySchema(**db);
  if (!schema) return Fail(schema.error());
  Catalog c;
  c.db = std::move(*db);
  c.path = path;
  c.sdColumn = schema->sdColumn;
  c.descriptorTable = schema->descriptorTable;
  return c;
}

Result<Catalog> OpenCatalogRead(const std::string& path) {
  auto failOpen = [&](const Error& err) {
    return Fail(err.Wrapf("open the catalogue {} for reading", path));
  };
  if (path.find('\0') != std::string::npos) {
    return failOpen(Error::New("the path holds a NUL character"));
  }
  Result<std::string> host = platform::HostFile(path);
  if (!host) return failOpen(host.error());
  Result<std::unique_ptr<Db>> db = Db::OpenRead(*host);
  if (!db) return failOpen(db.error());
  // The first read reaches the file: a file that is no database fails here.
  if (Result<Stmt> probe = (*db)->QueryRow("SELECT count(*) FROM sqlite_master"); !probe) {
    return Fail(probe.error().Wrapf("{} is not a readable catalogue", path));
  }
  return readOnlyCatalog(std::move(*db), path, fmt::format("{} is not a readable catalogue", path));
}

// A second call is harmless and returns no error. The connection is dropped even when closing it
// fails, and the query methods use db without checking it, so none of them may follow.
Error Catalog::Close() {
  if (!db) return {};
  Error err = db->Close();
  db.reset();
  return err;
}

// fn runs while the query is still being stepped, so rows it changes through this connection may
// or may not turn up later in the walk. An error from fn ends the walk and is returned unchanged.
Error Catalog::walkQuery(std::string_view sql, std::initializer_list<Arg> args,
                         const FileFunc& fn) {
  Result<Stmt> st = db->Query(sql, args);
  if (!st) return st.error();
  while (true) {
    Result<bool> row = st->Step();
    if (!row) return row.error();
    if (!*row) return {};
    // The File is a temporary that lives for this one call; fn must copy whatever it wants to
    // keep.
    if (Error err = fn(FileOf(*st))) return err;
  }
}

// Keys sort as text, not by root number: "10/a" comes before "2/a".
Error Catalog::Walk(const FileFunc& fn) {
  return walkQuery(SelectFiles(sdColumn, "ORDER BY path"), {}, fn);
}

Error Catalog::WalkRoot(int64_t idx, const FileFunc& fn) {
  if (idx <= 0) return Walk(fn);
  // The slash keeps roots apart: "3/%" matches "3/a.txt" but not "30/a.txt". Digits need no
  // escaping.
  const std::string pattern = std::to_string(idx) + "/%";
  return walkQuery(SelectFiles(sdColumn, "WHERE path LIKE ? ESCAPE '\\' ORDER BY path"), {pattern},
                   fn);
}

// Expects a count and a sum, in that order. SQLite reports an integer SUM that overflows as an
// error, which is passed on here.
Result<FileTotals> Catalog::totals(std::string_view sql, std::initializer_list<Arg> args) {
  Result<Stmt> st = db->QueryRow(sql, args);
  if (!st) return Fail(st.error());
  // SUM of no rows is NULL, which reads as 0.
  return FileTotals{.files = st->Int64(0), .bytes = st->Int64(1)};
}

Result<FileTotals> Catalog::Totals() { return totals("SELECT COUNT(*), SUM(size) FROM files", {}); }

Result<FileTotals> Catalog::RootTotals(int64_t idx) {
  if (idx <= 0) return Totals();
  const std::string pattern = std::to_string(idx) + "/%";
  return totals("SELECT COUNT(*), SUM(size) FROM files WHERE path LIKE ? ESCAPE '\\'", {pattern});
}

Result<int64_t> Catalog::Count() {
  Result<Stmt> st = db->QueryRow("SELECT COUNT(*) FROM files");
  if (!st) return Fail(st.error());
  return st->Int64(0);
}

// Compares with =, so case matters here, unlike in the LIKE-based directory operations. The key
// "3\Docs\a.txt" is looked up as "3/Docs/a.txt". Passing sd as true on a table without that column
// fails the query.
Result<File> lookupKeyOn(execer& x, std::string_view key, bool sd) {
  std::string k(key);
  for (char& c : k) {
    if (c == '\\') c = '/';
  }
  Result<Stmt> st = x.QueryRow(SelectFiles(sd, "WHERE path = ?"), {k});
  if (!st) return Fail(st.error());
  return FileOf(*st);
}

Result<File> Catalog::Lookup(std::string_view user_path) {
  Result<std::string> key = ResolveKey(user_path);
  if (!key) return Fail(key.error());
  return lookupKeyOn(*db, *key, sdColumn);
}

// The placeholders follow the column list, and both bindUpsert and Catalog::Upsert supply values
// in that order, so all three must change together. The block list in file_blocks is left
// untouched.
const char kUpsertFileSQL[] =
    "INSERT INTO files (path, size, modtime_ns, archive_offset, archive_length, sha256, mode, "
    "file_id, attrs, sd) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(path) DO UPDATE SET "
    "size = excluded.size, modtime_ns = excluded.modtime_ns, "
    "archive_offset = excluded.archive_offset, archive_length = excluded.archive_length, "
    "sha256 = excluded.sha256, mode = excluded.mode, file_id = excluded.file_id, "
    "attrs = excluded.attrs, sd = excluded.sd";

// Mode is widened to a signed 64-bit value, so a mode with its top bit set is stored as a positive
// number and FileOf gets the same 32 bits back.
Error bindUpsert(Stmt& st, const File& f) {
  return st.Bind({f.Path, f.Size, UnixNanos(f.ModTime), f.Offset, f.Length, f.SHA256,
                  int64_t{f.Mode}, f.FileID, f.Attrs, f.SD});
}

Error Catalog::Upsert(const File& f) {
  Result<int64_t> r =
      db->Exec(kUpsertFileSQL, {f.Path, f.Size, UnixNanos(f.ModTime), f.Offset, f.Length,
                                f.SHA256, int64_t{f.Mode}, f.FileID, f.Attrs, f.SD});
  return r ? Error() : r.error();
}

// Opens no transaction of its own: a caller that wants both deletes to stand or fall together must
// pass one, as deleteKey does. The key must already use forward slashes, since none are converted
// here.
Result<int64_t> deleteKeyOn(execer& x, std::string_view key) {
  Result<int64_t> r = x.Exec("DELETE FROM file_blocks WHERE path = ?", {key});
  if (!r) return r;
  return x.Exec("DELETE FROM files WHERE path = ?", {key});
}

Result<int64_t> Catalog::deleteKey(const std::string& key) {
  Result<std::unique_ptr<Tx>> tx = db->Begin();
  if (!tx) return Fail(tx.error());
  Result<int64_t> n = deleteKeyOn(**tx, key);
  if (!n) return n;
  if (Error err = (*tx)->Commit()) return Fail(err);
  return n;
}

Result<int64_t> Catalog::Delete(std::string_view user_path) {
  Result<std::string> key = ResolveKey(user_path);
  if (!key) return Fail(key.error());
  return deleteKey(*key);
}

// For "3/Docs" the pattern is "3/Docs/%", which takes "3/Docs/a.txt" but neither "3/Docs2/a.txt"
// nor a row keyed "3/Docs" itself.
Result<int64_t> Catalog::DeleteDir(std::string_view user_prefix) {
  Result<std::string> prefix = resolvePrefix(user_prefix);
  if (!prefix) return Fail(prefix.error());
  // An empty prefix names no directory.
  if (prefix->empty()) return 0;
  const std::string pattern = UnderPattern(*prefix);
  Result<std::unique_ptr<Tx>> tx = db->Begin();
  if (!tx) return Fail(tx.error());
  Result<int64_t> r =
      (*tx)->Exec("DELETE FROM file_blocks WHERE path LIKE ? ESCAPE '\\'", {pattern});
  if (!r) return r;
  Result<int64_t> n = (*tx)->Exec("DELETE FROM files WHERE path LIKE ? ESCAPE '\\'", {pattern});
  if (!n) return n;
  if (Error err = (*tx)->Commit()) return Fail(err);
  return n;
}

// Renaming "3/Docs" to "3/Papers" turns "3/Docs/a.txt" into "3/Papers/a.txt": the old prefix has 6
// characters, so substr starts at 7, the slash. If a new key already exists, the primary key makes
// the update fail and nothing is committed.
Result<int64_t> Catalog::RenameDir(std::string_view old_prefix, std::string_view new_prefix) {
  Result<std::string> from = resolvePrefix(old_prefix);
  if (!from) return Fail(from.error());
  Result<std::string> to = resolvePrefix(new_prefix);
  if (!to) return Fail(to.error());
  if (from->empty() || to->empty()) return 0;
  const std::string pattern = UnderPattern(*from);
  Result<std::unique_ptr<Tx>> tx = db->Begin();
  if (!tx) return Fail(tx.error());
  // substr counts characters, as length does, so the rest of each key
  // starts right at the slash after the old prefix whatever its script.
  Result<int64_t> n = (*tx)->Exec(
      "UPDATE files SET path = ? || substr(path, length(?) + 1) WHERE path LIKE ? ESCAPE '\\'",
      {*to, *from, pattern});
  if (!n) return n;
  // Moves the block lists along with their files; otherwise the renamed rows would have none. The
  // returned count still comes from the files update.
  Result<int64_t> r = (*tx)->Exec(
      "UPDATE file_blocks SET path = ? || substr(path, length(?) + 1) "
      "WHERE path LIKE ? ESCAPE '\\'",
      {*to, *from, pattern});
  if (!r) return r;
  if (Error err = (*tx)->Commit()) return Fail(err);
  return n;
}

// EXISTS can stop at the first match and yields one row in either case, so an empty directory
// gives false, not ErrNoRows.
Result<bool> Catalog::HasPrefix(std::string_view user_prefix) {
  Result<std::string> prefix = resolvePrefix(user_prefix);
  if (!prefix) return Fail(prefix.error());
  if (prefix->empty()) return false;
  Result<Stmt> st = db->QueryRow(
      "SELECT EXISTS (SELECT 1 FROM files WHERE path LIKE ? ESCAPE '\\')", {UnderPattern(*prefix)});
  if (!st) return Fail(st.error());
  return st->Int64(0) != 0;
}

// Format 2 rows carry offset -1 and are skipped, as they have no extent of their own. Callers must
// test found, because 0 is also a valid offset. With several matches, which one is returned is not
// fixed.
Result<Extent> Catalog::ExtentByHash(std::string_view sha256, int64_t size) {
  Result<Stmt> st = db->QueryRow(
      "SELECT archive_offset, archive_length FROM files "
      "WHERE sha256 = ? AND size = ? AND archive_offset >= 0 LIMIT 1",
      {sha256, size});
  if (!st) {
    if (Is(st.error(), ErrNoRows)) return Extent{};
    return Fail(st.error());
  }
  return Extent{.offset = st->Int64(0), .length = st->Int64(1), .found = true};
}

Error Catalog::setMeta(std::string_view key, std::string_view value) {
  Result<int64_t> r = db->Exec(
      "INSERT INTO meta (key, value) VALUES (?, ?) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
      {key, value});
  return r ? Error() : r.error();
}

Error Catalog::SetMeta(std::string_view key, std::string_view value) { return setMeta(key, value); }

// An absent key is an error while a stored empty value is not, so callers can tell the two apart.
Result<std::string> Catalog::Meta(std::string_view key) {
  Result<Stmt> st = db->QueryRow("SELECT value FROM meta WHERE key = ?", {key});
  if (!st) return Fail(st.error());
  return st->Text(0);
}

Result<std::string> Catalog::PackGeneration() {
  Result<std::string> v = Meta(kMetaPackGeneration);
  if (v) return v;
  if (Is(v.error(), ErrNoRows)) return std::string();
  return Fail(v.error().Wrap("read the pack generation"));
}

// Replaces any generation already stored; callers wanting to keep one use EnsurePackGeneration.
// The 16 random bytes give 32 hex digits, and the id is returned only once it has been recorded.
Result<std::string> Catalog::NewPackGeneration() {
  uint8_t raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return Fail(Error::New(buf).Wrap("mint a pack generation"));
  }
  std::string id = HexEncode(std::span<const uint8_t>(raw, sizeof raw));
  if (Error err = setMeta(kMetaPackGeneration, id)) {
    return Fail(err.Wrap("record the pack generation"));
  }
  return id;
}

Result<std::string> Catalog::EnsurePackGeneration() {
  Result<std::string> id = PackGeneration();
  // A failed read is returned as it is. Treating it like an absent value would mint a new
  // generation over one that may well exist.
  if (!id || !id->empty()) return id;
  return NewPackGeneration();
}

}  // namespace vellbrim::dirbackup
