/*
 * Runs SplitPack on real files in a temporary folder and checks that the logical pack keeps its
 * bytes while the files beneath it change. A test writes a pack, remembers its hash, splits it,
 * then compares segment sizes, catalogue rows, the split record and the hash. Errors are matched
 * by their text, so a reworded message in the split breaks tests here. Interrupted splits are
 * reached in two ways: by cancelling a running split from one of its hooks, and by writing files,
 * rows and record by hand before the call.
 */
#include "dirbackup/split.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "dirbackup/appender.h"
#include "dirbackup/fixture_test.h"
#include "dirbackup/maint_fixture_test.h"
#include "dirbackup/packformat.h"
#include "dirbackup/scrub.h"
#include "testing/support/data.h"
#include "testing/support/temp_dir.h"

namespace vellbrim::dirbackup {
namespace {

// 64-bit, and a power of two, so halves written as 5 * kMiB / 2 multiply first and come out exact:
// 2621440 bytes.
constexpr int64_t kMiB = int64_t{1} << 20;

// A job folder with a pack of random bytes and a fresh catalogue; seals
// may be as small as 1 MiB and the volume has room.
class SplitTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(job_); }

  // The stream is a temporary, so the file is flushed and closed before Hash reads it. Hash then
  // becomes the baseline that ExpectSplit compares with; a test that writes its pack by other
  // means must set original_ itself.
  void RawPack(int64_t n) {
    std::ofstream(pack_, std::ios::binary) << testsupport::RandomBytes(n, 7);
    original_ = Hash();
  }
  // A catalogue with its schema, for the tool to write into.
  void Catalogue() {
    Result<Catalog> c = OpenCatalog(cat_);
    ASSERT_TRUE(c);
    ASSERT_FALSE(c->Close());
  }
  SplitOutcome Split(SplitOptions opt) { return SplitPack(pack_, cat_, opt); }
  // Sets the seal and leaves the other options at their defaults: no hooks, no progress and a
  // context that is not cancelled.
  SplitOutcome Split(int64_t seal) {
    SplitOptions opt;
    opt.SealBytes = seal;
    return Split(opt);
  }
  // Taken both while the pack is one file and after it is divided, so equal values mean that the
  // bytes read in logical order are the same.
  std::string Hash() const { return MaintPack(tmp_.path()).PackHash(); }
  std::string Sql(const std::string& sql) const { return Cli(cat_, sql); }
  std::string Rows() const { return Sql("SELECT idx, length FROM pack_segments ORDER BY idx"); }
  // Tells a record never written, which gives "", from one that was cleared, which gives both keys
  // with empty values. Sorting by key puts the seal before the total.
  std::string Record() const {
    return Sql("SELECT key || '=' || value FROM meta WHERE key LIKE 'pack_split%' ORDER BY key");
  }
  std::string Seg(int k) const { return job_ + "/" + SegmentName(k); }
  int64_t Size(const std::string& path) const {
    return static_cast<int64_t>(std::filesystem::file_size(path));
  }
  // The segments have the lengths given and their rows say the same; the
  // tail is empty, the record cleared and the bytes in place.
  void ExpectSplit(const std::vector<int64_t>& lengths) {
    // Builds the text Rows should return, one "index|length" line for each segment; lengths of 5
    // and 10 MiB give "1|5242880" and "2|10485760".
    std::string rows;
    for (size_t i = 0; i < lengths.size(); ++i) {
      EXPECT_EQ(Size(Seg(static_cast<int>(i + 1))), lengths[i]) << i + 1;
      rows += std::to_string(i + 1) + "|" + std::to_string(lengths[i]) + "\n";
    }
    // Segments are numbered from 1 without gaps, so the number after the last must have no file; a
    // split that cut one piece too many fails here.
    EXPECT_FALSE(std::filesystem::exists(Seg(static_cast<int>(lengths.size() + 1))));
    EXPECT_EQ(Rows(), rows);
    EXPECT_EQ(Size(pack_), 0);
    // A finished split empties the two values and keeps the keys. readSplitState takes an empty
    // total as no split in progress.
    EXPECT_EQ(Record(), "pack_split_seal=\npack_split_total=\n");
    EXPECT_EQ(Hash(), original_);
  }

  // Lowers the smallest seal to 1 MiB so that packs of a few MiB give several segments. The
  // bad-record test relies on this limit too: its seal of 1048575 is one byte below it.
  Swap<int64_t> min_seal_{MinSealBytes, kMiB};
  Swap<FreeSpaceFunc> space_{splitFreeSpace, [](const std::string&) -> Result<FreeBytes> {
                               return FreeBytes{uint64_t{1} << 50, "J:\\"};
                             }};
  // Members are initialised in the order they are declared, and each path below is built from one
  // above it, so tmp_ must stay ahead of job_, and job_ ahead of pack_ and cat_.
  testsupport::TempDir tmp_;
  std::string job_ = tmp_.path() + "/job";
  std::string pack_ = job_ + "/tree.pack";
  std::string cat_ = job_ + "/tree.db";
  std::string original_;
};

TEST_F(SplitTest, CutsSealSizedSegmentsFromTheEnd) {
  struct Case {
    int64_t total;
    int64_t asked;
    int64_t default_seal;
    std::vector<int64_t> lengths;
  };
  // The cuts run from the end, so the remainder falls to segment 1. With 25 MiB at 10, the range
  // from 15 to 25 becomes segment 3, 5 to 15 becomes segment 2, and the 5 MiB left is the head. An
  // exact multiple, 20 at 10, leaves a head of one full seal, not an empty one. In the last case
  // half a MiB is raised to 1 MiB, so 2.5 MiB gives 0.5, 1 and 1.
  const std::vector<Case> cases = {
      {25 * kMiB, 10 * kMiB, 0, {5 * kMiB, 10 * kMiB, 10 * kMiB}},
      {20 * kMiB, 10 * kMiB, 0, {10 * kMiB, 10 * kMiB}},
      // No seal asked: the default; too small a seal: the lowest allowed.
      {9 * kMiB, 0, 4 * kMiB, {kMiB, 4 * kMiB, 4 * kMiB}},
      {5 * kMiB / 2, kMiB / 2, 0, {kMiB / 2, kMiB, kMiB}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.total);
    // The catalogue lies in the job folder and goes with it, so rows of the previous case cannot
    // make this one look already split.
    std::filesystem::remove_all(job_);
    std::filesystem::create_directories(job_);
    Swap<int64_t> seal(PackSealBytes, c.default_seal > 0 ? c.default_seal : PackSealBytes);
    RawPack(c.total);
    std::vector<std::vector<int64_t>> calls;
    SplitOptions opt;
    opt.SealBytes = c.asked;
    opt.Progress = [&](int64_t moved, int64_t left, int segments) {
      calls.push_back({moved, left, segments});
    };
    SplitOutcome out = Split(opt);
    ASSERT_FALSE(out.err) << out.err.Message();
    const int n = static_cast<int>(c.lengths.size());
    EXPECT_EQ(out.stats.Segments, n);
    EXPECT_EQ(out.stats.Total, c.total);
    // The head is renamed, not copied, so its length is not counted as moved: 25 MiB with a head
    // of 5 moves 20.
    EXPECT_EQ(out.stats.Moved, c.total - c.lengths[0]);
    EXPECT_FALSE(out.stats.AlreadySplit);
    // Progress is reported once for each cut and not for the head's rename, so three segments give
    // two calls. At the last call the bytes left in the tail are exactly the head.
    ASSERT_EQ(calls.size(), static_cast<size_t>(n - 1));
    EXPECT_EQ(calls.back(), (std::vector<int64_t>{c.total - c.lengths[0], c.lengths[0], n - 1}));
    ExpectSplit(c.lengths);
    // A second call finds the segments and changes nothing.
    out = Split(c.asked);
    ASSERT_FALSE(out.err);
    EXPECT_TRUE(out.stats.AlreadySplit);
    EXPECT_EQ(out.stats.Segments, n);
    ExpectSplit(c.lengths);
  }
}

// Each refusal must come before the split record is written; a record left behind would make the
// next call take the pack for an interrupted split.
TEST_F(SplitTest, RefusesWhatCannotBeSplitAndRecordsNothing) {
  struct Case {
    std::string name;
    int64_t size;  // -1: no pack
    std::function<void()> arrange;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"one seal long", 2 * kMiB, {},
       "the pack is 2097152 bytes and the seal size is 2097152, so there is nothing to split: "
       "splitting it would make one segment, which is the file it already is"},
      {"empty", 0, {}, "the pack is 0 bytes and the seal size is 2097152, so there is nothing"},
      {"missing", -1, {}, "the pack " + pack_ + " is not there: "},
      {"build unfinished", 3 * kMiB,
       [&] { ASSERT_EQ(Sql("INSERT INTO meta VALUES ('build_incomplete', 'pid=1')"), ""); },
       "the pack was left by a build that did not finish (pid=1), so there is no whole pack to "
       "split: run the job again first"},
      {"no room", 3 * kMiB,
       [&] {
         // The assignment stays in force for later turns of the loop, so this case has to be the
         // last one.
         splitFreeSpace = [](const std::string&) -> Result<FreeBytes> {
           return FreeBytes{uint64_t{5} << 30, "J:\\"};
         };
       },
       "a split needs one segment (2.0 MiB) of free space and the pack stays where it is; needs "
       "2.0 MiB for the pack on J:\\ but only 5.0 GiB is free"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(job_);
    std::filesystem::create_directories(job_);
    // Size 0 creates an empty pack and -1 creates none; the two are refused with different
    // messages.
    if (c.size >= 0) RawPack(c.size);
    Catalogue();
    // Runs after Catalogue because an arrange step may insert into the meta table, which needs the
    // schema.
    if (c.arrange) c.arrange();
    SplitOutcome out = Split(2 * kMiB);
    EXPECT_NE(out.err.Message().find(c.want), std::string::npos) << out.err.Message();
    // Empty output means the keys were never written; a record written and then cleared would
    // still show both keys.
    EXPECT_EQ(Record(), "");
    if (c.size >= 0) {
      EXPECT_EQ(Hash(), original_);
    }
    EXPECT_FALSE(std::filesystem::exists(Seg(1)));
  }
}

TEST_F(SplitTest, RefusesABadRecordBeforeTouchingAFile) {
  struct Case {
    std::string total, seal, want;
  };
  // Covers text without leading digits, a number too large for 64 bits, and numbers that parse but
  // cannot describe a split. A seal of 4096 would divide 3145728 bytes into 768 segments.
  const std::vector<Case> cases = {
      {"x1", "1048576", "the recorded split length \"x1\" is not a number: "},
      {"3145728", "big", "the recorded split seal size \"big\" is not a number: "},
      {"99999999999999999999", "1", "the recorded split length \"99999999999999999999\" is not"},
      {"0", "1048576", "the recorded split says the pack is 0 bytes and its seal 1048576, which "
                       "cannot be divided"},
      {"-5", "1048576", "the pack is -5 bytes and its seal 1048576, which cannot be divided"},
      {"3145728", "0", "the pack is 3145728 bytes and its seal 0, which cannot be divided"},
      {"3145728", "3", "the pack is 3145728 bytes and its seal 3, which cannot be divided"},
      // Below the smallest seal a split writes: hundreds of tiny segments.
      {"3145728", "4096", "the pack is 3145728 bytes and its seal 4096, which cannot be divided"},
      {"3145728", "1048575", "the pack is 3145728 bytes and its seal 1048575, which cannot be "
                             "divided"},
  };
  // One pack and catalogue serve all the cases, since a refusal may change neither; only the
  // record is replaced on each turn.
  RawPack(3 * kMiB);
  Catalogue();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.total + " " + c.seal);
    ASSERT_EQ(Sql("INSERT OR REPLACE INTO meta VALUES ('pack_split_total', '" + c.total +
                  "'), ('pack_split_seal', '" + c.seal + "')"),
              "");
    SplitOutcome out = Split(kMiB);
    EXPECT_NE(out.err.Message().find(c.want), std::string::npos) << out.err.Message();
    EXPECT_EQ(Hash(), original_);
    EXPECT_FALSE(std::filesystem::exists(Seg(1)));
    EXPECT_EQ(Rows(), "");
  }
}

// Catalogue offsets are not rewritten by a split, so restoring through them shows that they still
// find their data across segment boundaries. The scrub then checks the same pack by another route
// and must count as many segments as the split reported.
TEST_F(SplitTest, EngineBuiltPacksRestoreAndScrubCleanAfterTheSplit) {
  for (int format : {PackFormatV1, PackFormatV2}) {
    SCOPED_TRACE(format);
    testsupport::TempDir dir;
    MaintPack p(dir.path());
    p.Tree(12, 400 * 1024);
    ASSERT_FALSE(p.Build(format, int64_t{1} << 40));
    const std::string before = p.PackHash();
    SplitOutcome out = SplitPack(p.Pack(), p.Catalogue(), SplitOptions{.SealBytes = kMiB});
    ASSERT_FALSE(out.err) << out.err.Message();
    // Guards the test itself: with a single segment the checks below would say nothing about
    // reading across files.
    EXPECT_GT(out.stats.Segments, 1);
    EXPECT_EQ(p.PackHash(), before);
    p.ExpectRestores();
    Result<Catalog> cat = OpenCatalog(p.Catalogue());
    ASSERT_TRUE(cat);
    ScrubOutcome scrub = ScrubPack(p.Pack(), *cat, ScrubOptions{});
    EXPECT_FALSE(scrub.err) << scrub.err.Message();
    EXPECT_EQ(scrub.stats.Segments, out.stats.Segments);
    EXPECT_TRUE(scrub.stats.Mismatches.empty());
    EXPECT_FALSE(cat->Close());
  }
}

TEST_F(SplitTest, CancelledSplitsSayToRunAgainAndTheNextCallFinishes) {
  RawPack(11 * kMiB / 2);
  // 5 MiB and a half: six segments, the head half a MiB.
  // Between cuts: after the first segment.
  auto [ctx, cancel] = WithCancel(Context::Background());
  SplitOptions opt;
  opt.SealBytes = kMiB;
  opt.Ctx = ctx;
  // Progress runs once the first cut is complete, so the cancellation is noticed before the second
  // cut and segment 6 keeps its file and row.
  opt.Progress = [&](int64_t, int64_t, int) { cancel({}); };
  SplitOutcome out = Split(opt);
  EXPECT_TRUE(Is(out.err, ErrSplitCancelled));
  EXPECT_EQ(out.err.Message(),
            "the pack split was cancelled: context canceled (run it again to continue)");
  EXPECT_EQ(out.stats.Total, 11 * kMiB / 2);
  // A split that stops early reports no segments, although one row is already recorded.
  EXPECT_EQ(out.stats.Segments, 0);
  EXPECT_EQ(Rows(), "6|1048576\n");

  // Inside a copy: the partial file goes, and the cause is the context's.
  auto [ctx2, cancel2] = WithCancel(Context::Background());
  opt.Ctx = ctx2;
  opt.SealBytes = 3 * kMiB;  // the recorded seal wins
  opt.Progress = {};
  // Cancels and then declines, so the split falls back to copyRange, which checks the context
  // before its first piece. That places the cancellation inside the copy of segment 5.
  opt.ServerCopy = [&](PackFile&, int64_t, PackFile&, int64_t, int64_t) -> Result<bool> {
    cancel2({});
    return false;
  };
  out = Split(opt);
  EXPECT_EQ(out.err.Message(), "copy tree-000005.pack: context canceled");
  EXPECT_TRUE(Is(out.err, ErrCanceled));
  EXPECT_FALSE(std::filesystem::exists(Seg(5)));
  // The tail is truncated only after a segment is copied, verified and recorded, so the failed cut
  // leaves it at 5.5 less 1 MiB.
  EXPECT_EQ(Size(pack_), 9 * kMiB / 2);

  out = Split(2 * kMiB);
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(out.stats.Segments, 6);
  // Moved counts this call alone: segments 5, 4, 3 and 2 at 1 MiB each. Segment 6 was moved by the
  // first call and the head is renamed. The 2 MiB asked for gives way to the recorded seal.
  EXPECT_EQ(out.stats.Moved, 4 * kMiB);
  ExpectSplit({kMiB / 2, kMiB, kMiB, kMiB, kMiB, kMiB});
}

TEST_F(SplitTest, ServerCopyHookIsCheckedLikeAnyCopy) {
  // Copies the range by positioned writes, or writes wrong bytes.
  auto copier = [](bool honest) {
    return [honest](PackFile& dst, int64_t, PackFile& src, int64_t off,
                    int64_t n) -> Result<bool> {
      std::vector<uint8_t> buf(static_cast<size_t>(n));
      if (src.ReadAt(buf, off).n != buf.size()) return Fail(Error::New("read"));
      // One flipped bit keeps the length right, so only a comparison of contents can notice it.
      if (!honest) buf[buf.size() / 2] ^= 1;
      if (Error err = dst.WriteAt(buf, 0).err) return Fail(err);
      return true;
    };
  };
  struct Case {
    std::string name;
    ServerCopyFunc hook;
    int copied;
    std::string want;
  };
  // A pack of 2.5 MiB at 1 MiB needs two cuts, hence two server copies when the hook does its
  // work. The lying hook counts one, because a copy is counted before it is verified, and the
  // split stops at that first cut, segment 3.
  const std::vector<Case> cases = {
      {"declines", [](PackFile&, int64_t, PackFile&, int64_t, int64_t) { return Result<bool>(false); },
       0, ""},
      {"copies", copier(true), 2, ""},
      {"lies", copier(false), 1,
       "verify tree-000003.pack: the copy hashes to "},
      {"fails",
       [](PackFile&, int64_t, PackFile&, int64_t, int64_t) -> Result<bool> {
         return Fail(Error::New("the server refused"));
       },
       0, "server-copy tree-000003.pack: the server refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(job_);
    std::filesystem::create_directories(job_);
    RawPack(5 * kMiB / 2);
    SplitOptions opt;
    opt.SealBytes = kMiB;
    opt.ServerCopy = c.hook;
    SplitOutcome out = Split(opt);
    EXPECT_EQ(out.stats.ServerCopied, c.copied);
    if (c.want.empty()) {
      ASSERT_FALSE(out.err) << out.err.Message();
      ExpectSplit({kMiB / 2, kMiB, kMiB});
      continue;
    }
    EXPECT_NE(out.err.Message().find(c.want), std::string::npos) << out.err.Message();
    // After a failed copy or verification the new file is removed, no row is written and the tail
    // is not cut, so the pack is still the one file it was.
    EXPECT_FALSE(std::filesystem::exists(Seg(3)));
    EXPECT_EQ(Hash(), original_);
    EXPECT_EQ(Rows(), "");
  }
}


// States an interrupted split of 3.5 MiB at 1 MiB leaves, built by hand:
// segments 1..4 hold [0, 0.5), [0.5, 1.5), [1.5, 2.5) and [2.5, 3.5) MiB.
TEST_F(SplitTest, RecoveryFinishesWhatItCanProveAndRefusesTheRest) {
  const int64_t total = 7 * kMiB / 2;
  const std::string data = testsupport::RandomBytes(total, 11);
  // The head is half a seal, so later segments start at odd halves: k = 3 gives 3 halves to 5
  // halves, 1.5 to 2.5 MiB. The start of segment 1 is set apart because the formula would give
  // minus half a MiB.
  auto begin = [&](int k) { return k == 1 ? 0 : (2 * k - 3) * kMiB / 2; };
  auto end = [&](int k) { return (2 * k - 1) * kMiB / 2; };
  struct Case {
    std::string name;
    std::vector<int> rows;
    std::vector<int> files;
    int64_t tail;  // the tail holds this much of the pack; -1: no tail
    std::string want;  // "" for a split that finishes
    std::string junk{};  // appended to the tail
    std::vector<int> strays{};  // files of junk without a row
  };
  const std::string incomplete = "the pack's tail " + pack_ +
                                 " is not there and the split records 3 of 4 segments: the pack "
                                 "is incomplete and is refused";
  const std::string missing = "bytes are missing, so the pack is refused rather than split into "
                              "a hole";
  const std::string no_sum = "those do not add up, so the pack is refused";
  // The tail should hold the total less the recorded rows. With row 4 alone that is 2.5 MiB: a
  // tail of 3.5 is one seal over and is truncated, while 4.5 is two over and is refused. A file
  // without a row is redone only when it is the next cut, 4 segments less 1 row, so number 3
  // passes and number 9 does not. With rows 3 and 4 the tail should hold 1.5 MiB, so 0.5 leaves
  // 1048576 bytes missing.
  const std::vector<Case> cases = {
      {"renamed head, no tail", {1, 2, 3, 4}, {1, 2, 3, 4}, -1, ""},
      {"no tail, a row short", {2, 3, 4}, {2, 3, 4}, -1, incomplete},
      {"a copy without its row", {4}, {4}, 5 * kMiB / 2, "", "", {3}},
      {"head recorded, not renamed", {1, 2, 3, 4}, {2, 3, 4}, kMiB / 2, ""},
      {"between cuts", {4}, {4}, 5 * kMiB / 2, ""},
      {"never split", {}, {}, total, ""},
      {"only the record left", {1, 2, 3, 4}, {1, 2, 3, 4}, 0, ""},
      {"a truncate lost", {4}, {4}, total, ""},
      {"tail short", {3, 4}, {3, 4}, kMiB / 2,
       "the pack's tail is 524288 bytes and the split's segments hold 2097152 of 3670016: "
       "1048576 " + missing},
      {"tail two seals long", {4}, {4}, total, no_sum, std::string(kMiB, 'x')},
      {"a recorded segment deleted", {3, 4}, {4}, 3 * kMiB / 2, no_sum},
      // A row lost after its truncate: the file holds the only copy.
      {"a copy whose row was lost", {}, {4}, 5 * kMiB / 2,
       "the pack's tail is 2621440 bytes and the split's segments hold 0 of 3670016: 1048576 " +
           missing},
      {"a stray far segment", {4}, {4}, 5 * kMiB / 2, no_sum, "", {9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(job_);
    std::filesystem::create_directories(job_);
    Catalogue();
    for (int k : c.files) {
      std::ofstream(Seg(k), std::ios::binary) << data.substr(begin(k), end(k) - begin(k));
    }
    for (int k : c.strays) {
      // The junk has neither the length nor the bytes of the real segment, so the case can finish
      // only if the file is removed and copied again from the tail.
      std::ofstream(Seg(k), std::ios::binary) << std::string(kMiB / 3, 'z');
    }
    if (c.tail >= 0) std::ofstream(pack_, std::ios::binary) << data.substr(0, c.tail) << c.junk;
    std::string sql = "INSERT INTO meta VALUES ('pack_split_total', '" + std::to_string(total) +
                      "'), ('pack_split_seal', '1048576');";
    // Rows come from their own list, apart from the files, which lets a case record a segment that
    // has no file or leave a file without its row.
    for (int k : c.rows) {
      sql += "INSERT INTO pack_segments (idx, length, sealed_at) VALUES (" + std::to_string(k) +
             ", " + std::to_string(end(k) - begin(k)) + ", 1);";
    }
    ASSERT_EQ(Sql(sql), "");
    // The listing covers names and sizes of the tail and the segments, so a refusal that removed,
    // created or truncated one would change the digest. The catalogue is outside the pattern and
    // does not count.
    const std::string files_before = Shell("cd '" + job_ + "' && ls -l tree*.pack | sha256sum");
    SplitOutcome out = Split(kMiB);
    if (c.want.empty()) {
      ASSERT_FALSE(out.err) << out.err.Message();
      EXPECT_EQ(out.stats.Segments, 4);
      // RawPack is not used here, so the expected hash comes from the full data, written outside
      // the job folder. Hashing the hand-built files would only prove that they equal themselves.
      std::ofstream(tmp_.path() + "/whole", std::ios::binary) << data;
      original_ = Shell("sha256sum < '" + tmp_.path() + "/whole'");
      ExpectSplit({kMiB / 2, kMiB, kMiB, kMiB});
      continue;
    }
    EXPECT_NE(out.err.Message().find(c.want), std::string::npos) << out.err.Message();
    EXPECT_EQ(Shell("cd '" + job_ + "' && ls -l tree*.pack | sha256sum"), files_before);
  }
}

}  // namespace
}  // namespace vellbrim::dirbackup
