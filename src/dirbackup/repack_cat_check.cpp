// The checks and the rewrite of one local catalogue copy: no row may reach
// past the pack being copied, only the segment table and the scrub
// progress may change (two digests of the content rows prove it), the copy
// ends as one self-contained file, and one real file restores out of the
// staged set through it. Copies come from elsewhere, so they are opened
// without trusting their schema.
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "core/encoding.h"
#include "core/hash.h"
#include "core/syserror.h"
#include "core/text.h"
#include "dirbackup/catalog.h"
#include "dirbackup/repack_cat.h"
#include "dirbackup/repack_run.h"
#include "dirbackup/restore.h"
#include "platform/unicode.h"
#include "platform/winpath.h"

namespace vellbrim::dirbackup {
namespace {

// The tables the digest covers, each with its sort key.
struct digestTable {
  // Pasted straight into the SQL text and also hashed in front of each row, so it has to stay a
  // constant from the table below.
  const char* name;
  // The ORDER BY text, which may name several columns: file_blocks is sorted by path and then seq.
  const char* key;
};
// The order of the entries is part of the digest, since the tables are hashed in this sequence.
// pack_segments and segment_scrub are left out on purpose: rewriteLayoutMetadata changes them, and
// with them in the list the digests before and after could not match.
constexpr digestTable kDigestTables[] = {
    {"files", "path"}, {"roots", "idx"},        {"meta", "key"},
    {"blocks", "id"},  {"file_blocks", "path, seq"}, {"build_prefix", "idx"},
};

// Maps the path to the host's own form first, then opens it as a foreign database. Errors pass
// through without added context.
Result<std::unique_ptr<Db>> OpenCopy(const std::string& path, Db::ForeignOpen how) {
  Result<std::string> host = platform::HostFile(path);
  if (!host) return Fail(host.error());
  return Db::OpenForeign(*host, how);
}

// The unit in which sealed_at is stored: a time one second after the epoch gives 1000000000.
int64_t UnixNanos(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// One count of a checking query; the error when it fails.
Result<int64_t> CountOf(Db& db, std::string_view sql, std::initializer_list<Arg> args) {
  // A COUNT(*) without grouping yields exactly one row, even over an empty table, so column 0 can
  // be read without a further check.
  Result<Stmt> st = db.QueryRow(sql, args);
  if (!st) return Fail(st.error());
  return st->Int64(0);
}

// One value as the digest writes it, after the column's name. Integers in
// decimal, text as stored, a blob as its byte values in square brackets. A
// NULL is the name alone, without "=", so no value can stand for it; a REAL
// is in C's hexadecimal form ("0x1.8p+1"), exact and never read as an
// integer.
void DigestValue(Sha256Hasher& h, const Stmt& st, int col) {
  // The caller has already hashed the column's name. For a column named mode, the integer 5
  // completes "mode=5" and a zero byte, while a NULL leaves "mode" and the zero byte.
  std::string v;
  switch (st.ColumnType(col)) {
    case Stmt::Type::kNull:
      h.Update(std::string_view("\0", 1));
      return;
    case Stmt::Type::kInteger:
      v = std::to_string(st.Int64(col));
      break;
    case Stmt::Type::kFloat:
      v = fmt::format("{:a}", st.Double(col));
      break;
    case Stmt::Type::kText:
      v = st.Text(col);
      break;
    case Stmt::Type::kBlob: {
      const std::string b = st.BlobBytes(col);
      fmt::memory_buffer out;
      out.push_back('[');
      // The bytes 0x01 0xff become "[1 255]" and an empty blob becomes "[]". The cast through
      // unsigned char matters: where char is signed, 0xff would otherwise widen to a huge number.
      for (size_t i = 0; i < b.size(); ++i) {
        fmt::format_to(std::back_inserter(out), "{}{}", i > 0 ? " " : "", static_cast<unsigned>(static_cast<unsigned char>(b[i])));
      }
      out.push_back(']');
      v = fmt::to_string(out);
      break;
    }
  }
  h.Update("=");
  h.Update(v);
  // The zero byte ends the value, so that it does not run into the name of the column hashed next.
  h.Update(std::string_view("\0", 1));
}

}  // namespace

// Counts offending rows in files first and in blocks second, and stops at the first table that has
// some. A table the copy does not have is skipped, so a catalogue with neither passes.
Error checkCatalogueExtents(const std::string& path, int64_t limit) {
  if (limit <= 0) return {};
  Result<std::unique_ptr<Db>> db = OpenCopy(path, Db::ForeignOpen::kReadOnly);
  if (!db) return db.error();
  const std::string name = platform::Base(path);
  Result<bool> files = tableExistsDB(**db, "files");
  if (!files) return files.error();
  if (*files) {
    // The end is tested as offset > limit - length, not as offset + length > limit, so huge values
    // cannot overflow. With a limit of 1000 and a length of 10, offset 990 passes and 995 is
    // counted. The length is tested against the limit as well, and rows with a negative
    // archive_offset are not counted.
    Result<int64_t> n = CountOf(**db,
                                "SELECT COUNT(*) FROM files WHERE archive_offset >= 0 AND "
                                "(archive_length < 0 OR archive_length > ? OR archive_offset > ? - "
                                "archive_length)",
                                {limit, limit});
    if (!n) return n.error().Wrapf("read the highest extent in {}", name);
    if (*n > 0) {
      return Errorf("the catalogue {} holds {} file row(s) whose bytes end past the {}-byte pack "
                    "being copied: it describes a longer pack than this one, so it would travel "
                    "into a set that cannot restore it",
                    name, *n, limit);
    }
  }
  Result<bool> blocks = tableExistsDB(**db, "blocks");
  if (!blocks) return blocks.error();
  if (*blocks) {
    // Unlike in files, a negative offset is itself an offence here. The subtraction again avoids
    // overflow: offset 9223372036854775000 with stored_len 1000 has no 64-bit sum, yet it is still
    // found to be past the limit.
    Result<int64_t> n = CountOf(**db,
                                "SELECT COUNT(*) FROM blocks WHERE offset < 0 OR stored_len < 0 OR "
                                "stored_len > ? OR offset > ? - stored_len",
                                {limit, limit});
    if (!n) return n.error().Wrapf("read the highest block end in {}", name);
    if (*n > 0) {
      return Errorf("the catalogue {} holds {} block row(s) whose bytes end past the {}-byte pack "
                    "being copied: it describes a longer pack than this one, so it would travel "
                    "into a set that cannot restore it",
                    name, *n, limit);
    }
  }
  return (*db)->Close();
}

// Feeds one running hash with every row of the listed tables. A row of files goes in as "files:",
// then each column's name and value, then a newline, so a changed value, a renamed column or a
// missing row alters the result.
Result<std::string> catalogueDigest(const std::string& path) {
  Result<std::unique_ptr<Db>> db = OpenCopy(path, Db::ForeignOpen::kReadOnly);
  if (!db) return Fail(db.error());
  Sha256Hasher h;
  for (const digestTable& t : kDigestTables) {
    Result<bool> has = tableExistsDB(**db, t.name);
    if (!has) return Fail(has.error());
    // An absent table leaves its own mark, because an empty one adds nothing to the hash. Dropping
    // an empty table therefore still changes the digest.
    if (!*has) {
      h.Update(fmt::format("absent:{}\n", t.name));
      continue;
    }
    // The sort key makes the result independent of where rows lie in the file, which VACUUM may
    // change. SELECT * takes in whatever columns the copy has, including ones this code does not
    // know.
    Result<Stmt> st = (*db)->Query(fmt::format("SELECT * FROM {} ORDER BY {}", t.name, t.key));
    if (!st) return Fail(st.error().Wrapf("read {} from {}", t.name, path));
    const int cols = st->ColumnCount();
    std::vector<std::string> names;
    for (int c = 0; c < cols; ++c) names.push_back(st->ColumnName(c));
    while (true) {
      Result<bool> row = st->Step();
      if (!row) return Fail(row.error());
      if (!*row) break;
      h.Update(t.name);
      h.Update(":");
      for (int c = 0; c < cols; ++c) {
        h.Update(names[static_cast<size_t>(c)]);
        DigestValue(h, *st, c);
      }
      h.Update("\n");
    }
  }
  // A failed close yields an error and no digest, so the caller never compares one taken over a
  // doubtful read.
  if (Error err = (*db)->Close()) return Fail(err);
  return HexEncode(h.Finish());
}

// SQLite answers with the single row "ok" for a sound database and with descriptions of the damage
// otherwise. The text that was read goes into the error. The connection stays open and belongs to
// the caller.
Error checkCatalogueIntegrity(Db& db, const std::string& path) {
  Result<Stmt> st = db.QueryRow("PRAGMA integrity_check");
  if (!st) return st.error().Wrapf("check the catalogue {}", path);
  const std::string text = st->Text(0);
  if (!platform::EqualFold(TrimSpace(text), "ok")) {
    return Errorf("the catalogue {} is not intact ({}), so it is not copied into a new set", path, text);
  }
  return {};
}

// The steps depend on their order: leave WAL mode, check integrity, replace the segment rows,
// clear the scrub progress, compact, close, and only then look for side files. A copy without a
// pack_segments table does not get one, and rows is then not used.
Error rewriteLayoutMetadata(const std::string& path, const std::vector<SegmentRow>& rows) {
  Result<std::string> host = platform::HostFile(path);
  if (!host) return host.error().Wrapf("open the copy {}", path);
  Result<std::unique_ptr<Db>> opened = Db::OpenForeign(*host, Db::ForeignOpen::kReadWrite);
  if (!opened) return opened.error().Wrapf("open the copy {}", path);
  Db& db = **opened;
  // Leaving WAL mode folds a pending log into the main file, so the steps below work on one
  // complete database.
  if (Result<int64_t> r = db.Exec("PRAGMA journal_mode=DELETE"); !r) {
    return r.error().Wrapf("open the copy {}", path);
  }
  // The copy is private to this run and is flushed when it is staged, so
  // its rewrite need not wait for the disk.
  if (Result<int64_t> r = db.Exec("PRAGMA synchronous=OFF"); !r) {
    return r.error().Wrapf("open the copy {}", path);
  }
  // Runs ahead of the first DELETE, so a damaged copy is refused before its rows are touched.
  if (Error err = checkCatalogueIntegrity(db, path)) return err;
  Result<bool> segments = tableExistsDB(db, "pack_segments");
  if (!segments) return segments.error();
  if (*segments) {
    // One transaction covers the delete and all inserts. If an insert fails, the rollback brings
    // the old rows back, so the table never holds a mixture of old and new boundaries.
    Result<std::unique_ptr<Tx>> tx = db.Begin();
    if (!tx) return tx.error().Wrapf("rewrite the segment table of {}", path);
    if (Result<int64_t> r = (*tx)->Exec("DELETE FROM pack_segments"); !r) {
      (void)(*tx)->Rollback();
      return r.error().Wrapf("clear the segment table of {}", path);
    }
    for (const SegmentRow& row : rows) {
      // scrubbed_at starts at 0 because an earlier scrub covered segments with other boundaries.
      // verifyCatalogueLayout refuses a row whose scrub time lies after the epoch.
      Result<int64_t> r = (*tx)->Exec(
          "INSERT INTO pack_segments (idx, length, sealed_at, scrubbed_at) VALUES (?,?,?,0)",
          {int64_t{row.Index}, row.Length, UnixNanos(row.SealedAt)});
      if (!r) {
        (void)(*tx)->Rollback();
        return r.error().Wrapf("record {} in the copy {}", SegmentName(row.Index), path);
      }
    }
    if (Error err = (*tx)->Commit()) return err.Wrapf("commit the segment table of {}", path);
  }
  Result<bool> scrub = tableExistsDB(db, "segment_scrub");
  if (!scrub) return scrub.error();
  if (*scrub) {
    if (Result<int64_t> r = db.Exec("DELETE FROM segment_scrub"); !r) {
      return r.error().Wrapf("forget the scrub progress in {}", path);
    }
  }
  if (Result<Stmt> r = db.QueryRow("PRAGMA journal_mode=DELETE"); !r) {
    return r.error().Wrapf("make the copy {} self-contained", path);
  }
  // SQLite refuses VACUUM inside a transaction, so it has to follow the commit. It rebuilds the
  // file without the pages that the deleted rows left free.
  if (Result<int64_t> r = db.Exec("VACUUM"); !r) return r.error().Wrapf("compact the copy {}", path);
  // SQLite removes its -wal and -shm files when the last connection closes, so the search below
  // would be premature before this.
  if (Error err = db.Close()) return err.Wrapf("close the copy {}", path);
  // The suffix is appended to the whole file name, so for tree.db the loop looks for tree.db-wal,
  // tree.db-shm and tree.db-journal. Mere existence is enough to refuse the copy.
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    if (::access((*host + suffix).c_str(), F_OK) == 0) {
      return Errorf("the copy {} was left with a {} file beside it, so it is not a single "
                    "self-contained catalogue",
                    path, suffix);
    }
  }
  return {};
}

Error verifyCatalogueLayout(const std::string& path, const std::vector<SegmentRow>& rows) {
  Result<std::unique_ptr<Db>> db = OpenCopy(path, Db::ForeignOpen::kReadOnly);
  if (!db) return db.error();
  Result<SegmentRows> got = segmentsFromDB(**db);
  if (!got) return got.error();
  // A copy without the table records no boundaries, so there is nothing to compare with rows.
  if (!got->hasTable) return {};
  // Equal counts are established first because the loop below indexes got->rows by positions taken
  // from rows.
  if (got->rows.size() != rows.size()) {
    return Errorf("the copy records {} sealed segments and the new set has {}", got->rows.size(),
                  rows.size());
  }
  Result<bool> scrub = tableExistsDB(**db, "segment_scrub");
  if (!scrub) return scrub.error();
  if (*scrub) {
    Result<int64_t> n = CountOf(**db, "SELECT COUNT(*) FROM segment_scrub", {});
    if (!n) return n.error().Wrap("read the copy's scrub progress");
    if (*n != 0) {
      return Errorf("the copy still holds {} scrub progress row(s), which describe the old "
                    "boundaries",
                    *n);
    }
  }
  // Rows are compared position by position, so both lists must be in the same order. Index and
  // length have to agree; the sealing time is not compared.
  for (size_t i = 0; i < rows.size(); ++i) {
    const SegmentRow& have = got->rows[i];
    if (have.Index != rows[i].Index || have.Length != rows[i].Length) {
      return Errorf("the copy records {} of {} bytes and the new set holds {} of {}",
                    SegmentName(have.Index), have.Length, SegmentName(rows[i].Index), rows[i].Length);
    }
    if (have.ScrubbedAt.time_since_epoch().count() > 0) {
      return Errorf("the copy still carries scrub bookkeeping for {}, which describes the old "
                    "boundaries",
                    SegmentName(have.Index));
    }
  }
  return (*db)->Close();
}

// The extent check comes first, so a copy that describes a longer pack is refused unmodified. The
// two digests then bracket the rewrite with nothing else between them.
Error repackState::rewriteAndCheck(const std::string& local, const std::vector<SegmentRow>& rows,
                                   int64_t limit) {
  if (Error err = checkCatalogueExtents(local, limit)) return err;
  Result<std::string> before = catalogueDigest(local);
  if (!before) return before.error();
  if (Error err = rewriteLayoutMetadata(local, rows)) return err;
  Result<std::string> after = catalogueDigest(local);
  if (!after) return after.error();
  // This catches side effects of the rewrite itself. A trigger in the copy that edits files when
  // pack_segments is cleared, for instance, changes a digested row and ends the run here.
  if (*before != *after) {
    return Errorf("the copy's rows changed beyond the segment table: {} became {}, and a repack may "
                  "only rewrite where the segment boundaries are",
                  *before, *after);
  }
  return verifyCatalogueLayout(local, rows);
}

// Proves that the staged set and the rewritten catalogue fit together by restoring one file into
// scratch and deleting it again. A catalogue without a files table, or with no file larger than
// zero bytes, passes without a restore.
Error repackState::spotRestore(PackSet& staged, const std::string& local, const std::string& scratch) {
  Result<std::unique_ptr<Db>> db = OpenCopy(local, Db::ForeignOpen::kReadOnly);
  if (!db) return db.error();
  Result<bool> files = tableExistsDB(**db, "files");
  if (!files) return files.error();
  if (!*files) return (*db)->Close();
  std::string key;
  {
    // The smallest non-empty file keeps the test cheap, and ordering ties by path makes the choice
    // repeatable. The enclosing block ends the statement before the connection is handed on.
    Result<Stmt> st = (*db)->QueryRow("SELECT path, size FROM files WHERE size > 0 ORDER BY size, path LIMIT 1");
    // Having no row is a normal outcome and must be told apart before the general error test
    // below.
    if (!st && Is(st.error(), ErrNoRows)) return (*db)->Close();
    if (!st) return st.error();
    key = st->Text(0);
  }
  Catalog c;
  Result<bool> sd = tableHasColumn(**db, "files", "sd");
  if (!sd) return sd.error();
  Result<bool> descriptors = tableExists(**db, "descriptors");
  if (!descriptors) return descriptors.error();
  // From here the connection belongs to c and db is empty, which is why both schema questions are
  // asked above.
  c.db = std::move(*db);
  c.path = local;
  c.sdColumn = *sd;
  c.descriptorTable = *descriptors;
  const std::string out = platform::JoinPath(scratch, "spot");
  ReadCount r = RestoreFrom(staged, c, key, out);
  // The catalogue is closed even when the restore failed, but the restore's error is returned
  // first as the more telling one.
  Error closed = c.Close();
  if (r.err) return r.err;
  if (closed) return closed;
  Result<std::string> host = platform::HostFile(out);
  if (!host) return host.error();
  // The file was written under its logical path, so it is unlinked through the mapped host path. A
  // failed removal fails the whole check.
  if (::unlink(host->c_str()) != 0) return ErrnoError(errno, "remove", out);
  return {};
}

}  // namespace vellbrim::dirbackup
