/*
 * Tests restoring single files from a format-1 pack, listing a catalogue and reading file ids. The
 * fixture writes a pack and matching catalogue rows; tests then add rows of their own, often with
 * wrong extents, hashes or keys, and restore them by key to a path they name. What counts is the
 * error text, the output's content and mode, and that nothing else is left in the folder. The last
 * two tests need only a catalogue, so they open their own.
 */
#include "dirbackup/restore.h"

#include <sys/stat.h>

#include <filesystem>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "core/encoding.h"
#include "core/hash.h"
#include "dirbackup/packset.h"
#include "testing/support/data.h"
#include "testing/support/temp_dir.h"

namespace vellbrim::dirbackup {
namespace {

using testsupport::RandomBytes;
using testsupport::ReadText;
using testsupport::TempDir;

// Size and hash come from content while the extent is given apart, so a test can make a row whose
// extent and recorded content disagree.
File Row(std::string key, int64_t off, int64_t len, const std::string& content) {
  File f;
  f.Path = std::move(key);
  f.Size = static_cast<int64_t>(content.size());
  f.Offset = off;
  f.Length = len;
  f.SHA256 = HexEncode(Sha256(content));
  f.Mode = 0640;
  return f;
}

// Every file below root, relative to it.
std::vector<std::string> FilesBelow(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_directory()) out.push_back(std::filesystem::relative(e.path(), root).string());
  }
  // Directory iteration has no fixed order, so the list is sorted before tests compare it.
  std::sort(out.begin(), out.end());
  return out;
}

// A format-1 pack of two files back to back, "a" (3 bytes) and "big"
// (2 MiB + 1, so that copies take more than one buffer).
class RestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cat_ = std::move(OpenCatalog(dir_ / "tree.db").value());
    big_ = RandomBytes((2 << 20) + 1, 7);
    dir_.Write("tree.pack", "abc" + big_);
    ASSERT_FALSE(cat_.Upsert(Row("a", 0, 3, "abc")));
    // Starts at 3, right behind the three bytes of "a".
    ASSERT_FALSE(cat_.Upsert(Row("big", 3, static_cast<int64_t>(big_.size()), big_)));
    set_ = std::move(OpenPackSet(dir_ / "tree.pack").value());
  }
  void TearDown() override {
    EXPECT_FALSE(set_->Close());
    EXPECT_FALSE(cat_.Close());
  }

  TempDir dir_;
  Catalog cat_;
  std::unique_ptr<PackSet> set_;
  std::string big_;
};

TEST_F(RestoreTest, RestoresContentAndModeInFormatOne) {
  // Neither out nor deep exists yet; the restore has to make them.
  const std::string out = dir_ / "out/deep/big";
  ReadCount r = RestoreFrom(*set_, cat_, "big", out);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.bytes, static_cast<int64_t>(big_.size()));
  EXPECT_EQ(ReadText(out), big_);
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // Holds under the usual umask of 022, which takes nothing from 0640.
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // Through the pack set a person names by its tail.
  r = Restore(dir_ / "tree.pack", cat_, "a", out);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(ReadText(out), "abc");
  EXPECT_TRUE(Is(Restore(dir_ / "tree.pack", cat_, "nope", out).err, ErrNoRows));
  EXPECT_TRUE(Restore(dir_ / "missing.pack", cat_, "a", out).err);
}

// A Windows file's recorded 0666 is taken through the umask, as any new
// file's mode is: a restore makes nothing writable by everyone.
TEST_F(RestoreTest, TheUmaskHoldsOverTheRecordedMode) {
  File row = Row("w", 0, 3, "abc");
  row.Mode = 0666;
  ASSERT_FALSE(cat_.Upsert(row));
  for (mode_t mask : {mode_t{022}, mode_t{077}}) {
    const std::string out = dir_ / fmt::format("out/w{:o}", mask);
    // The umask belongs to the whole process, so it is put back right after the restore and before
    // any assertion can leave the test.
    const mode_t old = ::umask(mask);
    ReadCount r = RestoreFrom(*set_, cat_, "w", out);
    ::umask(old);
    ASSERT_FALSE(r.err) << r.err.Message();
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    // 0666 becomes 0644 under 022 and 0600 under 077.
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask) << std::oct << mask;
  }
}

TEST_F(RestoreTest, CorruptRowsLeaveThePreviousOutputAlone) {
  std::string flipped = big_;
  // The pack stays intact and the row gets the hash of the altered copy, so the bytes read are
  // right but do not match the record.
  flipped[5] ^= 1;
  struct Case {
    const char* name;
    File row;
    std::string want;
  } cases[] = {
      {"flipped byte", Row("bad", 3, static_cast<int64_t>(big_.size()), flipped),
       "restored content does not match the recorded hash: " + HexEncode(Sha256(big_)) +
           " != " + HexEncode(Sha256(flipped))},
      {"past the end", Row("bad", 3, static_cast<int64_t>(big_.size()) + 10, big_ + "0123456789"),
       fmt::format("restored {} bytes, catalogue says {}", big_.size(), big_.size() + 10)},
      {"no extent", Row("bad", -1, 0, "abc"),
       "bad: this catalogue row has no extent (offset -1), so the pack is not a v1 pack"},
  };
  const std::string out = dir_.Write("out", "previous");
  for (const Case& c : cases) {
    ASSERT_FALSE(cat_.Upsert(c.row));
    ReadCount r = RestoreFrom(*set_, cat_, "bad", out);
    EXPECT_EQ(r.err.Message(), c.want) << c.name;
    // All three failures must show before the output is replaced, so the old content is still
    // there.
    EXPECT_EQ(ReadText(out), "previous") << c.name;
  }
  // No temporary file may remain beside the old output either.
  EXPECT_EQ(FilesBelow(dir_.path()),
            (std::vector<std::string>{"out", "tree.db", "tree.db-shm", "tree.db-wal",
                                      "tree.pack"}));
}

TEST_F(RestoreTest, HugeLengthCopiesWhatExists) {
  // The length reaches far past the end of the pack, but Size and hash describe what is really
  // there. Reading stops at the pack's end and the result matches, unlike the "past the end" case,
  // whose Size is also ten too large. It also shows that the length is not taken as an amount of
  // memory to reserve.
  File f = Row("huge", 3, int64_t{1} << 62, big_);
  ASSERT_FALSE(cat_.Upsert(f));
  ReadCount r = RestoreFrom(*set_, cat_, "huge", dir_ / "out");
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(ReadText(dir_ / "out"), big_);
}

TEST_F(RestoreTest, HostileKeysNeverNameTheOutput) {
  for (const char* key : {"1/../../x", "1/C:/x", "/etc/x", "1/a.txt:stream", "..\\..\\y"}) {
    ASSERT_FALSE(cat_.Upsert(Row(key, 0, 3, "abc")));
  }
  std::vector<std::string> restored;
  for (const char* key : {"1/../../x", "1/C:/x", "/etc/x", "1/a.txt:stream", "..\\..\\y"}) {
    const std::string out = dir_ / "out/named";
    ReadCount r = RestoreFrom(*set_, cat_, key, out);
    // A key may be refused or restored; the test fixes only where the bytes go when it is
    // restored.
    if (r.err) continue;
    EXPECT_EQ(ReadText(out), "abc") << key;
    restored.push_back(key);
    // Removed after each round, so that a file in the final listing can only be one written
    // somewhere other than the named output.
    ASSERT_EQ(::unlink(out.c_str()), 0);
  }
  // The key text is only ever looked up: the named output is the one file
  // a restore made.
  EXPECT_FALSE(restored.empty());
  // Only files are listed, so the empty out folder does not appear.
  EXPECT_EQ(FilesBelow(dir_.path()),
            (std::vector<std::string>{"tree.db", "tree.db-shm", "tree.db-wal", "tree.pack"}));
}

TEST(RestoreList, SizeInTwelveColumnsThenTheKey) {
  TempDir dir;
  Catalog cat = std::move(OpenCatalog(dir / "tree.db").value());
  std::ostringstream empty;
  ASSERT_FALSE(List(empty, cat));
  EXPECT_EQ(empty.str(), "");
  ASSERT_FALSE(cat.Upsert(Row("1/b", 0, 0, std::string(1234567, 'x'))));
  ASSERT_FALSE(cat.Upsert(Row("1/a", 0, 0, "12345")));
  std::ostringstream w;
  ASSERT_FALSE(List(w, cat));
  // Rows come out in key order although 1/b was added first. The number is the recorded Size, as
  // the extent lengths here are 0.
  EXPECT_EQ(w.str(), "           5  1/a\n     1234567  1/b\n");
  EXPECT_FALSE(cat.Close());
}

// The last 16 hex digits are the file reference, and its low 48 bits are the record number. In
// 00050001000000ff the leading 0005 is dropped and 0001000000ff remains, 4294967296 + 255 =
// 4294967551. Digits in front are ignored, but fewer than 16 in all, or a sign, an 0x or a space
// among the last 16, give nothing.
TEST(RestoreFileIDs, RecordNumbersToKeys) {
  struct Case {
    const char* id;
    std::optional<uint64_t> want;
  } cases[] = {
      {"1a2b3c4d000500000000002a", 42},
      {"1a2b3c4d00050001000000ff", 4294967551},
      {"1A2B3C4D00050001000000FF", 4294967551},
      {"ffffffffffffffff1a2b3c4d00050001000000ff", 4294967551},
      {"00050001000000ff", 4294967551},
      {"0050001000000ff", std::nullopt},
      {"", std::nullopt},
      {"1a2b3c4d0005000100000g0f", std::nullopt},
      {"1a2b3c4d-0050001000000ff", std::nullopt},
      {"1a2b3c4d0x05000100000fff", std::nullopt},
      {"1a2b3c4d00050001 00000ff", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseFileID(c.id), c.want) << c.id;

  TempDir dir;
  Catalog cat = std::move(OpenCatalog(dir / "tree.db").value());
  const std::pair<const char*, const char*> rows[] = {
      {"1/a", "1a2b3c4d000500000000002a"},
      {"1/b", "1a2b3c4d000600000000002a"},  // the same record, a later sequence
      {"1/c", "1a2b3c4d00050001000000ff"},
      {"1/d", "nonsense"},
      {"1/e", ""},
  };
  for (auto [key, id] : rows) {
    File f = Row(key, 0, 0, "");
    f.FileID = id;
    ASSERT_FALSE(cat.Upsert(f));
  }
  Result<std::map<uint64_t, std::string>> ids = cat.FileIDs();
  ASSERT_TRUE(ids) << ids.error().Message();
  // 1/a and 1/b share record 42, so the map can hold just one of them, and it is 1/b. The
  // unreadable and the blank id are left out without failing the call.
  EXPECT_EQ(*ids, (std::map<uint64_t, std::string>{{42, "1/b"}, {4294967551, "1/c"}}));
  EXPECT_FALSE(cat.Close());
}

}  // namespace
}  // namespace vellbrim::dirbackup
