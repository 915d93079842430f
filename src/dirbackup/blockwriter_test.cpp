/*
 * Checks the keep rule and the statistics, then the choice of pack format, then a writer working
 * on a real catalogue and appender. In WriterTest, Put writes a new source file and stores it
 * under a key. Tests that need small batches or segments lower two global sizes and call Reopen,
 * since the sizes are taken over at opening, and follow the commit steps through crashPoint.
 * Results are read back with SQL, through a PackSet and with shell tools.
 */
#include "dirbackup/blockwriter.h"

#include <gtest/gtest.h>

#include "core/encoding.h"
#include "dirbackup/fixture_test.h"
#include "dirbackup/packformat.h"
#include "platform/winerror.h"
#include "testing/support/data.h"
#include "testing/support/temp_dir.h"

namespace vellbrim::dirbackup {
namespace {

using testsupport::Pattern;
using testsupport::RandomBytes;
using testsupport::TempDir;

// Size and hash can stay unset, because the writer fills them in from what it reads.
File Named(const std::string& key) {
  File f;
  f.Path = key;
  return f;
}

TEST(BlockWriter, KeepRule) {
  // For a full block the limit is 1048576 * 97 / 100 = 1017118.72, rounded down, so 1017118 is the
  // last length kept and 1017119 the first refused.
  const std::vector<std::tuple<int64_t, int64_t, bool>> cases = {
      {1017118, BlockSize, true}, {1017119, BlockSize, false}, {97, 100, true},
      {98, 100, false},           {0, 100, false},             {1, 1, false},
  };
  for (auto [stored, raw, keep] : cases) {
    EXPECT_EQ(keepCompressed(stored, raw), keep) << stored << "/" << raw;
  }
  BlockStats s;
  s.LogicalBytes = 200;
  s.UniqueBytes = 100;
  s.StoredBytes = 25;
  EXPECT_DOUBLE_EQ(s.DedupPercent(), 50);
  EXPECT_DOUBLE_EQ(s.CompressionPercent(), 75);
  EXPECT_EQ(BlockStats{}.DedupPercent(), 0);
  EXPECT_EQ(BlockStats{}.CompressionPercent(), 0);
}

class FormatTest : public ::testing::Test {
 protected:
  void SetUp() override { cat_ = std::move(OpenCatalog(dir_ / "tree.db").value()); }
  void TearDown() override { EXPECT_FALSE(cat_.Close()); }
  TempDir dir_;
  Catalog cat_;
};

TEST_F(FormatTest, Choice) {
  // A catalogue without files takes the format asked for, and 0 gives format 1.
  EXPECT_EQ(choosePackFormat(cat_, 2)->format, 2);
  EXPECT_EQ(choosePackFormat(cat_, 0)->format, 1);
  EXPECT_EQ(choosePackFormat(cat_, 3).error().Message(),
            "pack format 3 is not one this agent can write");
  // Choosing records nothing: after the requests above the catalogue still reads as format 1.
  EXPECT_EQ(PackFormat(cat_).value(), 1);

  File row = Named("1/a");
  row.SHA256 = std::string(64, '0');
  // One file row is enough to bind the catalogue to its format, so the request for 2 now yields 1
  // with a warning, not an error.
  ASSERT_FALSE(cat_.Upsert(row));
  Result<FormatChoice> c = choosePackFormat(cat_, 2);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->format, 1);
  EXPECT_EQ(c->warning,
            "this catalogue was built as pack format 1 and the job asked for format 2: the pack "
            "keeps format 1, because converting a pack in place would break the catalogue copies "
            "and PBS snapshots that describe it");
  // Setting the format directly works even with a row present, and a request that matches it
  // brings no warning.
  ASSERT_FALSE(setPackFormat(cat_, 2));
  EXPECT_EQ(PackFormat(cat_).value(), 2);
  EXPECT_TRUE(choosePackFormat(cat_, 2)->warning.empty());
}

TEST_F(FormatTest, UnknownRecordedFormats) {
  // The recorded text has to match exactly, so the leading blank in " 2" makes it unknown. Asking
  // for format 1 does not get round a record that is not understood.
  for (const std::string v : {"3", " 2", ""}) {
    ASSERT_FALSE(cat_.SetMeta(kMetaPackFormat, v));
    Result<FormatChoice> c = choosePackFormat(cat_, 1);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Message(), "this catalogue records pack format \"" + v +
                                       "\", which this agent does not understand");
  }
}

// A job folder with a catalogue, an appender and a writer over them.
class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Kept so that TearDown can put the globals back; a lowered size would otherwise carry over
    // into later tests.
    old_seal_ = PackSealBytes;
    old_batch_ = v2CommitBatchBytes;
    cat_ = std::move(OpenCatalog(dir_ / "tree.db").value());
    Reopen();
  }
  void TearDown() override {
    // The open transaction ends before the appender and the catalogue close. The writer holds
    // references to both, so it is destroyed first.
    if (w_) w_->rollback();
    w_.reset();
    if (app_) {
      EXPECT_FALSE(app_->Close());
    }
    EXPECT_FALSE(cat_.Close());
    PackSealBytes = old_seal_;
    v2CommitBatchBytes = old_batch_;
    // A test's hook refers to that test's local variables, so it must not be left for the next
    // test to call.
    crashPoint = [](std::string_view) {};
  }
  // Rows not yet committed are lost here, as the old writer is destroyed without Close. The new
  // one continues at the end of the same pack.
  void Reopen() {
    w_.reset();
    if (app_) {
      ASSERT_FALSE(app_->Close());
    }
    app_ = std::move(setOpenAppender(nullptr, dir_ / "tree.pack", &cat_, 0, false).value());
    Result<std::unique_ptr<blockWriter>> w = openBlockWriter(cat_, *app_, app_->Offset());
    ASSERT_TRUE(w) << w.error().Message();
    w_ = std::move(*w);
  }
  // Writes content to a source file and stores it under key.
  ReadCount Put(const std::string& key, const std::string& content) {
    // The counter gives each call its own source file, even when a key is stored twice.
    const std::string src = dir_.Write("src-" + std::to_string(n_++), content);
    return w_->putFileFromPath(Context::Background(), key, src, Named(key));
  }
  int64_t Count(const std::string& sql) { return cat_.db->QueryRow(sql)->Int64(0); }

  TempDir dir_;
  Catalog cat_;
  std::unique_ptr<packAppender> app_;
  std::unique_ptr<blockWriter> w_;
  int64_t old_seal_ = 0;
  int64_t old_batch_ = 0;
  int n_ = 0;
};

TEST_F(WriterTest, BlocksAndRows) {
  const std::string empty, one = "x", full = RandomBytes(BlockSize, 1),
                           over = RandomBytes(BlockSize + 1, 2), text = Pattern(BlockSize, 3);
  for (auto& [key, content] : std::vector<std::pair<std::string, std::string>>{
           {"1/empty", empty}, {"1/one", one}, {"1/full", full}, {"1/over", over},
           {"1/text", text}, {"1/text-again", text}}) {
    ReadCount r = Put(key, content);
    ASSERT_FALSE(r.err) << key << ": " << r.err.Message();
    EXPECT_EQ(r.bytes, static_cast<int64_t>(content.size()));
  }
  // The final commit has to run before the checks below, which look at the finished catalogue and
  // pack.
  ASSERT_FALSE(w_->Close());

  struct Want {
    std::string key;
    int64_t blocks;
    const std::string* content;
  };
  for (const Want& want : std::vector<Want>{{"1/empty", 0, &empty}, {"1/one", 1, &one},
                                            {"1/full", 1, &full}, {"1/over", 2, &over},
                                            {"1/text", 1, &text}}) {
    Result<File> f = lookupKeyOn(*cat_.db, want.key, true);
    ASSERT_TRUE(f) << want.key;
    EXPECT_EQ(f->Offset, -1);
    EXPECT_EQ(f->Length, 0);
    EXPECT_EQ(f->Size, static_cast<int64_t>(want.content->size()));
    EXPECT_EQ(f->SHA256, HexEncode(Sha256(*want.content)));
    Result<Stmt> st =
        cat_.db->QueryRow("SELECT COUNT(*) FROM file_blocks WHERE path = ?", {want.key});
    EXPECT_EQ(st->Int64(0), want.blocks) << want.key;
  }
  // The second block of "over" holds one byte; the repeat of "text" reused
  // its block; random data is stored raw, the pattern compressed.
  EXPECT_EQ(Count("SELECT raw_len FROM blocks b JOIN file_blocks fb ON fb.block_id = b.id "
                  "WHERE fb.path = '1/over' AND fb.seq = 1"),
            1);
  // The five are "one", "full", both blocks of "over", and "text". "text-again" is the sixth block
  // seen, and the empty file adds none.
  EXPECT_EQ(w_->stats.BlocksNew, 5);
  EXPECT_EQ(w_->stats.BlocksReused, 1);
  EXPECT_EQ(w_->stats.BlocksSeen, 6);
  // The raw ones are the single "x", for which no frame is short enough, the random full block and
  // the two blocks of "over".
  EXPECT_EQ(Count("SELECT COUNT(*) FROM blocks WHERE codec = 0 AND stored_len = raw_len"), 4);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM blocks WHERE codec = 1 AND stored_len < raw_len"), 1);
  // The writer counts the offset itself, so it must agree with the appender's own end.
  EXPECT_EQ(w_->offset(), app_->Offset());

  // Every block cut out of the pack by its recorded place, and unpacked
  // when compressed, hashes to its recorded identity.
  const std::string pack = dir_ / "tree.pack", db = dir_ / "tree.db";
  // The flags make dd take skip and count in bytes while still reading in 1 MiB pieces. Each of
  // the five blocks prints one line, "ok" or its offset.
  const std::string script =
      "sqlite3 -separator ' ' '" + db +
      "' 'SELECT offset, stored_len, codec, lower(hex(sha256)) FROM blocks' | "
      "while read off len codec sum; do "
      "  got=$(dd if='" + pack + "' bs=1M iflag=skip_bytes,count_bytes skip=$off count=$len "
      "status=none | if [ $codec = 1 ]; then zstd -dq; else cat; fi | sha256sum | cut -d' ' -f1);"
      "  [ \"$got\" = \"$sum\" ] && echo ok || echo \"bad $off\"; done";
  // command -v prints a line for each tool it finds, so 2 means both are there; without them this
  // check is passed over.
  if (Shell("command -v sqlite3 zstd | wc -l") == "2\n") {
    EXPECT_EQ(Shell(script), "ok\nok\nok\nok\nok\n");
  }
}

TEST_F(WriterTest, CommitsInsideALargeFileAndSeals) {
  // The seal size comes from the appender at its open.
  PackSealBytes = 3 * BlockSize;
  // Random blocks are stored raw, so a commit comes due after the second and again after the
  // fourth, and Close makes the third with the last block and the file's row. At the second commit
  // 4 MiB have been appended, past the seal size of 3 MiB.
  v2CommitBatchBytes = 2 * BlockSize;
  Reopen();
  std::vector<std::string> points;
  int64_t rows_at_first_commit = -1;
  crashPoint = [&](std::string_view p) {
    points.emplace_back(p);
    // The hook runs when the transaction is already gone and the next not begun, so the count
    // shows committed rows only.
    if (p == "batch-committed" && rows_at_first_commit < 0) {
      rows_at_first_commit = Count("SELECT COUNT(*) FROM files");
    }
  };
  prefixRecorder rec("g", {}, {});
  // The writer keeps a plain pointer to this local, and does not use it again once Close has
  // returned.
  w_->rec = &rec;
  rec.startRoot(1);
  const std::string big = RandomBytes(5 * BlockSize, 9);
  ReadCount r = Put("1/big", big);
  ASSERT_FALSE(r.err) << r.err.Message();
  // Noted after the file is stored and before Close, so that the final commit carries the key and
  // the offset behind its last block.
  rec.note(1, "1/big", w_->offset());
  ASSERT_FALSE(w_->Close());
  EXPECT_EQ(rows_at_first_commit, 0);  // blocks committed before the file's row
  EXPECT_GE(std::count(points.begin(), points.end(), "batch-synced"), 3);
  EXPECT_GE(std::count(points.begin(), points.end(), "seal-renamed"), 1);
  // The prefix reaches the end of the file, five raw blocks, and not just the last commit made
  // inside it.
  EXPECT_EQ(cat_.PrefixFor(1)->prefix.Committed, 5 * BlockSize);
  EXPECT_EQ(cat_.PrefixFor(1)->prefix.LastKey, "1/big");

  // The segments and the tail, concatenated, are the set read whole, and
  // each segment's size is its row's.
  Result<std::unique_ptr<PackSet>> set = OpenPackSet(dir_ / "tree.pack");
  ASSERT_TRUE(set);
  ASSERT_GE((*set)->SegmentCount(), 1);
  std::string all((*set)->Size(), '\0');
  ASSERT_EQ((*set)->ReadAt({reinterpret_cast<uint8_t*>(all.data()), all.size()}, 0).n,
            all.size());
  // The shell sorts the numbered segments by name and the tail is named last, which is the order
  // of the set. sha256sum writes "  -" after the hash of its standard input.
  EXPECT_EQ(Shell("cd '" + dir_.path() + "' && cat tree-0*.pack tree.pack | sha256sum"),
            HexEncode(Sha256(all)) + "  -\n");
  for (const Segment& s : (*set)->Segments()) {
    Result<Stmt> row =
        cat_.db->QueryRow("SELECT length FROM pack_segments WHERE idx = ?", {int64_t{s.Index}});
    ASSERT_TRUE(row);
    EXPECT_EQ(Shell("stat -c %s '" + s.Path + "'"), std::to_string(row->Int64(0)) + "\n");
  }
  EXPECT_FALSE((*set)->Close());
}

TEST_F(WriterTest, CopiesAndFailures) {
  // Ten bytes more than a block, so the file has two blocks.
  const std::string content = Pattern(BlockSize + 10, 4);
  ASSERT_FALSE(Put("1/a", content).err);
  const std::string sum = HexEncode(Sha256(content));
  // The source row is not committed yet; the copy finds it because it searches through the
  // writer's own transaction.
  EXPECT_TRUE(w_->copyFileBlocks(sum, content.size(), "1/b", Named("1/b")).value());
  // The hash alone is not enough: a size that differs by one finds no file.
  EXPECT_FALSE(w_->copyFileBlocks(sum, content.size() + 1, "1/c", Named("1/c")).value());
  EXPECT_FALSE(w_->copyFileBlocks(HexEncode(Sha256("")), 0, "1/e", Named("1/e")).value());

  // A source that cannot be opened fails with its Windows code; the user
  // drops the key and goes on.
  auto old_open = openForReading;
  openForReading = [](const std::string&) -> Result<std::unique_ptr<PackFile>> {
    return Fail(Error::Of(platform::WinError{32}));
  };
  ReadCount r = Put("1/a", "new");
  // Put back before the first assertion, which could leave the test early with the failing
  // function still in place.
  openForReading = old_open;
  ASSERT_TRUE(platform::WinErrorOf(r.err));
  EXPECT_EQ(platform::WinErrorOf(r.err)->Code, 32u);
  // The failed store wrote no row, so the first version of the file is still there to be deleted.
  EXPECT_EQ(w_->deleteKey("1/a").value(), 1);

  // A cancelled context stops the file before its first block.
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the call: the source opens, but the context is tested ahead of every read, so
  // nothing of it is stored.
  cancel(Error{});
  const std::string src = dir_.Write("cancelled", "abc");
  EXPECT_TRUE(w_->putFileFromPath(ctx, "1/x", src, Named("1/x")).err);
  ASSERT_FALSE(w_->Close());
  // Each key has its own list, so deleting "1/a" leaves both entries of "1/b", which is also the
  // only file left.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM file_blocks WHERE path = '1/b'"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM files"), 1);
  // Both come from the copy; neither the failed nor the cancelled store got as far as a block.
  EXPECT_EQ(w_->stats.BlocksReused, 2);
}

}  // namespace
}  // namespace vellbrim::dirbackup
