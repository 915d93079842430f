/*
 * Drives a Reporter with a hand-set clock and a scripted pack size, so that rate limits and
 * silences can be checked to the second without waiting. Each Reporter test but the last two
 * builds a Fixture, changes the pack or the clock, calls the reporter and then reads what the sink
 * and the log handler collected. The sink keeps every hand-over, the closing null included, so
 * positions in its list matter. The remaining tests cover the JSON text, the default stat function
 * and path shortening.
 */
#include "progress/progress.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/gotext.h"
#include "core/json_read.h"
#include "core/syserror.h"

namespace vellbrim::progress {
namespace {

using namespace std::chrono_literals;

// This is 2023-11-14T22:13:20Z, the start time in the expected JSON below.
const Clock::time_point kStart = Clock::time_point(std::chrono::seconds(1700000000));

class RecordingSink : public Sink {
 public:
  void SetFileProgress(std::unique_ptr<FileProgress> p) override { got.push_back(std::move(p)); }
  std::vector<std::unique_ptr<FileProgress>> got;
};

// A pack whose size the test sets; a negative size fails the look.
struct ScriptedPack {
  int64_t size = 0;
  // The function points back at this object, so the pack must stay in place for as long as the
  // reporter uses it.
  StatFunc Stat() {
    return [this](const std::string&) -> Result<FileInfo> {
      if (size < 0) return Fail(ErrnoError(EIO, "stat"));
      return FileInfo{.size = size};
    };
  }
};

struct Fixture {
  // Declared first so that the fixed clock is in force before the reporter is made and until after
  // it is gone.
  ScopedClock clock{kStart};
  ScriptedPack pack;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<CaptureHandler> log = std::make_shared<CaptureHandler>();
  Reporter rep;

  explicit Fixture(int64_t start_size = 0) {
    // The size has to be set before NewOn, which reads it at once as the run's start.
    pack.size = start_size;
    rep = NewOn(pack.Stat(), sink, Logger(log), "files-nightly", "host-files-nightly", "C:\\p");
  }
  std::vector<Record> Lines() const { return log->Records(); }
  // The attribute key of the last log line, as its text.
  std::string LastAttr(std::string_view key) const {
    auto records = log->Records();
    for (const Attr& a : records.back().attrs) {
      if (a.key == key) return a.value.Text();
    }
    return "<missing>";
  }
};

TEST(Reporter, FirstFileReportsAtOnceThenRateLimits) {
  Fixture f;
  EXPECT_TRUE(f.sink->got.empty());
  EXPECT_TRUE(f.Lines().empty());
  f.pack.size = 100;
  f.rep.File("C:\\data\\a.txt", 40);
  ASSERT_EQ(f.sink->got.size(), 1u);
  ASSERT_EQ(f.Lines().size(), 1u);
  EXPECT_EQ(f.Lines()[0].message, "file backup progress");
  const FileProgress& first = *f.sink->got[0];
  EXPECT_EQ(first.Phase, "append");
  EXPECT_EQ(first.Files, 1);
  EXPECT_EQ(first.BytesRead, 40);
  EXPECT_EQ(first.Current, "C:\\data\\a.txt");
  EXPECT_EQ(first.LastAppendAt, kStart);

  // At 59 seconds nothing is handed over; at 60 the limit is reached and the second copy goes out,
  // carrying all three files.
  f.clock.Advance(59s);
  f.rep.File("C:\\data\\b.txt", 2);
  EXPECT_EQ(f.sink->got.size(), 1u);
  f.clock.Advance(1s);
  f.rep.File("C:\\data\\c.txt", 2);
  ASSERT_EQ(f.sink->got.size(), 2u);
  EXPECT_EQ(f.sink->got[1]->Files, 3);
  EXPECT_EQ(f.Lines().size(), 1u);
  // This brings the time to 299 seconds after the first log line, one short of the five minutes;
  // the next second allows the second line.
  f.clock.Advance(4min - 1s);
  f.rep.File("C:\\data\\d.txt", 2);
  EXPECT_EQ(f.Lines().size(), 1u);
  f.clock.Advance(1s);
  f.rep.File("C:\\data\\e.txt", 2);
  EXPECT_EQ(f.Lines().size(), 2u);
  // The copy handed over earlier is the sink's own and did not move on.
  EXPECT_EQ(f.sink->got[0]->Files, 1);
}

TEST(Reporter, FinishBypassesTheLimitsThenHandsOverNone) {
  Fixture f;
  f.rep.File("a", 1);
  f.clock.Advance(1s);
  f.rep.Finish();
  // One hand-over from File, the forced final record one second later, and the closing null.
  ASSERT_EQ(f.sink->got.size(), 3u);
  ASSERT_NE(f.sink->got[1], nullptr);
  EXPECT_EQ(f.sink->got[1]->UpdatedAt, kStart + 1s);
  EXPECT_EQ(f.sink->got[2], nullptr);
  EXPECT_EQ(f.Lines().size(), 2u);
}

TEST(Reporter, SilentPackCountsFromItsLastGrowth) {
  Fixture f(1000);
  f.clock.Advance(10s);
  f.pack.size = 3000;
  f.rep.File("a", 1);
  f.clock.Advance(10min);
  f.rep.Finish();
  // Entry 0 came from File, so the final record is entry 1. The pack grew from 1000 to 3000 at 10
  // seconds and Finish ran at 610, which gives 2000 bytes appended and 600 seconds of silence.
  const FileProgress& last = *f.sink->got[1];
  EXPECT_EQ(last.LastAppendAt, kStart + 10s);
  EXPECT_EQ(last.BytesAppended, 2000);
  EXPECT_EQ(f.LastAttr("silent_seconds"), "600");

  // A failed look leaves the sizes and the silence keeps growing.
  f.pack.size = -1;
  f.clock.Advance(30s);
  f.rep.Finish();
  // The first Finish left its null at entry 2, so the second final record is entry 3. Its silence
  // is the earlier 600 seconds plus 30.
  EXPECT_EQ(f.sink->got[3]->PackBytes, 3000);
  EXPECT_EQ(f.LastAttr("silent_seconds"), "630");
}

TEST(Reporter, PackCutBelowItsStart) {
  Fixture f(int64_t{5} << 30);
  f.pack.size = (int64_t{3} << 30) + 1;
  f.rep.File("a", 1);
  const FileProgress& p = *f.sink->got[0];
  // From 5 GiB down to 3 GiB and one byte is a change of minus 2 GiB plus one byte. Whole-number
  // division turns that into -1, not -2.
  EXPECT_EQ(p.BytesAppended, -(int64_t{2} << 30) + 1);
  EXPECT_FALSE(p.LastAppendAt);
  EXPECT_EQ(f.LastAttr("pack_gib"), "3");
  EXPECT_EQ(f.LastAttr("appended_gib"), "-1");  // truncated toward zero
}

TEST(Reporter, PhaseKeepsCountsWhenGivenNone) {
  Fixture f;
  f.rep.Phase("", "append", 10, 50);
  f.rep.Phase("C:\\data", "reconcile", 0, 0);
  f.rep.Finish();
  // The second Phase call falls within the limit and hands over nothing, so entry 1 is the final
  // record. It has the new root and phase but still the counts 10 and 50.
  const FileProgress& p = *f.sink->got[1];
  EXPECT_EQ(p.Files, 10);
  EXPECT_EQ(p.Total, 50);
  EXPECT_EQ(p.Root, "C:\\data");
  EXPECT_EQ(p.Phase, "reconcile");
}

TEST(Reporter, RecordBeforeAnyGrowth) {
  Fixture f(700);
  f.clock.Advance(90s);
  f.rep.Phase("", "walk", 0, 0);
  const FileProgress& p = *f.sink->got[0];
  // The 700 bytes were there at the start and are no growth, so the gap runs from StartedAt.
  EXPECT_FALSE(p.LastAppendAt);
  EXPECT_EQ(p.Gap(), 90s);
  EXPECT_EQ(f.LastAttr("silent_seconds"), "90");

  JsonWriter w;
  p.WriteJson(w);
  // The appended bytes are 0 and the root is empty, so both keys are missing, while files is
  // written even at 0.
  EXPECT_EQ(w.str(),
            "{\"job\":\"files-nightly\",\"id\":\"host-files-nightly\",\"phase\":\"walk\","
            "\"files\":0,\"pack_bytes\":700,\"started_at\":\"2023-11-14T22:13:20Z\","
            "\"updated_at\":\"2023-11-14T22:14:50Z\"}");
}

TEST(FileProgress, JsonKeepsKeyOrderAndFractions) {
  FileProgress p{.Job = "j",
                 .ID = "i",
                 .Root = "C:\\r",
                 .Phase = "append",
                 .Files = 3,
                 .Total = 9,
                 .Current = "a<b",
                 .BytesRead = 5,
                 .BytesAppended = -4,
                 .PackBytes = 6,
                 .Skipped = 1,
                 .LastAppendAt = kStart + 1500ms,
                 .LastCommitAt = kStart + 2s,
                 .StartedAt = kStart,
                 .UpdatedAt = kStart + 123456789ns};
  JsonWriter w;
  p.WriteJson(w);
  // "<" comes out as an escape. Fractions lose their trailing zeros: 1500 ms gives ".5", a whole
  // second gives none, and nanoseconds keep all nine digits.
  EXPECT_EQ(w.str(),
            "{\"job\":\"j\",\"id\":\"i\",\"root\":\"C:\\\\r\",\"phase\":\"append\",\"files\":3,"
            "\"total\":9,\"current\":\"a\\u003cb\",\"bytes_read\":5,\"bytes_appended\":-4,"
            "\"pack_bytes\":6,\"skipped\":1,\"last_append_at\":\"2023-11-14T22:13:21.5Z\","
            "\"last_commit_at\":\"2023-11-14T22:13:22Z\",\"started_at\":\"2023-11-14T22:13:20Z\","
            "\"updated_at\":\"2023-11-14T22:13:20.123456789Z\"}");
}

TEST(Reporter, EmptyReporterDoesNothing) {
  Reporter r;
  EXPECT_FALSE(r);
  r.Phase("", "append", 1, 1);
  r.File("a", 1);
  r.Finish();
}

TEST(Reporter, DefaultStatReadsAWindowsPathThroughTheVolumeMap) {
  // No map is installed here, so this relies on C: leading to the host's root, where Linux
  // provides /proc/self/status.
  auto info = StatFile("C:\\proc\\self\\status");
  ASSERT_TRUE(info) << info.error().Message();
  auto missing = StatFile("C:\\no\\such\\pack");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
}

std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) out += s;
  return out;
}

TEST(Shorten, Cases) {
  // 200 bytes whose last 120 begin inside the folder "bbbb...".
  std::string inside = "C:\\" + Repeat("a", 60) + "\\" + Repeat("b", 70) + "\\" + Repeat("c", 65);
  // The lengths are 3 + 60 + 1 + 70 + 1 + 65. The last 120 bytes hold 54 "b", a separator and 65
  // "c", so only the "c" part is a whole name.
  ASSERT_EQ(inside.size(), 200u);
  std::string no_sep = Repeat("x", 41) + Repeat("y", 120);
  // With a byte after it, the cut lands inside a two-byte "é".
  std::string accented = Repeat("\xc3\xa9", 81);
  // The 81 accented characters take 162 bytes, so the cut at byte 42 falls between two of them and
  // 60 remain. With "z" added it falls at byte 43, inside one, and 59 remain.
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {Repeat("a", 160), Repeat("a", 160)},
      {inside, "..." + Repeat("c", 65)},
      {no_sep, "..." + Repeat("y", 120)},
      // A separator only as the last byte is no component start.
      {Repeat("d", 170) + "\\", "..." + Repeat("d", 119) + "\\"},
      {accented, "..." + Repeat("\xc3\xa9", 60)},
      {accented + "z", "..." + Repeat("\xc3\xa9", 59) + "z"},
  };
  for (const Case& c : cases) {
    std::string got = Shorten(c.in);
    EXPECT_EQ(got, c.want) << c.in.size();
    // Three dots plus 120 bytes make the limit of 123; inputs up to 160 bytes come back whole and
    // may be longer than that.
    if (c.in.size() > 160) {
      EXPECT_LE(got.size(), 123u);
    }
  }
}

}  // namespace
}  // namespace vellbrim::progress
