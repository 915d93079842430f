// A thin owner of one SQLite connection: statements finalized by their
// destructors, transactions rolled back unless committed, errors that keep
// SQLite's extended code and message.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vellbrim::dirbackup {

// An absent row: a one-row query that found nothing.
inline const Error ErrNoRows = Error::Sentinel("no rows in result set");

// How long a statement waits for another connection's lock; tests lower it.
extern std::chrono::milliseconds sqliteBusyTimeout;

struct SqliteError {
  int Code = 0;  // the extended result code
  std::string Msg;
  std::string Text() const { return Msg; }
};

// Whether err is SQLite's refusal because another connection holds a lock
// (SQLITE_BUSY or SQLITE_LOCKED, any extended code).
bool IsBusy(const Error& err);

// A value bound to a statement parameter. Text and blobs are only viewed:
// the caller's data must outlive the call.
struct Blob {
  std::span<const uint8_t> bytes;
};
using Arg = std::variant<int64_t, std::string_view, Blob>;

class Stmt {
 public:
  Stmt() = default;
  Stmt(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  ~Stmt();
  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // Binds args to the parameters in order, after a reset.
  [[nodiscard]] Error Bind(std::initializer_list<Arg> args);
  // True while a row is ready; false once the statement is done.
  Result<bool> Step();

  int64_t Int64(int col) const;
  std::string Text(int col) const;
  std::string BlobBytes(int col) const;
  bool IsNull(int col) const;
  double Double(int col) const;
  // The columns of the statement's rows, their names and one row's types.
  int ColumnCount() const;
  std::string ColumnName(int col) const;
  enum class Type { kInteger, kFloat, kText, kBlob, kNull };
  Type ColumnType(int col) const;

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
};

// The operations that run either on a connection or inside its open
// transaction.
class execer {
 public:
  virtual ~execer() = default;
  // Runs a statement; the number of rows it changed.
  virtual Result<int64_t> Exec(std::string_view sql, std::initializer_list<Arg> args = {}) = 0;
  // A prepared, bound query; step it for its rows.
  virtual Result<Stmt> Query(std::string_view sql, std::initializer_list<Arg> args = {}) = 0;
  // A query stepped to its first row; ErrNoRows when it has none.
  virtual Result<Stmt> QueryRow(std::string_view sql, std::initializer_list<Arg> args = {}) = 0;
};

class Tx;

class Db final : public execer {
 public:
  // Where a database file came from. A foreign one (downloaded, made by
  // someone else) is opened read-only with SQLite's settings for untrusted
  // files and must pass a quick check before any other statement runs.
  enum class Origin { kOwn, kForeign };
  // Opens (or creates) an own database at the host path and sets the busy
  // timeout, WAL journal and NORMAL synchronous level. A foreign one must
  // exist, and is neither created nor changed in any way; every write on it
  // fails. Nothing stays open on failure.
  static Result<std::unique_ptr<Db>> Open(const std::string& host_path,
                                          Origin origin = Origin::kOwn);
  // Opens the existing database at the host path for reading: it creates no
  // file, changes none of the database's settings and refuses every write
  // (query_only). A path with no file fails with an error that matches
  // ErrNotExist.
  // With kReadOnlyUri, host_path is a "file:" URI and the connection is
  // opened read-only, so it never folds or removes anything beside the file.
  enum class ReadOpen { kNoCreate, kReadOnlyUri };
  static Result<std::unique_ptr<Db>> OpenRead(const std::string& host_path,
                                              ReadOpen how = ReadOpen::kNoCreate);
  // Opens an existing database that came from elsewhere (a downloaded
  // catalogue, a copy of a restore point) without trusting its schema:
  // defensive mode keeps SQL from corrupting the file on purpose, and with
  // trusted_schema off its triggers and views may call no function that
  // has side effects. Read-only connections also refuse every write. The
  // journal mode is left as the file has it.
  enum class ForeignOpen { kReadOnly, kReadWrite };
  static Result<std::unique_ptr<Db>> OpenForeign(const std::string& host_path, ForeignOpen how);
  ~Db() override;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  Result<int64_t> Exec(std::string_view sql, std::initializer_list<Arg> args = {}) override;
  Result<Stmt> Query(std::string_view sql, std::initializer_list<Arg> args = {}) override;
  Result<Stmt> QueryRow(std::string_view sql, std::initializer_list<Arg> args = {}) override;
  // Runs a text of several statements with no parameters.
  [[nodiscard]] Error ExecScript(const std::string& sql);

  // With one connection, statements on the Db while a Tx is open run
  // inside that transaction.
  Result<std::unique_ptr<Tx>> Begin();
  bool InTransaction() const;

  // The main database's bytes as this connection reads them: inside an open
  // transaction, that transaction's view.
  Result<std::string> Serialize();
  // Writes the same bytes' database to a new file at the host path, page by
  // page, holding none of it in memory; the file is neither journaled nor
  // flushed, for a copy that is read once and removed.
  [[nodiscard]] Error CopyTo(const std::string& host_path);

  [[nodiscard]] Error Close();

 private:
  explicit Db(sqlite3* db) : db_(db) {}
  static Result<std::unique_ptr<Db>> OpenExisting(const std::string& host_path, int flags);
  Error Fail(int rc) const;
  sqlite3* db_;
};

// A transaction on a Db, rolled back by its destructor unless committed.
class Tx final : public execer {
 public:
  explicit Tx(Db& db) : db_(db) {}
  ~Tx() override;
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  Result<int64_t> Exec(std::string_view sql, std::initializer_list<Arg> args = {}) override;
  Result<Stmt> Query(std::string_view sql, std::initializer_list<Arg> args = {}) override;
  Result<Stmt> QueryRow(std::string_view sql, std::initializer_list<Arg> args = {}) override;

  [[nodiscard]] Error Commit();
  [[nodiscard]] Error Rollback();

 private:
  Db& db_;
  bool done_ = false;
};

}  // namespace vellbrim::dirbackup
