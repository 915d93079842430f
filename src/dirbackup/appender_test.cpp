/*
 * Runs the appender and the catalogue's segment rows against real files in a temporary folder. The
 * usual path is to open through setOpenAppender, write patterned bytes, seal, cut or reset, close,
 * and then compare file sizes, catalogue rows and the whole pack read back through a newly opened
 * set. An Error is true when it holds a failure, so ASSERT_FALSE on one means the call succeeded.
 * Seal size, last segment number and retry sleep are globals that a test changes and puts back.
 */
#include "dirbackup/appender.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/log.h"
#include "core/syserror.h"
#include "dirbackup/fixture_test.h"
#include "testing/support/data.h"
#include "testing/support/temp_dir.h"

namespace vellbrim::dirbackup {
namespace {

using testsupport::Pattern;
using testsupport::TempDir;

// The span borrows the string's memory. A temporary such as data.substr(0, 99) lives until the end
// of the statement that calls Write, so the span must not be kept beyond it.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A job folder with its catalogue; the seal size is lowered through the
// floor, which the appender itself never goes below.
class AppenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<Catalog> c = OpenCatalog(dir_ / "tree.db");
    ASSERT_TRUE(c) << c.error().Message();
    cat_ = std::move(*c);
    // Open passes 0, which SealBytesFor turns into PackSealBytes, so a tail becomes due at 100
    // bytes. The value is global and is saved here for TearDown.
    old_seal_ = PackSealBytes;
    PackSealBytes = 100;
  }
  void TearDown() override {
    PackSealBytes = old_seal_;
    EXPECT_FALSE(cat_.Close());
  }

  std::string Tail() const { return dir_ / "tree.pack"; }
  // Gives -1 for a file that is not there, which tells a removed segment from an emptied tail of 0
  // bytes.
  int64_t SizeOf(const std::string& name) const {
    std::error_code ec;
    auto n = std::filesystem::file_size(dir_ / name, ec);
    return ec ? -1 : static_cast<int64_t>(n);
  }
  Result<std::unique_ptr<packAppender>> Open(bool seal_at_open = false) {
    return setOpenAppender(nullptr, Tail(), &cat_, 0, seal_at_open);
  }
  // Failures come back as text in angle brackets, so a comparison with the expected data fails and
  // prints the reason. Cutting the buffer to the bytes read makes a short read show up as a
  // shorter string.
  std::string ReadAll() {
    Result<std::unique_ptr<PackSet>> s = OpenPackSet(Tail());
    if (!s) return "<" + s.error().Message() + ">";
    if (Error err = (*s)->CheckAgainst(cat_)) return "<" + err.Message() + ">";
    std::string buf((*s)->Size(), '\0');
    IOResult r = (*s)->ReadAt({reinterpret_cast<uint8_t*>(buf.data()), buf.size()}, 0);
    buf.resize(r.n);
    return buf;
  }

  TempDir dir_;
  Catalog cat_;
  int64_t old_seal_ = 0;
};

TEST(SealBytes, Rule) {
  const int64_t gib = int64_t{1} << 30;
  EXPECT_EQ(SealBytesFor(0), 10 * gib);
  EXPECT_EQ(SealBytesFor(-5), 10 * gib);
  // One byte is a positive request, so it is raised to the 1 GiB floor; only 0 and below select
  // the default.
  EXPECT_EQ(SealBytesFor(1), gib);
  EXPECT_EQ(SealBytesFor(3 * gib), 3 * gib);
}

TEST_F(AppenderTest, SealsAtTheSealSize) {
  Result<std::unique_ptr<packAppender>> a = Open();
  ASSERT_TRUE(a) << a.error().Message();
  // The 450 bytes end up as segments of 100 and 250 bytes and an open tail of 100.
  const std::string data = Pattern(450, 3);
  ASSERT_EQ((*a)->Write(Bytes(data.substr(0, 99))).n, 99u);
  EXPECT_FALSE((*a)->SealIfDue().value());
  // The hundredth byte makes the tail due: 99 is below the seal size, and exactly 100 is enough.
  ASSERT_EQ((*a)->Write(Bytes(data.substr(99, 1))).n, 1u);
  EXPECT_TRUE((*a)->SealIfDue().value());
  // The offset counts from the start of the whole pack, so it stays at 100 while the new tail is
  // empty.
  EXPECT_EQ((*a)->Offset(), 100);
  EXPECT_EQ((*a)->Set().TailBytes(), 0);
  // A batch that carries the tail past the seal size goes whole into the
  // next segment.
  ASSERT_EQ((*a)->Write(Bytes(data.substr(100, 250))).n, 250u);
  EXPECT_TRUE((*a)->SealIfDue().value());
  ASSERT_EQ((*a)->Write(Bytes(data.substr(350))).n, 100u);
  ASSERT_FALSE((*a)->Sync());
  EXPECT_EQ((*a)->Offset(), 450);
  // Inside a transaction the seal refuses.
  {
    Result<std::unique_ptr<Tx>> tx = cat_.db->Begin();
    ASSERT_TRUE(tx);
    // This tests the Result itself, not its value: the call must fail. The tail holds 100 bytes
    // and is due, so the open transaction is what stops it.
    EXPECT_FALSE((*a)->SealIfDue());
  }
  // Closed before the reopening below, because the assignment to a destroys the old appender only
  // after the new open has run.
  ASSERT_FALSE((*a)->Close());

  EXPECT_EQ(SizeOf(SegmentName(1)), 100);
  EXPECT_EQ(SizeOf(SegmentName(2)), 250);
  EXPECT_EQ(SizeOf("tree.pack"), 100);
  Result<SegmentRows> rows = cat_.Segments();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->rows.size(), 2u);
  EXPECT_EQ(rows->rows[0].Length, 100);
  EXPECT_EQ(rows->rows[1].Length, 250);
  EXPECT_EQ(ReadAll(), data);

  // Reopened with a seal at open, the full tail is sealed first.
  a = Open(true);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ((*a)->Set().SegmentCount(), 3);
  EXPECT_EQ((*a)->Offset(), 450);
  ASSERT_FALSE((*a)->Close());
  EXPECT_EQ(ReadAll(), data);
}

TEST_F(AppenderTest, StopsSealingAtTheLastNameableSegment) {
  LogCapture log;
  int old = lastSealableSegment;
  lastSealableSegment = 2;
  Result<std::unique_ptr<packAppender>> a = Open();
  ASSERT_TRUE(a);
  const std::string data = Pattern(500, 4);
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ((*a)->Write(Bytes(data.substr(i * 100, 100))).n, 100u);
    // Rounds 0 and 1 create segments 1 and 2. From round 2 the limit holds and the call returns
    // false without an error, so the tail grows to 300 bytes.
    EXPECT_EQ((*a)->SealIfDue().value(), i < 2) << i;
  }
  lastSealableSegment = old;
  ASSERT_FALSE((*a)->Close());
  EXPECT_EQ(SizeOf("tree.pack"), 300);
  EXPECT_EQ(ReadAll(), data);
  const std::string text = log.Text();
  const std::string warning = "as many sealed segments as can be named";
  ASSERT_NE(text.find(warning), std::string::npos) << text;
  // The second search starts one character past the first hit. Finding nothing shows a single
  // warning, though three due tails were turned down.
  EXPECT_EQ(text.find(warning, text.find(warning) + 1), std::string::npos);
}

TEST_F(AppenderTest, Truncate) {
  Result<std::unique_ptr<packAppender>> a = Open();
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)->Truncate(-1).Message(),
            "truncate the pack to -1 refused: its sealed segments hold 0 bytes, and cutting to -1 "
            "would cut into no segment");
  const std::string data = Pattern(130, 5);
  ASSERT_EQ((*a)->Write(Bytes(data)).n, 130u);
  // Segment 1 takes all 130 bytes and the next 20 go to the new tail, so the pack ends at 150 and
  // can be cut anywhere from 130 to 150.
  ASSERT_TRUE((*a)->SealIfDue().value());
  ASSERT_EQ((*a)->Write(Bytes(data.substr(0, 20))).n, 20u);
  EXPECT_FALSE((*a)->Truncate(150));
  EXPECT_EQ((*a)->Offset(), 150);
  EXPECT_EQ((*a)->Truncate(129).Message(),
            "truncate the pack to 129 refused: its sealed segments hold 130 bytes, and cutting to "
            "129 would cut into tree-000001.pack");
  EXPECT_EQ((*a)->Truncate(151).Message(), "truncate the pack to 151 refused: it is only 150 bytes");
  EXPECT_FALSE((*a)->Truncate(140));
  // After the cut to 140 these two bytes must land at 140 and 141, which shows that the write
  // position moved back too.
  ASSERT_EQ((*a)->Write(Bytes(std::string("xy"))).n, 2u);
  EXPECT_EQ((*a)->Offset(), 142);
  // A cut exactly at the end of the sealed bytes is allowed; it empties the tail and drops the xy
  // with it.
  EXPECT_FALSE((*a)->Truncate(130));
  EXPECT_EQ((*a)->Set().TailBytes(), 0);
  ASSERT_FALSE((*a)->Close());
  EXPECT_EQ(SizeOf("tree.pack"), 0);
  EXPECT_EQ(ReadAll(), data);
}

TEST_F(AppenderTest, ResetForBuild) {
  Result<std::unique_ptr<packAppender>> a = Open();
  ASSERT_TRUE(a);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ((*a)->Write(Bytes(Pattern(100, i))).n, 100u);
    ASSERT_TRUE((*a)->SealIfDue().value());
  }
  ASSERT_EQ((*a)->Write(Bytes(Pattern(10, 9))).n, 10u);
  // Leaves a progress row at 50 of 100 bytes, so the zero count of segment_scrub below shows that
  // the reset cleared it.
  ASSERT_FALSE(cat_.noteSegmentScrubProgress(1, 100, 50, {}));
  ASSERT_TRUE(std::filesystem::remove(dir_ / SegmentName(2)));  // already gone: no error
  ASSERT_FALSE((*a)->ResetForBuild());
  EXPECT_EQ((*a)->Offset(), 0);
  ASSERT_FALSE((*a)->Close());
  EXPECT_EQ(SizeOf(SegmentName(1)), -1);
  EXPECT_EQ(SizeOf("tree.pack"), 0);
  EXPECT_EQ(cat_.db->QueryRow("SELECT COUNT(*) FROM pack_segments")->Int64(0), 0);
  EXPECT_EQ(cat_.db->QueryRow("SELECT COUNT(*) FROM segment_scrub")->Int64(0), 0);
}

// A reset that stops half way must not leave a numbering gap or a row for
// a removed segment: either makes every later open, and so every later
// full build, refuse the pack.
TEST_F(AppenderTest, ResetStoppedHalfWayLeavesAPackTheNextOpenAccepts) {
  Dest d;
  d.Remove = [](const std::string& name) -> Error {
    if (name.ends_with(SegmentName(2))) return Error::New("the share went away");
    return std::filesystem::remove(name) ? Error() : Error::New("remove " + name);
  };
  Result<std::unique_ptr<packAppender>> a = setOpenAppender(&d, Tail(), &cat_, 0, false);
  ASSERT_TRUE(a);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ((*a)->Write(Bytes(Pattern(100, i))).n, 100u);
    ASSERT_TRUE((*a)->SealIfDue().value());
  }
  EXPECT_EQ((*a)->ResetForBuild().Message(),
            "remove the sealed segment tree-000002.pack for a rebuild: the share went away");
  ASSERT_FALSE((*a)->Close());
  // Removal runs from the highest number down: 3 is gone, 2 stopped the reset and 1 was not
  // reached, so the files left are numbered without a gap.
  EXPECT_EQ(SizeOf(SegmentName(3)), -1);
  EXPECT_EQ(SizeOf(SegmentName(1)), 100);
  Result<std::unique_ptr<packAppender>> again = Open();
  ASSERT_TRUE(again) << again.error().Message();
  ASSERT_FALSE((*again)->ResetForBuild());
  ASSERT_FALSE((*again)->Close());
  EXPECT_EQ(SizeOf(SegmentName(1)), -1);
  EXPECT_EQ(SizeOf(SegmentName(2)), -1);
}

// The states a seal can stop in, and what the next open makes of them.
TEST_F(AppenderTest, HalfDoneSeals) {
  // Files 1 and 2 hold 100 bytes each. Segment 3, of 130 bytes, gets a row but no file, as when a
  // seal stops between recording and renaming.
  const std::string data = Pattern(330, 6);
  dir_.Write(SegmentName(1), data.substr(0, 100));
  dir_.Write(SegmentName(2), data.substr(100, 100));
  ASSERT_FALSE(cat_.recordSegment(1, 100, {}));
  ASSERT_FALSE(cat_.recordSegment(2, 100, {}));
  ASSERT_FALSE(cat_.recordSegment(3, 130, {}));

  // No tail: nothing to finish.
  EXPECT_FALSE(finishSealRecovery(nullptr, Tail(), &cat_));
  EXPECT_EQ(SizeOf("tree.pack"), -1);

  // A tail one byte off the row is refused, and nothing changes.
  dir_.Write("tree.pack", data.substr(200) + "!");
  EXPECT_EQ(finishSealRecovery(nullptr, Tail(), &cat_).Message(),
            "the catalogue records sealed segment tree-000003.pack of 130 bytes, its file is not "
            "there, and the pack's tail holds 131 bytes: those bytes are missing, so the pack is "
            "refused");
  EXPECT_FALSE(Open());
  EXPECT_EQ(SizeOf("tree.pack"), 131);
  EXPECT_EQ(SizeOf(SegmentName(3)), -1);

  // The tail of the row's length is renamed and a fresh tail made.
  dir_.Write("tree.pack", data.substr(200));
  {
    LogCapture log;
    Result<std::unique_ptr<packAppender>> a = Open();
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ((*a)->Offset(), 330);
    ASSERT_FALSE((*a)->Close());
    EXPECT_NE(log.Text().find("finished sealing a segment a crash left half done"),
              std::string::npos);
  }
  EXPECT_EQ(SizeOf(SegmentName(3)), 130);
  EXPECT_EQ(SizeOf("tree.pack"), 0);
  EXPECT_EQ(ReadAll(), data);

  // Stopped after the rename: the open creates the tail and says so.
  ASSERT_TRUE(std::filesystem::remove(Tail()));
  {
    LogCapture log;
    Result<std::unique_ptr<packAppender>> a = Open();
    ASSERT_TRUE(a) << a.error().Message();
    ASSERT_FALSE((*a)->Close());
    EXPECT_NE(log.Text().find("created the empty tail a seal that finished left unopened"),
              std::string::npos);
  }
  EXPECT_EQ(SizeOf("tree.pack"), 0);

  // A segment that differs from its row is refused.
  dir_.Write(SegmentName(2), data.substr(100, 99));
  Result<std::unique_ptr<packAppender>> a = Open();
  ASSERT_FALSE(a);
  EXPECT_NE(a.error().Message().find("the sealed segment tree-000002.pack is 99 bytes"),
            std::string::npos);
}

TEST_F(AppenderTest, SegmentRowBookkeeping) {
  using std::chrono::seconds;
  const Clock::time_point t1(seconds(1000)), t2(seconds(2000)), t3(seconds(3000));
  EXPECT_EQ(cat_.recordSegment(0, 5, {}).Message(),
            "record sealed segment 0: a segment number starts at one");
  for (int k = 1; k <= 4; ++k) ASSERT_FALSE(cat_.recordSegment(k, 100, t1));
  ASSERT_FALSE(cat_.noteSegmentScrubbed(2, t3));
  ASSERT_FALSE(cat_.noteSegmentScrubbed(4, t2));
  // A new seal of an existing number keeps its scrub time.
  ASSERT_FALSE(cat_.recordSegment(2, 100, t2));

  // Progress must lie strictly inside the segment: 0 and 100 of 100 are both refused, while 40 is
  // kept.
  EXPECT_EQ(cat_.noteSegmentScrubProgress(1, 100, 0, t1).Message(),
            "record the scrub of tree-000001.pack at 0 of 100 bytes: that is not inside it");
  EXPECT_TRUE(cat_.noteSegmentScrubProgress(1, 100, 100, t1));
  ASSERT_FALSE(cat_.noteSegmentScrubProgress(1, 100, 40, t2));
  ASSERT_FALSE(cat_.noteSegmentScrubProgress(3, 90, 40, t2));  // another length: ignored

  Result<SegmentRows> rows = cat_.Segments();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->rows.size(), 4u);
  EXPECT_EQ(rows->rows[0].ScrubOffset, 40);
  EXPECT_EQ(rows->rows[0].ScrubUpdatedAt, t2);
  EXPECT_EQ(rows->rows[1].ScrubbedAt, t3);
  EXPECT_EQ(rows->rows[1].SealedAt, t2);
  EXPECT_EQ(rows->rows[2].ScrubOffset, 0);

  std::vector<int> order;
  for (const SegmentRow& r : segmentRowsAscending(rows->rows)) order.push_back(r.Index);
  // Segments 1 and 3 have no finished scrub and come first in number order, 1 despite its progress
  // at 40. Then come 4, scrubbed at t2, and 2, scrubbed at t3.
  EXPECT_EQ(order, (std::vector<int>{1, 3, 4, 2}));

  ASSERT_FALSE(cat_.noteSegmentScrubbed(1, t3));
  EXPECT_EQ(cat_.db->QueryRow("SELECT COUNT(*) FROM segment_scrub WHERE idx = 1")->Int64(0), 0);

  // Without the progress table, progress is not kept and that is no error.
  ASSERT_TRUE(cat_.db->Exec("DROP TABLE segment_scrub"));
  EXPECT_FALSE(cat_.noteSegmentScrubProgress(2, 100, 10, t1));
  EXPECT_FALSE(cat_.noteSegmentScrubbed(3, t1));
  EXPECT_FALSE(cat_.clearSegments());

  Result<std::unique_ptr<Tx>> tx = cat_.db->Begin();
  ASSERT_TRUE(tx);
  EXPECT_TRUE(cat_.recordSegment(5, 1, {}));
}

TEST(RenameWithRetry, Attempts) {
  TempDir dir;
  std::vector<std::chrono::milliseconds> waits;
  auto old_sleep = renameRetrySleep;
  // Collects the waits instead of sleeping. The lambda refers to the local waits, so the old
  // function must be put back before the test ends.
  renameRetrySleep = [&](std::chrono::milliseconds d) { waits.push_back(d); };

  Error err = renameWithRetry(nullptr, dir / "missing", dir / "b");
  EXPECT_TRUE(Is(err, ErrNotExist));
  EXPECT_TRUE(waits.empty());

  int calls = 0;
  Dest busy;
  busy.Rename = [&](const std::string&, const std::string&) {
    ++calls;
    return Error::New("sharing violation");
  };
  EXPECT_EQ(renameWithRetry(&busy, "a", "b").Message(), "sharing violation");
  EXPECT_EQ(calls, 3);
  // Three attempts have two gaps between them, so no wait follows the last failure.
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(100),
                                                           std::chrono::milliseconds(300)}));
  renameRetrySleep = old_sleep;
}

}  // namespace
}  // namespace vellbrim::dirbackup
