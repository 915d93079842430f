/*
 * Wraps one SQLite connection, its prepared statements and its transactions so that each handle
 * has one owner and failures come back as Error values. The ways of opening differ in whether they
 * may create the file, which settings they apply and whether writes are refused. Query prepares
 * and binds a Stmt that the caller steps; Exec and QueryRow build on Query, and Tx forwards to the
 * same connection after its BEGIN. A Tx refers to its Db, so it must be gone before the Db is.
 */
#include "dirbackup/sqlite.h"

#include <sqlite3.h>

#include <cerrno>
#include <utility>

#include "core/syserror.h"

namespace vellbrim::dirbackup {
namespace {

// Prefers the connection's extended code and message, but only while their low byte agrees with
// rc. With rc 5 and a stored 517, 517 & 0xff is 5, so 517 and its text are kept; with a stored 1
// the answer is 5 and its generic text. Call it before any other call on the connection can
// replace the stored error.
Error ErrorOf(sqlite3* db, int rc) {
  int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  // The connection may hold the message of an earlier call when rc came
  // from elsewhere.
  if ((code & 0xff) != (rc & 0xff)) {
    code = rc;
    msg = sqlite3_errstr(rc);
  }
  return Error::Of(SqliteError{.Code = code, .Msg = std::move(msg)});
}

}  // namespace

std::chrono::milliseconds sqliteBusyTimeout{10000};

// The low byte of an extended code is its primary code, so 517 (5 + 2 * 256) counts as
// SQLITE_BUSY, which is 5. An error that holds no SqliteError gives false.
bool IsBusy(const Error& err) {
  const SqliteError* e = As<SqliteError>(err);
  return e && ((e->Code & 0xff) == SQLITE_BUSY || (e->Code & 0xff) == SQLITE_LOCKED);
}

Stmt::~Stmt() {
  if (st_ != nullptr) sqlite3_finalize(st_);
}

// Emptying the source's st_ leaves one owner, so the statement is finalized once.
Stmt::Stmt(Stmt&& o) noexcept : db_(o.db_), st_(std::exchange(o.st_, nullptr)) {}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    // The statement held so far has to be finalized before its pointer is overwritten, or it would
    // leak and keep Db::Close from succeeding.
    if (st_ != nullptr) sqlite3_finalize(st_);
    db_ = o.db_;
    st_ = std::exchange(o.st_, nullptr);
  }
  return *this;
}

Error Stmt::Bind(std::initializer_list<Arg> args) {
  // SQLite refuses to bind to a statement that has been stepped and not reset. The result is
  // ignored because it only repeats the failure of the previous run.
  sqlite3_reset(st_);
  // Without this, a parameter that args does not reach would keep its value from the last run; now
  // it is NULL. More args than parameters fail in the bind call.
  sqlite3_clear_bindings(st_);
  // SQLite numbers parameters from 1, while the column getters count from 0.
  int i = 1;
  for (const Arg& a : args) {
    int rc = SQLITE_OK;
    if (const int64_t* v = std::get_if<int64_t>(&a)) {
      rc = sqlite3_bind_int64(st_, i, *v);
    } else if (const std::string_view* s = std::get_if<std::string_view>(&a)) {
      // SQLITE_TRANSIENT makes SQLite copy the bytes before returning, so the view need not live
      // until Step. The explicit length means no terminating NUL is needed.
      rc = sqlite3_bind_text64(st_, i, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else {
      const Blob& b = std::get<Blob>(a);
      // A zero-length blob still binds a blob, not NULL.
      static const uint8_t kEmpty = 0;
      rc = sqlite3_bind_blob64(st_, i, b.bytes.empty() ? &kEmpty : b.bytes.data(),
                               b.bytes.size(), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) return ErrorOf(db_, rc);
    ++i;
  }
  return {};
}

// Do not step again after false without a new Bind: SQLite would start the statement over, and a
// write would run twice.
Result<bool> Stmt::Step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return vellbrim::Fail(ErrorOf(db_, rc));
}

int64_t Stmt::Int64(int col) const { return sqlite3_column_int64(st_, col); }

// NULL and empty text both give "", so ask IsNull where the difference matters, and ask it before
// this call, since reading a column as text may convert its value.
std::string Stmt::Text(int col) const {
  const unsigned char* p = sqlite3_column_text(st_, col);
  if (p == nullptr) return "";
  // The length is asked for after the text, because the conversion to UTF-8 can change it.
  // Building from the length also keeps embedded NUL bytes.
  return std::string(reinterpret_cast<const char*>(p), size_t(sqlite3_column_bytes(st_, col)));
}

std::string Stmt::BlobBytes(int col) const {
  const void* p = sqlite3_column_blob(st_, col);
  // SQLite returns a null pointer for a zero-length blob as well as for NULL, so both become an
  // empty string here.
  if (p == nullptr) return "";
  return std::string(static_cast<const char*>(p), size_t(sqlite3_column_bytes(st_, col)));
}

bool Stmt::IsNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }

double Stmt::Double(int col) const { return sqlite3_column_double(st_, col); }

int Stmt::ColumnCount() const { return sqlite3_column_count(st_); }

std::string Stmt::ColumnName(int col) const {
  const char* n = sqlite3_column_name(st_, col);
  return n != nullptr ? n : "";
}

// Reports the type of the value in the current row, not a declared column type, so it can differ
// from row to row. Ask before a getter converts the value.
Stmt::Type Stmt::ColumnType(int col) const {
  switch (sqlite3_column_type(st_, col)) {
    case SQLITE_INTEGER:
      return Type::kInteger;
    case SQLITE_FLOAT:
      return Type::kFloat;
    case SQLITE_TEXT:
      return Type::kText;
    case SQLITE_BLOB:
      return Type::kBlob;
    default:
      return Type::kNull;
  }
}

namespace {

// Defensive mode keeps SQL from corrupting the file on purpose, schema
// functions never run code the file names, and every page's cells are
// checked as they are read; then the whole file is checked once.
Error distrust(Db& db, sqlite3* raw) {
  if (int rc = sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr); rc != SQLITE_OK) {
    return ErrorOf(raw, rc);
  }
  for (const char* pragma : {"PRAGMA trusted_schema=OFF", "PRAGMA cell_size_check=ON"}) {
    if (Result<int64_t> r = db.Exec(pragma); !r) return r.error();
  }
  Result<Stmt> st = db.Query("PRAGMA quick_check");
  if (!st) return st.error();
  // A sound file yields the single row "ok", and a damaged one a row for each problem. Joined, two
  // problems read "first; second", which cannot equal "ok", and neither can the empty verdict of a
  // check without rows.
  std::string verdict;
  while (true) {
    Result<bool> row = st->Step();
    if (!row) return row.error();
    if (!*row) break;
    if (!verdict.empty()) verdict += "; ";
    verdict += st->Text(0);
  }
  if (verdict != "ok") return Errorf("the database fails its quick check: {}", verdict);
  return {};
}

}  // namespace

Result<std::unique_ptr<Db>> Db::Open(const std::string& host_path, Origin origin) {
  if (origin == Origin::kForeign) {
    Result<std::unique_ptr<Db>> db = OpenExisting(host_path, SQLITE_OPEN_READONLY);
    if (!db) return db;
    // On any failure from here on, db goes out of scope and closes the connection, so a file that
    // fails the check does not reach the caller.
    if (Error err = distrust(**db, (*db)->db_)) return vellbrim::Fail(err);
    if (Result<int64_t> r = (*db)->Exec("PRAGMA query_only=1"); !r) return vellbrim::Fail(r.error());
    return db;
  }
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(host_path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                           nullptr);
  // Takes ownership before rc is looked at, since SQLite usually hands out a connection even when
  // opening fails and it must still be closed. If raw is null, the destructor does nothing and
  // ErrorOf works from rc alone.
  std::unique_ptr<Db> db(new Db(raw));
  if (rc != SQLITE_OK) return vellbrim::Fail(ErrorOf(raw, rc));
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, int(sqliteBusyTimeout.count()));
  for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL"}) {
    Result<Stmt> st = db->Query(pragma);
    if (!st) return vellbrim::Fail(st.error());
    while (true) {
      Result<bool> row = st->Step();
      if (!row) return vellbrim::Fail(row.error());
      if (!*row) break;
    }
  }
  return db;
}

// Opens an existing database with flags; a missing file gives an error
// that matches ErrNotExist.
Result<std::unique_ptr<Db>> Db::OpenExisting(const std::string& host_path, int flags) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(host_path.c_str(), &raw, flags, nullptr);
  std::unique_ptr<Db> db(new Db(raw));
  if (rc != SQLITE_OK) {
    // SQLite's own text does not tell a missing file from any other.
    if (int e = sqlite3_system_errno(raw); e == ENOENT) return vellbrim::Fail(Error::Of(SysError{e}));
    return vellbrim::Fail(ErrorOf(raw, rc));
  }
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, int(sqliteBusyTimeout.count()));
  return db;
}

Result<std::unique_ptr<Db>> Db::OpenRead(const std::string& host_path, ReadOpen how) {
  // Read-write without create: the last connection still folds and removes
  // the WAL files as the writer's own close would.
  int flags = how == ReadOpen::kReadOnlyUri ? SQLITE_OPEN_READONLY | SQLITE_OPEN_URI
                                            : SQLITE_OPEN_READWRITE;
  Result<std::unique_ptr<Db>> db = OpenExisting(host_path, flags);
  if (!db) return db;
  if (Result<int64_t> r = (*db)->Exec("PRAGMA query_only=1"); !r) return vellbrim::Fail(r.error());
  return db;
}

// Unlike Open with kForeign, this runs no quick check, so damage may surface later as an error
// from an ordinary statement.
Result<std::unique_ptr<Db>> Db::OpenForeign(const std::string& host_path, ForeignOpen how) {
  const int flags = how == ForeignOpen::kReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  Result<std::unique_ptr<Db>> db = OpenExisting(host_path, flags);
  if (!db) return db;
  sqlite3* raw = (*db)->db_;
  int rc = sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  // Runs only if the first setting took effect, so the one test below covers both. Both are set
  // before the connection is handed to the caller, whose statements therefore all run under them.
  if (rc == SQLITE_OK) rc = sqlite3_db_config(raw, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  if (rc != SQLITE_OK) return vellbrim::Fail(ErrorOf(raw, rc));
  if (how == ForeignOpen::kReadOnly) {
    if (Result<int64_t> r = (*db)->Exec("PRAGMA query_only=1"); !r) return vellbrim::Fail(r.error());
  }
  return db;
}

Db::~Db() {
  // The v2 close puts off the real close until the last statement is finalized, so a Stmt that
  // outlives its Db can still be destroyed.
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

Error Db::Close() {
  if (db_ == nullptr) return {};
  // The plain close refuses with SQLITE_BUSY while a statement is not finalized. db_ is then kept,
  // so the caller can drop the statement and try again, or leave the connection to the destructor.
  // Closing twice succeeds.
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) return ErrorOf(db_, rc);
  db_ = nullptr;
  return {};
}

// Inside Db this member hides the namespace's Fail, which turns an Error into a failed Result;
// that is why the other one is written out as vellbrim::Fail.
Error Db::Fail(int rc) const { return ErrorOf(db_, rc); }

Result<Stmt> Db::Query(std::string_view sql, std::initializer_list<Arg> args) {
  sqlite3_stmt* raw = nullptr;
  // The length is passed, so sql need not end in NUL. The null last argument discards the tail:
  // text after the first statement is not run, and several statements need ExecScript.
  int rc = sqlite3_prepare_v2(db_, sql.data(), int(sql.size()), &raw, nullptr);
  if (rc != SQLITE_OK) return vellbrim::Fail(Fail(rc));
  Stmt st(db_, raw);
  if (Error e = st.Bind(args)) return vellbrim::Fail(e);
  return st;
}

// The returned statement already stands on its first row: read the columns at once, as another
// Step moves to the second row. Further rows are not an error.
Result<Stmt> Db::QueryRow(std::string_view sql, std::initializer_list<Arg> args) {
  Result<Stmt> st = Query(sql, args);
  if (!st) return st;
  Result<bool> row = st->Step();
  if (!row) return vellbrim::Fail(row.error());
  if (!*row) return vellbrim::Fail(ErrNoRows);
  return st;
}

Result<int64_t> Db::Exec(std::string_view sql, std::initializer_list<Arg> args) {
  Result<Stmt> st = Query(sql, args);
  if (!st) return vellbrim::Fail(st.error());
  // Steps past any rows to the end, because a statement left halfway has not completed and its
  // changes are not yet counted.
  while (true) {
    Result<bool> row = st->Step();
    if (!row) return vellbrim::Fail(row.error());
    if (!*row) break;
  }
  return int64_t(sqlite3_changes64(db_));
}

Error Db::ExecScript(const std::string& sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
  if (msg != nullptr) sqlite3_free(msg);
  if (rc != SQLITE_OK) return Fail(rc);
  return {};
}

Result<std::unique_ptr<Tx>> Db::Begin() {
  // A plain BEGIN is deferred and takes no lock yet, so a busy error can come from the first
  // statement inside the transaction. It fails if a transaction is already open.
  Result<int64_t> r = Exec("BEGIN");
  if (!r) return vellbrim::Fail(r.error());
  return std::make_unique<Tx>(*this);
}

Result<std::string> Db::Serialize() {
  sqlite3_int64 size = 0;
  unsigned char* p = sqlite3_serialize(db_, "main", &size, 0);
  if (p == nullptr) {
    // No memory, or a failed read; the connection's code says which.
    const int rc = sqlite3_errcode(db_);
    return vellbrim::Fail(Fail(rc != SQLITE_OK ? rc : SQLITE_NOMEM));
  }
  std::string out(reinterpret_cast<const char*>(p), size_t(size));
  // The buffer belongs to SQLite's allocator and has been copied into out, so for a moment two
  // full copies are in memory.
  sqlite3_free(p);
  return out;
}

Error Db::CopyTo(const std::string& host_path) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(host_path.c_str(), &raw,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  std::unique_ptr<Db> dest(new Db(raw));
  if (rc != SQLITE_OK) return ErrorOf(raw, rc);
  if (Error err = dest->ExecScript("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;")) return err;
  // Inside an open transaction the copy reads that transaction's view.
  sqlite3_backup* b = sqlite3_backup_init(raw, "main", db_, "main");
  if (b == nullptr) return ErrorOf(raw, sqlite3_errcode(raw));
  // -1 copies all remaining pages in one call, and SQLITE_DONE is the one result that means the
  // copy is complete.
  const int step = sqlite3_backup_step(b, -1);
  // Must run even after a failed step, to release the backup. Its own result does not report a
  // busy or locked step, so both codes are checked.
  const int finish = sqlite3_backup_finish(b);
  if (step != SQLITE_DONE) return ErrorOf(raw, step);
  if (finish != SQLITE_OK) return ErrorOf(raw, finish);
  return dest->Close();
}

bool Db::InTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

Tx::~Tx() {
  if (!done_) (void)Rollback();
}

Result<int64_t> Tx::Exec(std::string_view sql, std::initializer_list<Arg> args) {
  // The transaction is a state of the connection, so forwarding is enough to run inside it.
  return db_.Exec(sql, args);
}

Result<Stmt> Tx::Query(std::string_view sql, std::initializer_list<Arg> args) {
  return db_.Query(sql, args);
}

Result<Stmt> Tx::QueryRow(std::string_view sql, std::initializer_list<Arg> args) {
  return db_.QueryRow(sql, args);
}

Error Tx::Commit() {
  if (done_) return Error::New("commit: the transaction has already ended");
  Result<int64_t> r = db_.Exec("COMMIT");
  if (!r) return r.error();
  // Set only after success: a COMMIT refused as busy leaves the transaction open, and it can be
  // tried again or rolled back by the destructor.
  done_ = true;
  return {};
}

Error Tx::Rollback() {
  if (done_) return {};
  // Set before the attempt, so a ROLLBACK that fails is not repeated by the destructor.
  done_ = true;
  // A failed statement may already have ended the transaction.
  if (!db_.InTransaction()) return {};
  Result<int64_t> r = db_.Exec("ROLLBACK");
  return r ? Error() : r.error();
}

}  // namespace vellbrim::dirbackup
