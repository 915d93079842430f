/*
 * Exercises the catalogue on real database files behind mapped volumes, with a command-line tool
 * and direct SQLite calls as a second view of what reached the disk. One group of tests opens
 * fresh, older, broken, foreign and locked files; the other works on an open catalogue with rows,
 * directory prefixes, meta values and transactions. Where the tool inspects a catalogue's file,
 * the catalogue has been closed first. The fixture is built anew for each test, so no test relies
 * on the files of another.
 */
#include "dirbackup/catalog.h"

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>


#include <gtest/gtest.h>

#include <filesystem>

#include "dirbackup/fixture_test.h"
#include "core/syserror.h"
#include "platform/process.h"
#include "testing/support/temp_dir.h"

namespace vellbrim::dirbackup {
namespace {

// The count includes the "." and ".." entries and the descriptor opendir itself holds. That
// surplus is the same on each call, so only the difference between two counts means something.
int OpenFds() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}

// Rows made here share the hash, the offset and the descriptor, and differ by key and size alone.
// A test that needs one row to stand out changes it afterwards.
File Row(std::string key, int64_t size = 1) {
  File f;
  f.Path = std::move(key);
  f.Size = size;
  // The odd nanoseconds make a round trip through a coarser unit visible when the time is
  // compared.
  f.ModTime = Clock::time_point(std::chrono::nanoseconds(1700000000123456789));
  f.Offset = 0;
  f.Length = size;
  f.SHA256 = std::string(64, 'a');
  f.Mode = 0644;
  f.FileID = "000000010000000000000002";
  f.Attrs = "0x20";
  f.SD = "sd1";
  return f;
}

std::vector<std::string> Keys(Catalog& c, const char* table = "files") {
  std::vector<std::string> out;
  // A table name cannot be bound as a parameter, so it is joined into the text. The sorted order
  // lets callers compare against a sorted list.
  Result<Stmt> st = c.db->Query(std::string("SELECT path FROM ") + table + " ORDER BY path");
  EXPECT_TRUE(st);
  while (st && st->Step().value_or(false)) out.push_back(st->Text(0));
  return out;
}

class CatalogTest : public ::testing::Test {
 protected:
  TestVolumes vols_{{"C:"}};
  // Members are initialised in the order of declaration, so vols_ has to stand above host_.
  std::string host_ = vols_.Host("C", "tree.db");
};

TEST_F(CatalogTest, FreshSchemaWithTheTool) {
  // The odd spelling has to reach the same file as "C:\tree.db", while path keeps the text exactly
  // as the caller gave it.
  Result<Catalog> c = OpenCatalog("c:\\.\\tree.db");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->path, "c:\\.\\tree.db");
  EXPECT_TRUE(c->sdColumn);
  EXPECT_TRUE(c->descriptorTable);
  // An Error is true when it holds a failure, so ASSERT_FALSE means that the call succeeded; a
  // Result is the other way round.
  ASSERT_FALSE(c->Close());

  const std::string schema = Cli(host_, ".schema");
  for (const char* table : {"files", "descriptors", "roots", "meta", "blocks", "file_blocks",
                            "build_prefix", "pack_segments", "segment_scrub"}) {
    EXPECT_NE(schema.find(std::string("CREATE TABLE ") + table + " ("), std::string::npos)
        << table;
  }
  EXPECT_NE(schema.find("CREATE INDEX file_blocks_block ON file_blocks(block_id);"),
            std::string::npos);
  // The indexes SQLite makes itself for primary keys have no sql text, so the filter leaves just
  // the objects that a statement created.
  EXPECT_EQ(Cli(host_, "SELECT type, name FROM sqlite_master WHERE sql IS NOT NULL ORDER BY 1, 2"),
            "index|file_blocks_block\nindex|files_content\ntable|blocks\ntable|build_prefix\ntable|descriptors\n"
            "table|file_blocks\ntable|files\ntable|meta\ntable|pack_segments\ntable|roots\n"
            "table|segment_scrub\n");
  // WAL mode is recorded in the database file, which is why a separate connection sees it after
  // the close.
  EXPECT_EQ(Cli(host_, "PRAGMA journal_mode"), "wal\n");
  EXPECT_EQ(Cli(host_, "PRAGMA integrity_check"), "ok\n");

  // A second open runs over a schema that is already complete and must leave its text unchanged.
  Result<Catalog> again = OpenCatalog("C:\\tree.db");
  ASSERT_TRUE(again);
  ASSERT_FALSE(again->Close());
  EXPECT_EQ(Cli(host_, ".schema"), schema);
}

TEST_F(CatalogTest, OlderCatalogueIsMigrated) {
  // This files table has no sd column and there is no descriptors table; opening must add both and
  // keep the row.
  Cli(host_,
      "CREATE TABLE files (path TEXT PRIMARY KEY, size INTEGER NOT NULL, modtime_ns INTEGER NOT "
      "NULL, archive_offset INTEGER NOT NULL, archive_length INTEGER NOT NULL, sha256 TEXT NOT "
      "NULL, mode INTEGER NOT NULL, file_id TEXT NOT NULL DEFAULT '', attrs TEXT NOT NULL "
      "DEFAULT ''); INSERT INTO files (path, size, modtime_ns, archive_offset, archive_length, "
      "sha256, mode) VALUES ('Docs/a.txt', 3, 5, 0, 3, 'h', 420);");
  Result<Catalog> c = OpenCatalog("C:\\tree.db");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_TRUE(c->sdColumn);
  EXPECT_TRUE(c->descriptorTable);
  std::vector<File> rows;
  ASSERT_FALSE(c->Walk([&](const File& f) {
    rows.push_back(f);
    return Error();
  }));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Path, "Docs/a.txt");
  EXPECT_EQ(rows[0].SD, "");
  // 420 is 0644 in decimal, as the tool wrote it.
  EXPECT_EQ(rows[0].Mode, 420u);
  EXPECT_EQ(rows[0].ModTime.time_since_epoch(), std::chrono::nanoseconds(5));
  EXPECT_TRUE(tableExists(*c->db, "descriptors").value());
  // The column is stored as "sd"; the probe has to find it whatever the case of its letters.
  EXPECT_TRUE(tableHasColumn(*c->db, "files", "SD").value());
  EXPECT_FALSE(tableHasColumn(*c->db, "files", "nope").value());
  // The name has to be treated as a value to compare, so it is merely a table that does not exist.
  EXPECT_FALSE(tableExists(*c->db, "files'; DROP TABLE files; --").value());
}

TEST_F(CatalogTest, OpenFailures) {
  // A valid catalogue cut short, a file that is no database, a folder.
  {
    Result<Catalog> c = OpenCatalog("C:\\good.db");
    ASSERT_TRUE(c);
    for (int i = 0; i < 200; ++i) ASSERT_FALSE(c->Upsert(Row(std::to_string(i), i)));
    ASSERT_FALSE(c->Close());
    // Moves the pages from the write-ahead log into the main file and empties the log, so the cut
    // below hits the data itself.
    Cli(vols_.Host("C", "good.db"), "PRAGMA wal_checkpoint(TRUNCATE)");
  }
  // A database header takes 100 bytes, so at 60 not even that is whole.
  ASSERT_EQ(::truncate(vols_.Host("C", "good.db").c_str(), 60), 0);
  ::unlink(vols_.Host("C", "good.db-wal").c_str());
  {
    int fd = ::open(vols_.Host("C", "text.db").c_str(), O_CREAT | O_WRONLY, 0644);
    const std::string junk(4096, 'x');
    ASSERT_EQ(::write(fd, junk.data(), junk.size()), ssize_t(junk.size()));
    ::close(fd);
  }
  ASSERT_EQ(::mkdir(vols_.Host("C", "folder.db").c_str(), 0755), 0);

  // Taken before the failing opens: each must give back what it had opened, which the second count
  // checks.
  const int fds = OpenFds();
  for (const char* path : {"C:\\good.db", "C:\\text.db", "C:\\folder.db", "C:\\no\\dir\\x.db"}) {
    Result<Catalog> c = OpenCatalog(path);
    ASSERT_FALSE(c) << path;
    // All four paths fail with the same prefix and keep the SqliteError in the chain, so a caller
    // can still reach its code.
    EXPECT_TRUE(c.error().Message().starts_with("create schema: ")) << c.error().Message();
    EXPECT_NE(As<SqliteError>(c.error()), nullptr) << path;
  }
  EXPECT_EQ(OpenFds(), fds);
  struct stat st {};
  EXPECT_NE(::stat(vols_.Host("C", "no").c_str(), &st), 0);  // nothing created

  // The fixture maps only C:, so this path has no host file and the error carries a different
  // prefix from the SQLite failures above.
  Result<Catalog> unmapped = OpenCatalog("Q:\\tree.db");
  ASSERT_FALSE(unmapped);
  EXPECT_TRUE(unmapped.error().Message().starts_with("open catalogue: "));

  // A zero-byte file is a new, empty database.
  ::close(::open(vols_.Host("C", "empty.db").c_str(), O_CREAT | O_WRONLY, 0644));
  Result<Catalog> empty = OpenCatalog("C:\\empty.db");
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_EQ(empty->Count().value(), 0);
}

// The read-only open creates nothing, applies no schema, changes no setting
// of the file and refuses every write; what it cannot read it names.
TEST_F(CatalogTest, ReadOpenChangesNothing) {
  const std::string older =
      "CREATE TABLE files (path TEXT PRIMARY KEY, size INTEGER NOT NULL, modtime_ns INTEGER NOT "
      "NULL, archive_offset INTEGER NOT NULL, archive_length INTEGER NOT NULL, sha256 TEXT NOT "
      "NULL, mode INTEGER NOT NULL, file_id TEXT NOT NULL DEFAULT '', attrs TEXT NOT NULL "
      "DEFAULT ''); INSERT INTO files (path, size, modtime_ns, archive_offset, archive_length, "
      "sha256, mode) VALUES ('a', 3, 5, 0, 3, 'h', 420);";
  // A database made by the tool keeps the rollback journal, mode "delete". The check at the end
  // would read "wal" if the read open had applied the setting a normal open does.
  Cli(host_, older);
  const std::string schema = Cli(host_, ".schema");
  {
    Result<Catalog> c = OpenCatalogRead("C:\\tree.db");
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_FALSE(c->sdColumn);
    EXPECT_FALSE(c->descriptorTable);
    EXPECT_EQ(c->Count().value(), 1);
    // The table exists and the statement is valid, so only the query-only connection can refuse
    // it.
    Result<int64_t> write = c->db->Exec("DELETE FROM files");
    ASSERT_FALSE(write);
    EXPECT_NE(write.error().Message().find("readonly"), std::string::npos) << write.error().Message();
    ASSERT_FALSE(c->Close());
  }
  EXPECT_EQ(Cli(host_, ".schema"), schema);
  EXPECT_EQ(Cli(host_, "PRAGMA journal_mode"), "delete\n");

  ::close(::open(vols_.Host("C", "empty.db").c_str(), O_CREAT | O_WRONLY, 0644));
  struct Case {
    const char* path;
    std::string message;
  } cases[] = {
      {"C:\\typo.db", "open the catalogue C:\\typo.db for reading: No such file or directory"},
      {"C:\\no\\dir\\x.db", "open the catalogue C:\\no\\dir\\x.db for reading: No such file or directory"},
      {"C:\\empty.db", "C:\\empty.db is not a readable catalogue: it holds no files table"},
  };
  for (const Case& c : cases) {
    Result<Catalog> r = OpenCatalogRead(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().Message(), c.message);
  }
  // The wrapping adds text but keeps the cause, so callers can test for a missing file without
  // parsing the message.
  EXPECT_TRUE(Is(OpenCatalogRead("C:\\typo.db").error(), ErrNotExist));
  struct stat st {};
  EXPECT_NE(::stat(vols_.Host("C", "typo.db").c_str(), &st), 0);  // nothing created
  EXPECT_NE(::stat(vols_.Host("C", "no").c_str(), &st), 0);
  EXPECT_EQ(::stat(vols_.Host("C", "empty.db").c_str(), &st), 0);
  // A first write would have given the empty file a database header, so size 0 shows that nothing
  // was written.
  EXPECT_EQ(st.st_size, 0);
}

TEST_F(CatalogTest, ForeignCopiesAreOnlyRead) {
  {
    Result<Catalog> own = OpenCatalog("C:\\tree.db");
    ASSERT_TRUE(own) << own.error().Message();
    // A foreign open demands a recorded pack generation, as the bare.db case shows; without this
    // step tree.db would be refused too.
    ASSERT_TRUE(own->EnsurePackGeneration());
    ASSERT_FALSE(own->Close());
  }
  // Opening a WAL database, even to read, can create side files. With the rollback journal the
  // checks for "-wal" and "-journal" below hold.
  Cli(host_, "PRAGMA journal_mode=DELETE");
  Cli(vols_.Host("C", "other.db"), "CREATE TABLE other (x); INSERT INTO other VALUES (1);");
  Cli(vols_.Host("C", "bare.db"), "CREATE TABLE files (path TEXT PRIMARY KEY, size INTEGER);");
  struct Case {
    const char* path;
    std::string err;  // empty: opens
  };
  const Case cases[] = {
      {"C:\\tree.db", ""},
      {"C:\\other.db", "C:\\other.db is not a catalogue: it holds no files table"},
      {"C:\\bare.db", "C:\\bare.db is not a catalogue: it records no pack generation"},
      {"C:\\typo.db", "C:\\typo.db is not a readable catalogue: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Drops the "C:\" in front: "C:\bare.db" becomes "bare.db".
    const std::string host = vols_.Host("C", std::string(c.path).substr(3));
    const bool existed = std::filesystem::exists(host);
    // The whole file is kept, so a change of a single byte shows up, also in the cases that are
    // refused.
    const std::string before = existed ? testsupport::ReadText(host) : "";
    Result<Catalog> cat = OpenCatalog(c.path, Db::Origin::kForeign);
    if (c.err.empty()) {
      ASSERT_TRUE(cat) << cat.error().Message();
      EXPECT_EQ(cat->Count().value(), 0);
      Result<int64_t> write = cat->db->Exec("DELETE FROM meta");
      ASSERT_FALSE(write);
      EXPECT_NE(write.error().Message().find("readonly"), std::string::npos)
          << write.error().Message();
      ASSERT_FALSE(cat->Close());
    } else {
      ASSERT_FALSE(cat);
      EXPECT_EQ(cat.error().Message(), c.err);
    }
    // Works both ways: typo.db must not come into being and the others must not vanish.
    EXPECT_EQ(std::filesystem::exists(host), existed);
    if (existed) {
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing two whole databases.
      EXPECT_TRUE(testsupport::ReadText(host) == before);
    }
    EXPECT_FALSE(std::filesystem::exists(host + "-wal"));
    EXPECT_FALSE(std::filesystem::exists(host + "-journal"));
  }
}

TEST_F(CatalogTest, LockedBeyondTheBusyTimeout) {
  // The journal mode matters: under WAL, readers could pass an exclusive transaction, and the open
  // would get further than intended.
  Cli(host_, "CREATE TABLE t (x)");  // a rollback-journal database
  const int fds = OpenFds();
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(host_.c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  // The timeout is a global that other tests share. It is put back before the first assertion on
  // the result, since a failing ASSERT leaves the function at once.
  const auto saved = sqliteBusyTimeout;
  sqliteBusyTimeout = std::chrono::milliseconds(50);
  Result<Catalog> c = OpenCatalog("C:\\tree.db");
  sqliteBusyTimeout = saved;
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "create schema: database is locked");
  // The low byte is SQLite's primary code. An extended one such as 517 also gives 5, SQLITE_BUSY,
  // once masked.
  EXPECT_EQ(As<SqliteError>(c.error())->Code & 0xff, SQLITE_BUSY);
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  // SQLite defers closing a file while another connection of the process
  // holds a lock on it; once that one is gone, nothing of ours stays open.
  EXPECT_EQ(OpenFds(), fds);
}

TEST_F(CatalogTest, Rows) {
  Result<Catalog> c = OpenCatalog("C:\\tree.db");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Totals().value().files, 0);
  EXPECT_EQ(c->RootTotals(1).value().bytes, 0);
  // C:\A becomes root 1 and D:\B root 2, as the live paths used further down show.
  ASSERT_FALSE(c->ApplyRootPlan(planRoots({"C:\\A", "D:\\B"}, {}, 0, "", 0)));
  // Root 10 has no entry in the plan; its key is there to catch a match on "1" without the slash.
  for (auto [key, size] : std::vector<std::pair<std::string, int64_t>>{
           {"1/a/b.txt", 10}, {"1/z", 5}, {"2/a/b.txt", 7}, {"10/x", 1}}) {
    ASSERT_FALSE(c->Upsert(Row(key, size)));
  }
  // The same key again replaces the row instead of adding one, so the count stays at 4.
  File changed = Row("1/z", 6);
  changed.Offset = 4096;
  changed.SD = "";
  ASSERT_FALSE(c->Upsert(changed));

  EXPECT_EQ(c->Count().value(), 4);
  FileTotals all = c->Totals().value();
  EXPECT_EQ(all.files, 4);
  // 10 + 6 + 7 + 1, with the new size of 1/z in place of the old 5.
  EXPECT_EQ(all.bytes, 24);
  // 10 + 6: the byte of 10/x must not be counted under root 1.
  EXPECT_EQ(c->RootTotals(1).value().bytes, 16);
  // Index 0 selects no single root but the rows of all roots.
  EXPECT_EQ(c->RootTotals(0).value().files, 4);

  std::vector<std::string> walked;
  ASSERT_FALSE(c->WalkRoot(1, [&](const File& f) {
    walked.push_back(f.Path);
    return Error();
  }));
  EXPECT_EQ(walked, (std::vector<std::string>{"1/a/b.txt", "1/z"}));
  const Error stop = Error::New("stop");
  int seen = 0;
  // The first error from the callback ends the walk and comes back as it is, so one row is seen
  // out of four.
  EXPECT_TRUE(Is(c->Walk([&](const File&) {
    ++seen;
    return stop;
  }), stop));
  EXPECT_EQ(seen, 1);

  // A backslash in a key is taken as a slash, so this finds 1/z.
  Result<File> z = lookupKeyOn(*c->db, "1\\z", true);
  ASSERT_TRUE(z);
  EXPECT_EQ(z->Offset, 4096);
  EXPECT_EQ(z->Size, 6);
  EXPECT_EQ(z->SD, "");
  EXPECT_EQ(z->ModTime, changed.ModTime);
  // The row does hold "sd1"; passing false leaves the descriptor out of the result.
  EXPECT_EQ(lookupKeyOn(*c->db, "1/a/b.txt", false).value().SD, "");
  EXPECT_EQ(c->Lookup("C:\\A\\a\\b.txt").value().SD, "sd1");
  Result<File> none = c->Lookup("1/missing");
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrNoRows));

  // All four rows share this hash, and only 1/z has size 6, so the offset shows that the size
  // takes part in the match.
  Extent e = c->ExtentByHash(std::string(64, 'a'), 6).value();
  EXPECT_TRUE(e.found);
  EXPECT_EQ(e.offset, 4096);
  EXPECT_FALSE(c->ExtentByHash(std::string(64, 'b'), 6).value().found);

  // Two block rows for one file. Delete has to remove them as well, yet it returns 1, the number
  // of file rows.
  ASSERT_TRUE(c->db->Exec("INSERT INTO file_blocks VALUES ('1/z', 0, 1), ('1/z', 1, 2)"));
  EXPECT_EQ(c->Delete("D:\\B\\a\\b.txt").value(), 1);
  EXPECT_EQ(c->Delete("1/z").value(), 1);
  // Deleting a key that is already gone is no error; it reports 0 rows.
  EXPECT_EQ(c->Delete("1/z").value(), 0);
  EXPECT_EQ(Keys(*c), (std::vector<std::string>{"1/a/b.txt", "10/x"}));
  EXPECT_TRUE(Keys(*c, "file_blocks").empty());
}

TEST_F(CatalogTest, PrefixOperations) {
  Result<Catalog> c = OpenCatalog("C:\\tree.db");
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->ApplyRootPlan(planRoots({"C:\\A", "D:\\B"}, {}, 0, "", 0)));
  // The keys hold the LIKE wildcards "%" and "_" and near matches. Unescaped, "1/100%_done" would
  // also take "1/100xxdone", as each wildcard can stand for one x.
  for (const char* key : {"1/100%_done/a", "1/100xxdone/a", "1/100%_done2/a", "1/a\\b/c",
                          "1/axb/c", "1/Docs/a", "1/docs/b", "1/Dokumente Ä/x/ü.txt",
                          "1/Dokumente Ä2/y", "2/Docs/c"}) {
    ASSERT_FALSE(c->Upsert(Row(key)));
    // One block row per file lets the test compare both tables after each kind of change.
    ASSERT_TRUE(c->db->Exec("INSERT INTO file_blocks VALUES (?, 0, 1)", {std::string_view(key)}));
  }
  EXPECT_TRUE(c->HasPrefix("1/100%_done").value());
  // A prefix has to end at a directory boundary; "1/100%" is just the start of a name.
  EXPECT_FALSE(c->HasPrefix("1/100%").value());
  EXPECT_FALSE(c->HasPrefix("").value());
  EXPECT_FALSE(c->HasPrefix("  ").value());
  // A blank directory matches nothing. Taken as an empty pattern it would reach the whole
  // catalogue.
  EXPECT_EQ(c->DeleteDir("").value(), 0);
  EXPECT_EQ(c->RenameDir("", "1/x").value(), 0);

  // Only the row inside the directory goes: "1/100%_done2" shares the letters but is another
  // directory.
  EXPECT_EQ(c->DeleteDir("1/100%_done").value(), 1);
  EXPECT_EQ(c->DeleteDir("1/a\\b").value(), 0);  // "\" turns into "/": 1/a/b holds nothing
  EXPECT_EQ(c->DeleteDir("1/Docs").value(), 2);  // ASCII letters alike
  // The old name is given as a key and the new one as a live path; both forms have to resolve to
  // root 1.
  EXPECT_EQ(c->RenameDir("1/Dokumente Ä", "C:\\A\\Übergabe").value(), 1);
  const std::vector<std::string> want = {"1/100%_done2/a", "1/100xxdone/a", "1/axb/c",
                                         "1/Dokumente Ä2/y", "1/Übergabe/x/ü.txt", "2/Docs/c"};
  std::vector<std::string> want_sorted = want;
  std::sort(want_sorted.begin(), want_sorted.end());
  std::vector<std::string> files_keys = Keys(*c);
  // "1/a\b/c" was not under 1/a/b, so it stays.
  want_sorted.insert(std::lower_bound(want_sorted.begin(), want_sorted.end(), "1/a\\b/c"),
                     "1/a\\b/c");
  EXPECT_EQ(files_keys, want_sorted);
  EXPECT_EQ(Keys(*c, "file_blocks"), want_sorted);

  // Renaming onto keys that exist fails on the primary key, changing nothing.
  ASSERT_FALSE(c->Upsert(Row("1/Übergabe2/x/ü.txt")));
  const std::vector<std::string> before = Keys(*c);
  const std::vector<std::string> blocks_before = Keys(*c, "file_blocks");
  // The one row to move would become "1/Übergabe2/x/ü.txt", which was just added, so the update
  // hits the primary key.
  Result<int64_t> clash = c->RenameDir("1/Übergabe", "1/Übergabe2");
  ASSERT_FALSE(clash);
  ASSERT_NE(As<SqliteError>(clash.error()), nullptr);
  EXPECT_EQ(As<SqliteError>(clash.error())->Code, SQLITE_CONSTRAINT_PRIMARYKEY);
  EXPECT_EQ(Keys(*c), before);
  EXPECT_EQ(Keys(*c, "file_blocks"), blocks_before);
  // The failed rename must also end its transaction, or later statements would run inside it.
  EXPECT_FALSE(c->db->InTransaction());
}

TEST_F(CatalogTest, MetaAndPackGeneration) {
  Result<Catalog> c = OpenCatalog("C:\\tree.db");
  ASSERT_TRUE(c);
  // Meta reports an unset key as ErrNoRows, whereas PackGeneration below turns the same state into
  // an empty string.
  EXPECT_TRUE(Is(c->Meta(kMetaRoot).error(), ErrNoRows));
  ASSERT_FALSE(c->SetMeta(kMetaRoot, "C:\\Data"));
  ASSERT_FALSE(c->setMeta(kMetaRoot, "D:\\X"));
  EXPECT_EQ(c->Meta(kMetaRoot).value(), "D:\\X");

  EXPECT_EQ(c->PackGeneration().value(), "");
  const std::string id = c->EnsurePackGeneration().value();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  // Ensure creates an id only when there is none, so calling it again is harmless;
  // NewPackGeneration replaces the id each time.
  EXPECT_EQ(c->EnsurePackGeneration().value(), id);
  EXPECT_EQ(c->PackGeneration().value(), id);
  const std::string next = c->NewPackGeneration().value();
  EXPECT_NE(next, id);
  EXPECT_EQ(c->PackGeneration().value(), next);
}

TEST_F(CatalogTest, TransactionsRollBackUnlessCommitted) {
  Result<Catalog> c = OpenCatalog("C:\\tree.db");
  ASSERT_TRUE(c);
  {
    Result<std::unique_ptr<Tx>> tx = c->db->Begin();
    ASSERT_TRUE(tx);
    EXPECT_TRUE(c->db->InTransaction());
    ASSERT_TRUE((*tx)->Exec("INSERT INTO meta VALUES ('a', '1')"));
    // The handle's own statements run inside the open transaction.
    EXPECT_EQ(c->Meta("a").value(), "1");
  }
  // Leaving the block destroyed the Tx without a Commit, and that alone has to undo the insert.
  EXPECT_FALSE(c->db->InTransaction());
  EXPECT_TRUE(Is(c->Meta("a").error(), ErrNoRows));
  Result<std::unique_ptr<Tx>> tx = c->db->Begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE((*tx)->Exec("INSERT INTO meta VALUES ('b', '2')"));
  ASSERT_FALSE((*tx)->Commit());
  // Destroying a committed Tx must not roll anything back, so the row is still there afterwards.
  tx->reset();
  EXPECT_EQ(c->Meta("b").value(), "2");
}

}  // namespace
}  // namespace vellbrim::dirbackup
