/*
 * Checks reading a pack against files written to a temporary folder. PackDir cuts one byte pattern
 * into segments and a tail and keeps the whole pattern, so a logical offset in the pack is also an
 * index into the expected bytes. From there the tests cover segment names, refusal of gaps and
 * empty packs, reads that cross files, concurrent reads, closing, and the comparison with
 * catalogue rows. An Error or a failed Result is tested as a boolean: EXPECT_FALSE on an Error
 * means success, while on a Result it means failure.
 */
#include "dirbackup/packset.h"

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "core/block_image.h"
#include "testing/support/data.h"
#include "testing/support/temp_dir.h"

namespace vellbrim::dirbackup {
namespace {

using testsupport::Pattern;
using testsupport::TempDir;

// A job folder holding segments of the given numbers and sizes and,
// when tail_size is set, a tail; content is one pattern cut in order.
struct PackDir {
  TempDir dir;
  // Every byte of the pack in logical order; this holds only while Make is given the segments in
  // ascending order.
  std::string content;

  std::string Tail() const { return dir / "tree.pack"; }

  // For sizes 100, 50, 70 and a tail of 40, the pattern is 260 bytes: segment 2 gets bytes 100 to
  // 149 and the tail starts at 220.
  void Make(const std::vector<std::pair<int, size_t>>& segs, std::optional<size_t> tail_size) {
    size_t total = tail_size.value_or(0);
    for (auto& [k, n] : segs) total += n;
    content = Pattern(total, 7);
    size_t at = 0;
    for (auto& [k, n] : segs) {
      dir.Write(SegmentName(k), content.substr(at, n));
      at += n;
    }
    // No size leaves the tail file absent, while a size of 0 writes an empty one; openPackSet
    // tells the two apart.
    if (tail_size) dir.Write("tree.pack", content.substr(at));
  }

  Result<Catalog> Cat() const { return OpenCatalog(dir / "tree.db"); }
};

// Returns just the bytes delivered, so a short read compares directly with a substring. The error
// is overwritten on success too, which lets one variable serve several reads.
std::string Read(PackSet& s, int64_t off, size_t n, Error* err = nullptr) {
  std::string buf(n, '\0');
  IOResult r = s.ReadAt({reinterpret_cast<uint8_t*>(buf.data()), n}, off);
  if (err) *err = r.err;
  buf.resize(r.n);
  return buf;
}

TEST(PackSet, SegmentNames) {
  EXPECT_EQ(SegmentName(1), "tree-000001.pack");
  EXPECT_EQ(SegmentName(999999), "tree-999999.pack");
  // An expected 0 means the name is rejected, which is unambiguous because no valid segment number
  // is 0.
  const std::vector<std::pair<std::string, int>> cases = {
      {"tree-000001.pack", 1}, {"tree-999999.pack", 999999}, {"tree-000042.pack", 42},
      {"tree-000000.pack", 0}, {"tree-1.pack", 0},           {"tree-0000001.pack", 0},
      {"tree-1000000.pack", 0}, {"TREE-000001.pack", 0},     {"tree-000001.PACK", 0},
      {"tree-00001a.pack", 0},  {"tree-+00001.pack", 0},     {"tree.pack", 0},
  };
  for (auto& [name, want] : cases) {
    std::optional<int> k = ParseSegmentName(name);
    EXPECT_EQ(k.value_or(0), want) << name;
  }
}

TEST(PackSet, GapsAreRefused) {
  struct Case {
    std::vector<std::pair<int, size_t>> segs;
    std::string want;
  };
  // The second case has its gap before the first file, where there is no earlier segment to name.
  const std::vector<Case> cases = {
      {{{1, 5}, {2, 5}, {4, 5}},
       "missing sealed segment tree-000003.pack: it holds tree-000002.pack and then "
       "tree-000004.pack, so a restore from it would write a hole and it is refused"},
      {{{2, 5}, {3, 5}},
       "missing sealed segment tree-000001.pack: it holds no segment and then tree-000002.pack"},
  };
  for (const Case& c : cases) {
    PackDir p;
    p.Make(c.segs, 3);
    Result<std::unique_ptr<PackSet>> s = OpenPackSet(p.Tail());
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().Message().find(c.want), std::string::npos) << s.error().Message();
    EXPECT_NE(s.error().Message().find("the pack in " + p.dir.path()), std::string::npos);
    // Appending is refused the same way.
    EXPECT_FALSE(openPackSet(nullptr, p.Tail(), true));
  }
}

TEST(PackSet, EmptyAndMissingPacks) {
  PackDir p;
  // The folder exists but holds neither tail nor segments: a reader is refused, while
  // allow_missing yields an empty set.
  Result<std::unique_ptr<PackSet>> s = OpenPackSet(p.Tail());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "the pack " + p.Tail() + " is not there");
  s = openPackSet(nullptr, p.Tail(), true);
  ASSERT_TRUE(s);
  EXPECT_TRUE((*s)->TailMissing());
  EXPECT_TRUE((*s)->Unsegmented());
  EXPECT_EQ((*s)->Size(), 0);

  p.dir.Write("tree.pack", "");
  s = OpenPackSet(p.Tail());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "the pack " + p.Tail() + " holds nothing");
  ASSERT_TRUE(openPackSet(nullptr, p.Tail(), true));

  // A folder named like a segment is none.
  ASSERT_EQ(::mkdir((p.dir / SegmentName(1)).c_str(), 0755), 0);
  // The tail needs bytes here, since a reader refuses an empty one; a size of 3 then shows that
  // the folder added nothing.
  p.dir.Write("tree.pack", "abc");
  s = OpenPackSet(p.Tail());
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ((*s)->SegmentCount(), 0);
  EXPECT_EQ((*s)->Size(), 3);
}

TEST(PackSet, ReadsAcrossFiles) {
  PackDir p;
  // The files cover offsets 0 to 99, 100 to 149, 150 to 219 and, for the tail, 220 to 259.
  p.Make({{1, 100}, {2, 50}, {3, 70}}, 40);
  Result<std::unique_ptr<PackSet>> s = OpenPackSet(p.Tail());
  ASSERT_TRUE(s) << s.error().Message();
  PackSet& set = **s;
  EXPECT_EQ(set.SegmentCount(), 3);
  EXPECT_EQ(set.SealedBytes(), 220);
  EXPECT_EQ(set.TailBytes(), 40);
  EXPECT_EQ(set.Size(), 260);

  Error err;
  EXPECT_EQ(Read(set, 0, 260, &err), p.content);
  EXPECT_FALSE(err);
  // The counters add up over the life of the set, so they are checked before any further read.
  EXPECT_EQ(set.SealedBytesRead(), 220);
  EXPECT_EQ(set.TailBytesRead(), 40);
  // Ten bytes of segment 1 and twenty of segment 2.
  EXPECT_EQ(Read(set, 90, 30, &err), p.content.substr(90, 30));
  EXPECT_FALSE(err);
  // Ten bytes come from segment 3, up to offset 219, and twenty from the tail.
  EXPECT_EQ(Read(set, 210, 30, &err), p.content.substr(210, 30));  // into the tail
  EXPECT_FALSE(err);
  EXPECT_EQ(Read(set, 260, 5, &err), "");
  EXPECT_TRUE(Is(err, ErrEndOfData));
  // The pack ends at 260, so ten of the twenty bytes arrive together with the end error.
  EXPECT_EQ(Read(set, 250, 20, &err), p.content.substr(250));
  EXPECT_TRUE(Is(err, ErrEndOfData));
  EXPECT_EQ(Read(set, 10, 0, &err), "");
  EXPECT_FALSE(err);
  Read(set, -1, 1, &err);
  EXPECT_EQ(err.Message(), "read the pack at a negative offset -1");

  // A segment that shrank after the open ends the read at its bytes.
  ASSERT_EQ(::truncate((p.dir / SegmentName(2)).c_str(), 30), 0);
  // Five bytes come from segment 1 and the thirty left in segment 2. The read must stop at offset
  // 130: going on with segment 3 would return bytes that belong at 150.
  EXPECT_EQ(Read(set, 95, 100, &err), p.content.substr(95, 35));
  EXPECT_TRUE(Is(err, ErrEndOfData));

  ASSERT_FALSE(set.Close());
  EXPECT_FALSE(set.Close());
  Read(set, 0, 1, &err);
  EXPECT_TRUE(Is(err, ErrFileClosed));
  EXPECT_EQ(err.Message(), "read the pack " + p.Tail() + " at 0: file already closed");
}

TEST(PackSet, ConcurrentReadsThenClose) {
  PackDir p;
  // Three files of 4096 bytes make the 12288 that bounds the read loop.
  p.Make({{1, 4096}, {2, 4096}}, 4096);
  Result<std::unique_ptr<PackSet>> s = OpenPackSet(p.Tail());
  ASSERT_TRUE(s);
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    // The loop counter is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      // Starts of 0, 7, 14 and 21 with steps of 509 make the 1000-byte reads overlap and cross
      // both file boundaries. Near the end, substr shortens the expected text just as the read
      // comes up short.
      for (int64_t off = t * 7; off < 12288; off += 509) {
        if (Read(**s, off, 1000) != p.content.substr(off, 1000)) ++bad;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_FALSE((*s)->Close());
}

TEST(PackSet, TailMissingBesideSegments) {
  PackDir p;
  p.Make({{1, 10}, {2, 20}}, std::nullopt);
  Result<std::unique_ptr<PackSet>> s = OpenPackSet(p.Tail());
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ((*s)->Size(), 30);
  Error err;
  // Forty bytes are asked for and thirty exist; the pack ends cleanly after segment 2 without a
  // tail being read.
  EXPECT_EQ(Read(**s, 0, 40, &err), p.content);
  EXPECT_TRUE(Is(err, ErrEndOfData));
  EXPECT_EQ((*s)->TailBytesRead(), 0);
}

TEST(PackSet, CheckAgainstRows) {
  PackDir p;
  p.Make({{1, 10}, {2, 20}}, 5);
  Result<Catalog> cat = p.Cat();
  ASSERT_TRUE(cat);
  Result<std::unique_ptr<PackSet>> s = OpenPackSet(p.Tail());
  ASSERT_TRUE(s);
  // With no rows recorded there is nothing to compare, so the check passes.
  EXPECT_FALSE((*s)->CheckAgainst(*cat));
  ASSERT_FALSE(cat->recordSegment(1, 10, {}));
  ASSERT_FALSE(cat->recordSegment(3, 99, {}));  // no file: not compared
  EXPECT_FALSE((*s)->CheckAgainst(*cat));
  // The file has 20 bytes, so a row that is off by a single byte is enough for a refusal.
  ASSERT_FALSE(cat->recordSegment(2, 21, {}));
  EXPECT_EQ((*s)->CheckAgainst(*cat).Message(),
            "the sealed segment tree-000002.pack is 20 bytes and the catalogue records 21: the "
            "bytes below those offsets are not the ones it describes, so the pack is refused");
  // A catalogue without the table is treated like one without rows: the check passes, and Segments
  // reports the absence through hasTable instead of an error.
  ASSERT_TRUE(cat->db->Exec("DROP TABLE pack_segments"));
  EXPECT_FALSE((*s)->CheckAgainst(*cat));
  Result<SegmentRows> rows = cat->Segments();
  ASSERT_TRUE(rows);
  EXPECT_FALSE(rows->hasTable);
}

TEST(PackSet, PackBytes) {
  TempDir dir;
  EXPECT_EQ(PackBytesOn(nullptr, dir / "none/tree.pack").value(), 0);
  dir.Write("tree.pack", "");
  EXPECT_EQ(PackBytesOn(nullptr, dir / "tree.pack").value(), 0);
  PackDir p;
  p.Make({{1, 10}, {2, 20}, {3, 30}}, 7);
  EXPECT_EQ(PackBytesOn(nullptr, p.Tail()).value(), 67);
  // Segment 4 is absent, so the size is an error and not a sum that skips the gap.
  p.dir.Write(SegmentName(5), "x");
  EXPECT_FALSE(PackBytesOn(nullptr, p.Tail()));
}

}  // namespace
}  // namespace vellbrim::dirbackup
