/*
 * Restores format-2 files and checks the result or the exact refusal. The fixture keeps a
 * catalogue and pack in a temporary folder: Store fills both through a blockWriter and opens set_,
 * so it has to run before Restore, which reads through set_. Damage is done with SQL on the
 * catalogue's rows, or by changing a byte or the length of the pack. The last test asks whether a
 * run may still append to such a pack.
 */
#include "dirbackup/blockreader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/encoding.h"
#include "dirbackup/blockwriter.h"
#include "dirbackup/packformat.h"
#include "dirbackup/packset.h"
#include "testing/support/data.h"
#include "testing/support/temp_dir.h"

namespace vellbrim::dirbackup {
namespace {

using testsupport::Pattern;
using testsupport::RandomBytes;
using testsupport::ReadText;
using testsupport::TempDir;

// A source that cannot tell its size.
class Unsized final : public ExtentSource {
 public:
  // Holds only a reference, so the wrapped set must stay open, and not be replaced by OpenSet,
  // while this is in use.
  explicit Unsized(ExtentSource& s) : s_(s) {}
  IOResult ReadAt(std::span<uint8_t> p, int64_t off) override { return s_.ReadAt(p, off); }

 private:
  ExtentSource& s_;
};

// A format-2 job folder holding the given files under "1/<name>".
class ReaderTest : public ::testing::Test {
 protected:
  // An Error converts to true when it carries a failure, so ASSERT_FALSE on a call means that it
  // succeeded.
  void SetUp() override {
    cat_ = std::move(OpenCatalog(dir_ / "tree.db").value());
    ASSERT_FALSE(setPackFormat(cat_, PackFormatV2));
  }
  // set_ is still null when a test stopped before its first OpenSet. The set is closed before the
  // catalogue.
  void TearDown() override {
    if (set_) {
      EXPECT_FALSE(set_->Close());
    }
    EXPECT_FALSE(cat_.Close());
  }
  void Store(const std::vector<std::pair<std::string, std::string>>& files) {
    std::unique_ptr<packAppender> app =
        std::move(setOpenAppender(nullptr, Tail(), &cat_, 0, false).value());
    // Block offsets are counted from the appender's current end, so a second Store continues the
    // same pack.
    std::unique_ptr<blockWriter> w = std::move(openBlockWriter(cat_, *app, app->Offset()).value());
    for (auto& [name, content] : files) {
      const std::string src = dir_.Write("src-" + name, content);
      File f;
      f.Path = "1/" + name;
      f.Mode = 0640;
      ReadCount r = w->putFileFromPath(Context::Background(), f.Path, src, f);
      ASSERT_FALSE(r.err) << r.err.Message();
    }
    // The writer goes first: its final commit syncs the pack through the appender, which must
    // still be open then. Only after both are closed is the pack complete enough to open as a set.
    ASSERT_FALSE(w->Close());
    ASSERT_FALSE(app->Close());
    OpenSet();
  }
  // Must be called again after a test changes the pack, so that reads and the size come from the
  // changed file.
  void OpenSet() {
    if (set_) {
      ASSERT_FALSE(set_->Close());
    }
    set_ = std::move(OpenPackSet(Tail()).value());
  }
  std::string Tail() const { return dir_ / "tree.pack"; }
  File Row(const std::string& name) {
    return lookupKeyOn(*cat_.db, "1/" + name, true).value();
  }
  // Restores name into out; the error text, "" for success.
  std::string Restore(const std::string& name, const std::string& out) {
    ReadCount r = restoreV2File(*set_, cat_, Row(name), out);
    return r.err ? r.err.Message() : "";
  }
  void Sql(const std::string& sql) { ASSERT_TRUE(cat_.db->Exec(sql)) << sql; }

  TempDir dir_;
  Catalog cat_;
  std::unique_ptr<PackSet> set_;
};

// The sizes sit on both sides of the block boundary: nothing, one byte, exactly one block, one
// byte more, and several blocks, both random and patterned.
TEST_F(ReaderTest, RoundTrips) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"empty", ""},
      {"one", "x"},
      {"mib", RandomBytes(BlockSize, 1)},
      {"mib1", RandomBytes(BlockSize + 1, 2)},
      {"random5", RandomBytes(5 * BlockSize, 3)},
      {"text5", Pattern(5 * BlockSize, 4)},
  };
  Store(files);
  for (auto& [name, content] : files) {
    const std::string out = dir_ / ("out/" + name);
    ASSERT_EQ(Restore(name, out), "") << name;
    // cmp exits with 0 only when both files are byte for byte the same.
    EXPECT_EQ(::system(("cmp -s '" + out + "' '" + (dir_ / ("src-" + name)) + "'").c_str()), 0)
        << name;
    struct stat st;
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    // The mask drops the file type bits; 0640 is the mode Store put in the row.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
  }
  // An empty file adds no block, so the total is 14. Equal blocks would be stored once and make it
  // smaller, so the contents must not share any.
  EXPECT_EQ(BlockCount(cat_).value(), 1 + 1 + 2 + 5 + 5);
}

// Damaged catalogues and packs: each restore is refused with its message
// and leaves the existing output as it was.
TEST_F(ReaderTest, RefusesDamage) {
  // A raw full block and a short compressed one.
  const std::string text = RandomBytes(BlockSize, 5) + std::string(1000, 'a');
  // The size is 1048576 + 1000 = 1049576 bytes, the figure in the block count message below.
  Store({{"f", text}});
  // seq counts from 0, so this is the id of the short block, which the SQL cases damage.
  const int64_t last = cat_.db
                           ->QueryRow("SELECT block_id FROM file_blocks WHERE path = '1/f' AND "
                                      "seq = 1")
                           ->Int64(0);
  const std::string id = std::to_string(last);
  struct Case {
    std::string damage;  // SQL, or "flip" for a byte of the pack
    std::string undo;
    std::string want;
  };
  // The values lie just outside what holds: 1048577 is one more than BlockSize, and 1001 and 999
  // are one either side of the true 1000 bytes. With the block row deleted, the list yields one
  // block while the file's size still needs two.
  const std::vector<Case> cases = {
      {"UPDATE blocks SET sha256 = substr(sha256, 1, 31) WHERE id = " + id,
       "", "1/f: read its block list: 1/f: a block row holds a 31 byte hash, want 32"},
      {"UPDATE blocks SET codec = 2 WHERE id = " + id, "UPDATE blocks SET codec = 1 WHERE id = " + id,
       "1/f: block 1: stored with codec 2, which this agent does not know"},
      {"UPDATE blocks SET stored_len = 0 WHERE id = " + id, "",
       "1/f: block 1 has an impossible length (raw 1000, stored 0), so the catalogue is corrupt"},
      {"UPDATE blocks SET stored_len = 1052673 WHERE id = " + id, "",
       "1/f: block 1 has an impossible length (raw 1000, stored 1052673)"},
      {"UPDATE blocks SET raw_len = 1048577 WHERE id = " + id, "",
       "1/f: block 1 has an impossible length (raw 1048577"},
      {"UPDATE blocks SET raw_len = 1001 WHERE id = " + id, "",
       "1/f: block 1: it holds 1000 bytes, the catalogue says 1001"},
      {"UPDATE blocks SET raw_len = 999 WHERE id = " + id, "", "1/f: block 1: decompress: "},
      {"DELETE FROM blocks WHERE id = " + id, "",
       "1/f: the catalogue lists 1 blocks, but a 1049576 byte file is 2 blocks of 1048576 bytes"},
      {"flip", "", "1/f: block 0 does not match its recorded hash: "},
  };
  std::filesystem::create_directories(dir_ / "out");
  const std::string out = dir_.Write("out/f", "old content");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.damage);
    // Each SQL damage lives inside a savepoint, so the next case starts from an intact catalogue.
    // The savepoint does not cover the pack file, which is why the flip has to be the last case.
    ASSERT_FALSE(cat_.db->ExecScript("SAVEPOINT damage"));
    if (c.damage == "flip") {
      // Block 0 starts at offset 0 and is stored raw, so a changed bit in byte 10 reaches the hash
      // check without passing a decompressor.
      std::string pack = ReadText(Tail());
      // Block 0 is the full block; the short one follows it.
      pack[10] ^= 1;
      dir_.Write("tree.pack", pack);
      OpenSet();
    } else {
      Sql(c.damage);
    }
    // A source of unknown size, so that the pack's length test does not
    // stand before the block checks.
    Unsized unsized(*set_);
    ReadCount r = restoreV2File(unsized, cat_, Row("f"), out);
    const std::string got = r.err.Message();
    // Only the start is compared, so want can end before the part of a message that it does not
    // fix, as after "decompress: ".
    EXPECT_EQ(got.rfind(c.want, 0), 0u) << got;
    EXPECT_EQ(ReadText(out), "old content");
    // ROLLBACK TO undoes the changes but leaves the savepoint open; RELEASE ends it.
    ASSERT_FALSE(cat_.db->ExecScript("ROLLBACK TO damage; RELEASE damage"));
  }
  size_t files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir_ / "out")) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1u);  // no partial file left beside the output
}

TEST_F(ReaderTest, TruncatedPack) {
  const std::string content = RandomBytes(2 * BlockSize, 6);
  Store({{"f", content}});
  const int64_t coverage = PackCoverage(cat_).value();
  // Random data does not compress, so both blocks are stored raw and the pack is exactly as long
  // as the file.
  EXPECT_EQ(coverage, 2 * BlockSize);
  ASSERT_EQ(::truncate(Tail().c_str(), coverage - 1), 0);
  OpenSet();
  const std::string out = dir_ / "new/f";
  EXPECT_EQ(Restore("f", out),
            "this catalogue describes 2097152 bytes of pack but the pack holds 2097151: the pack "
            "was truncated or rebuilt under it, so restoring from it could write partial files "
            "and it is refused");
  // The size test refuses before anything is created, not even the output's folder.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "new"));

  // Without a size the restore runs and fails at the block past the end.
  Unsized unsized(*set_);
  // Block 0 is whole and passes; block 1 needs the bytes from 1048576 to 2097152, and the last one
  // is gone.
  ReadCount r = restoreV2File(unsized, cat_, Row("f"), out);
  EXPECT_EQ(r.err.Message().rfind("1/f: block 1: read 1048576 bytes at 1048576 of the pack: ", 0),
            0u)
      << r.err.Message();
  EXPECT_FALSE(std::filesystem::exists(out));
  // By now the folder had been made, which shows that this refusal came later than the one above.
  EXPECT_TRUE(std::filesystem::exists(dir_ / "new"));
}

// A file restore tests only the blocks it reads: one whose blocks the
// truncated pack still holds restores verified, the cut one is refused.
TEST_F(ReaderTest, TruncatedPackRefusesOnlyTheFilesItCuts) {
  const std::string first = RandomBytes(BlockSize, 7);
  Store({{"first", first}, {"cut", RandomBytes(BlockSize, 8)}});
  // Each file is one raw block, so the cut leaves all of "first" and 10 bytes of "cut".
  ASSERT_EQ(::truncate(Tail().c_str(), BlockSize + 10), 0);
  OpenSet();
  // The check of the whole catalogue refuses this length, although the restore of "first" below
  // succeeds.
  EXPECT_TRUE(CheckPackTrusted(cat_, BlockSize + 10));
  EXPECT_EQ(Restore("first", dir_ / "first"), "");
  EXPECT_EQ(ReadText(dir_ / "first"), first);
  EXPECT_EQ(Restore("cut", dir_ / "cut"),
            "this catalogue describes 2097152 bytes of pack but the pack holds 1048586: the pack "
            "was truncated or rebuilt under it, so restoring from it could write partial files "
            "and it is refused");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "cut"));
}

TEST_F(ReaderTest, PackTrustBeforeAnIncrementalRun) {
  // SetUp recorded format 2 and nothing has made a pack yet, so the absent file alone decides.
  Result<PackTrust> t = PackUntrustedOn(nullptr, cat_, Tail());
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->untrusted);
  EXPECT_EQ(t->reason, "the catalogue describes blocks but the pack is not there");

  Store({{"f", RandomBytes(1000, 7)}});
  EXPECT_FALSE(PackUntrustedOn(nullptr, cat_, Tail())->untrusted);
  // The 1000 random bytes are stored raw, so 999 is one byte short of what the catalogue covers.
  ASSERT_EQ(::truncate(Tail().c_str(), 999), 0);
  t = PackUntrustedOn(nullptr, cat_, Tail());
  EXPECT_EQ(t->reason, "this catalogue describes 1000 bytes of pack but " + Tail() +
                           " and its segments hold 999: it does not describe this pack, so the "
                           "run rebuilds instead of appending to it");
  // In format 1 the same check does not count a missing pack against the catalogue.
  ASSERT_FALSE(setPackFormat(cat_, PackFormatV1));
  std::filesystem::remove(Tail());
  EXPECT_FALSE(PackUntrustedOn(nullptr, cat_, Tail())->untrusted);
}

}  // namespace
}  // namespace vellbrim::dirbackup
