/*
 * Drives ScrubPack against packs on disk and checks what it returns, what it logs and what it
 * leaves in the catalogue. One fixture has MaintPack build packs from generated trees; the other
 * writes a segment file and its rows by hand to reach states such as a bad length or a broken
 * frame. Both use one helper that opens the catalogue, scrubs at a fixed time and closes it, so
 * runs on the same job share state only through the files.
 */
#include "dirbackup/scrub.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/encoding.h"
#include "core/hash.h"
#include "dirbackup/appender.h"
#include "dirbackup/fixture_test.h"
#include "dirbackup/maint_fixture_test.h"
#include "dirbackup/packformat.h"
#include "testing/support/data.h"
#include "testing/support/temp_dir.h"

namespace vellbrim::dirbackup {
namespace {

using testsupport::ReadText;

// Small sizes for the tests: a tree of 16 files of 256 KiB, 4 MiB in all, seals into at least
// three segments, and ranges of 128 KiB let a run stop in the middle of one.
constexpr int64_t kSeal = 512 * 1024;
constexpr int64_t kRange = 128 * 1024;

// The search resumes one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Scrubs the pack in dir with budget; the outcome and the log.
struct Scrubbed {
  ScrubOutcome out;
  std::string log;
};
// The default time, 1000 s after the epoch, is stored as 1000000000000 ns, which the tests look
// for in scrubbed_at. A budget of 0 lets a run go through all segments.
Scrubbed Scrub(const std::string& job, int64_t budget, Clock::time_point at = Clock::time_point(
                                                           std::chrono::seconds(1000))) {
  Scrubbed s;
  Result<Catalog> cat = OpenCatalog(job + "/tree.db");
  EXPECT_TRUE(cat);
  if (!cat) return s;
  // Capturing starts after the catalogue is open and the text is taken before it is closed, so the
  // log holds only what the scrub wrote.
  LogCapture log;
  ScrubOptions opt;
  opt.Budget = budget;
  opt.Now = [at] { return at; };
  s.out = ScrubPack(job + "/tree.pack", *cat, opt);
  s.log = log.Text();
  EXPECT_FALSE(cat->Close());
  return s;
}

class ScrubTest : public ::testing::Test {
 protected:
  Swap<int64_t> min_seal_{MinSealBytes, kSeal};
  Swap<int64_t> range_{ScrubRangeBytes, kRange};
  testsupport::TempDir tmp_;
};

TEST_F(ScrubTest, NothingSealedIsNothingToDo) {
  MaintPack p(tmp_.path());
  p.Tree(2, 1000);
  ASSERT_FALSE(p.Build(PackFormatV2, 0));
  for (const char* sql : {"", "DROP TABLE pack_segments"}) {
    if (*sql != '\0') {
      ASSERT_EQ(Cli(p.Catalogue(), sql), "");
    }
    Scrubbed s = Scrub(p.Job(), 0);
    EXPECT_FALSE(s.out.err);
    EXPECT_EQ(s.out.stats.Bytes, 0);
    EXPECT_EQ(s.log, "");
  }
}

// The first run stops inside segment 1, the second resumes there and finishes the pack, the third
// has budget for one segment. Each relies on the rows the run before it wrote.
TEST_F(ScrubTest, ABudgetPausesInsideASegmentAndTheNextRunResumesThere) {
  for (int format : {PackFormatV1, PackFormatV2}) {
    SCOPED_TRACE(format);
    MaintPack p(tmp_.path() + "/f" + std::to_string(format));
    p.Tree(16, 256 * 1024);
    ASSERT_FALSE(p.Build(format, kSeal));
    const std::string db = p.Catalogue();
    const int segments = std::stoi(Cli(db, "SELECT COUNT(*) FROM pack_segments"));
    ASSERT_GE(segments, 3);
    // A progress row left for another length is ignored.
    ASSERT_EQ(Cli(db, "INSERT INTO segment_scrub VALUES (2, 7, 3, 5)"), "");

    // One byte more than a range, so the first range does not use the budget up: the run reads
    // past kRange and still stops before the end of segment 1.
    Scrubbed first = Scrub(p.Job(), kRange + 1);
    ASSERT_FALSE(first.out.err) << first.out.err.Message();
    EXPECT_EQ(first.out.stats.InProgress, 1);
    EXPECT_EQ(first.out.stats.Segments, 0);
    EXPECT_GT(first.out.stats.Bytes, kRange);
    const std::string noted = Cli(db, "SELECT idx, offset FROM segment_scrub WHERE idx = 1");
    ASSERT_FALSE(noted.empty());
    // For offset 131072 the CLI prints "1|131072" and a newline; dropping two characters in front
    // and the newline leaves 9 - 3 = 6 digits.
    const std::string offset = noted.substr(2, noted.size() - 3);
    EXPECT_GE(std::stoll(offset), kRange);
    EXPECT_EQ(Count(first.log, "scrub paused inside a sealed segment"), 1);
    EXPECT_EQ(Count(first.log, "scrub budget spent"), 1);
    EXPECT_EQ(Count(first.log, "scrub clean"), 1);

    Scrubbed second = Scrub(p.Job(), 0);
    ASSERT_FALSE(second.out.err) << second.out.err.Message();
    EXPECT_EQ(second.out.stats.Segments, segments);
    EXPECT_TRUE(second.out.stats.Mismatches.empty());
    EXPECT_NE(second.log.find("msg=\"scrub starting\" segment=tree-000001.pack offset=" + offset),
              std::string::npos)
        << second.log;
    EXPECT_EQ(Count(second.log, "resumed=true"), 1);
    // Finishing a segment deletes its progress row, which also clears the row of length 7 planted
    // for segment 2.
    EXPECT_EQ(Cli(db, "SELECT COUNT(*) FROM segment_scrub"), "0\n");
    EXPECT_EQ(Cli(db, "SELECT COUNT(*) FROM pack_segments WHERE scrubbed_at = 1000000000000"),
              std::to_string(segments) + "\n");

    // All scrubbed at the same time: index order; the budget of the first
    // segment finishes it and names the second.
    const int64_t first_len = std::stoll(Cli(db, "SELECT length FROM pack_segments WHERE idx = 1"));
    // The budget runs out exactly at the end of segment 1, so no segment is left half done and the
    // later time marks that one alone.
    Scrubbed third = Scrub(p.Job(), first_len, Clock::time_point(std::chrono::seconds(2000)));
    ASSERT_FALSE(third.out.err);
    EXPECT_EQ(third.out.stats.Segments, 1);
    EXPECT_NE(third.log.find("msg=\"scrub budget spent; the next run starts at this segment\" "
                             "segment=tree-000002.pack"),
              std::string::npos)
        << third.log;
    EXPECT_EQ(Cli(db, "SELECT idx FROM pack_segments WHERE scrubbed_at = 2000000000000"), "1\n");
  }
}

TEST_F(ScrubTest, AFlippedByteInASegmentIsOneHashMismatchAndAWarning) {
  for (int format : {PackFormatV1, PackFormatV2}) {
    SCOPED_TRACE(format);
    MaintPack p(tmp_.path() + "/f" + std::to_string(format));
    p.Tree(16, 256 * 1024);
    ASSERT_FALSE(p.Build(format, kSeal));
    const std::string db = p.Catalogue();
    // Catalogue offsets count from the start of the whole pack, so segment 2 begins at the length
    // of segment 1. With a base of 600000 and an extent at 650000, at is 650100 and the byte lies
    // at 50100 in tree-000002.pack.
    const int64_t base = std::stoll(Cli(db, "SELECT length FROM pack_segments WHERE idx = 1"));
    // A byte inside a stored-raw block or an extent of segment 2.
    const std::string sql =
        format == PackFormatV1
            ? "SELECT archive_offset FROM files WHERE archive_offset >= " + std::to_string(base) +
                  " ORDER BY archive_offset LIMIT 1"
            : "SELECT offset FROM blocks WHERE codec = 0 AND offset >= " + std::to_string(base) +
                  " ORDER BY offset LIMIT 1";
    const int64_t at = std::stoll(Cli(db, sql)) + 100;
    const std::string seg = p.Job() + "/tree-000002.pack";
    const unsigned char old = static_cast<unsigned char>(ReadText(seg)[at - base]);
    // XOR with 0x40 flips one bit, so the byte is sure to differ: 0x41 becomes 0x01, given to
    // printf as octal 001. Without conv=notrunc dd would cut the segment off after the written
    // byte.
    Shell(fmt::format("printf '\\{:03o}' | dd of='{}' bs=1 seek={} conv=notrunc 2>/dev/null",
                      old ^ 0x40, seg, at - base));
    ASSERT_NE(static_cast<unsigned char>(ReadText(seg)[at - base]), old);

    Scrubbed s = Scrub(p.Job(), 0);
    ASSERT_FALSE(s.out.err) << s.out.err.Message();
    ASSERT_EQ(s.out.stats.Mismatches.size(), 1u);
    const ScrubMismatch& m = s.out.stats.Mismatches[0];
    EXPECT_EQ(m.Segment, "tree-000002.pack");
    // The mismatch names where the block or extent starts, not the changed byte 100 further on.
    EXPECT_EQ(m.Offset, at - 100);
    EXPECT_EQ(m.Path.substr(0, 3), "1/f");
    EXPECT_NE(m.Reason.find("it hashes to "), std::string::npos) << m.Reason;
    EXPECT_NE(m.Reason.find(" and the catalogue recorded "), std::string::npos);
    EXPECT_EQ(Count(s.log, "level=WARN msg=\"a sealed segment holds bytes that do not match the "
                           "catalogue\" path=" + m.Path),
              1)
        << s.log;
    EXPECT_EQ(Count(s.log, "scrub clean"), 0);
  }
}

// Partly scrubbed segments go by when their progress was noted: 4 and 7 at 7 s, then 3 at 9 s,
// although 3 has the smallest offset. Then come 2 and 6, never scrubbed, then 5 (30 s) before 1
// (50 s). Equal times keep index order.
TEST_F(ScrubTest, OrderPutsPartlyScrubbedFirstThenNeverScrubbedThenOldest) {
  using std::chrono::seconds;
  auto at = [](int s) { return Clock::time_point(seconds(s)); };
  auto row = [&](int idx, int scrubbed, int64_t offset = 0, int updated = 0) {
    return SegmentRow{.Index = idx,
                      .Length = 100,
                      .SealedAt = at(1),
                      .ScrubbedAt = scrubbed ? at(scrubbed) : Clock::time_point{},
                      .ScrubOffset = offset,
                      .ScrubUpdatedAt = updated ? at(updated) : Clock::time_point{}};
  };
  const std::vector<SegmentRow> rows = {row(1, 50),         row(2, 0),          row(3, 40, 10, 9),
                                        row(4, 0, 20, 7),   row(5, 30),         row(6, 0),
                                        row(7, 0, 30, 7)};
  std::vector<int> order;
  for (const SegmentRow& r : orderSegmentsForScrub(rows)) order.push_back(r.Index);
  EXPECT_EQ(order, (std::vector<int>{4, 7, 3, 2, 6, 5, 1}));
}

// A format-2 catalogue describing one sealed segment built by hand.
class ScrubRowsTest : public ScrubTest {
 protected:
  // seg becomes segment 1; rows are inserted after the schema.
  Scrubbed Run(const std::string& seg, const std::string& rows, int format = PackFormatV2) {
    // The cases of a test share job_, so an empty directory keeps the rows of an earlier case out
    // of this one.
    std::filesystem::remove_all(job_);
    std::filesystem::create_directories(job_);
    std::ofstream(job_ + "/tree-000001.pack", std::ios::binary) << seg;
    // These 4 bytes follow the sealed part: after a 1000 byte segment the whole pack is 1004 bytes
    // long, which the cases about the pack's end count on.
    std::ofstream(job_ + "/tree.pack", std::ios::binary) << "tail";
    Result<Catalog> cat = OpenCatalog(job_ + "/tree.db");
    EXPECT_TRUE(cat);
    EXPECT_FALSE(setPackFormat(*cat, format));
    EXPECT_FALSE(cat->recordSegment(1, static_cast<int64_t>(seg.size()), Clock::time_point{}));
    EXPECT_FALSE(cat->Close());
    EXPECT_EQ(Cli(job_ + "/tree.db", rows), "");
    return Scrub(job_, 0);
  }
  // The hash is in hex, so 64 digits make the 32 bytes a row should hold. used adds the
  // file_blocks row that gives block 1 the path 1/b1 in a mismatch.
  static std::string Block(int id, const std::string& hash_hex, int64_t raw, int64_t off,
                           int64_t stored, int codec, bool used = true) {
    std::string sql = fmt::format("INSERT INTO blocks VALUES ({}, x'{}', {}, {}, {}, {});", id,
                                  hash_hex, raw, off, stored, codec);
    if (used) sql += fmt::format("INSERT INTO file_blocks VALUES ('1/b{}', 0, {});", id, id);
    return sql;
  }
  static std::string Hex(const std::string& content) {
    return HexEncode(Sha256(std::span<const uint8_t>(
        reinterpret_cast<const uint8_t*>(content.data()), content.size())));
  }
  std::string Zstd(const std::string& content) {
    const std::string in = tmp_.path() + "/raw";
    std::ofstream(in, std::ios::binary) << content;
    return Shell("zstd -q -c --zstd=wlog=20 '" + in + "'");
  }

  std::string job_ = tmp_.path() + "/job";
};

// Each case is one bad row or frame that yields one mismatch while the run still finishes the
// segment. The expected block count is 0 when it is turned down before there is content to
// compare, and 1 when the content was there but had another length or hash.
TEST_F(ScrubRowsTest, BlockRowsAndFramesThatDoNotHoldUp) {
  const std::string raw = testsupport::RandomBytes(1000, 3);
  const std::string h = Hex(raw);
  // 2 MiB of zeros shrink to a small frame, so only the expansion is too large; one_more exceeds
  // 1048576 by a single byte and pins the limit exactly.
  const std::string big = Zstd(std::string(2 << 20, '\0'));
  const std::string one_more = Zstd(std::string((1 << 20) + 1, 'q'));
  const std::string small = Zstd(raw);
  struct Case {
    std::string name, seg, rows, reason;
    int blocks;
  };
  const std::vector<Case> cases = {
      {"stored too long", raw, Block(1, h, 1000, 0, 1052673, 0),
       "the row has an impossible length (raw 1000, stored 1052673)", 0},
      {"raw too long", raw, Block(1, h, 1048577, 0, 1000, 0),
       "the row has an impossible length (raw 1048577, stored 1000)", 0},
      {"unknown codec", raw, Block(1, h, 1000, 0, 1000, 2),
       "it is stored with codec 2, which this agent does not know", 0},
      {"garbage frame", raw, Block(1, h, 1000, 0, 1000, 1),
       "it does not decompress: Unknown frame descriptor", 0},
      {"expands past a block", big, Block(1, h, 1000, 0, static_cast<int64_t>(big.size()), 1),
       "it does not decompress: its content is larger than 1048576 bytes", 0},
      {"one byte past a block", one_more,
       Block(1, h, 1000, 0, static_cast<int64_t>(one_more.size()), 1),
       "it does not decompress: its content is larger than 1048576 bytes", 0},
      {"another length", small, Block(1, h, 999, 0, static_cast<int64_t>(small.size()), 1),
       "it holds 1000 bytes and the catalogue says 999", 1},
      {"another hash", raw, Block(1, std::string(64, 'a'), 1000, 0, 1000, 0),
       "it hashes to " + h + " and the catalogue recorded " + std::string(64, 'a'), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scrubbed s = Run(c.seg, c.rows);
    ASSERT_FALSE(s.out.err) << s.out.err.Message();
    ASSERT_EQ(s.out.stats.Mismatches.size(), 1u);
    EXPECT_EQ(s.out.stats.Mismatches[0].Reason, c.reason);
    EXPECT_EQ(s.out.stats.Mismatches[0].Path, "1/b1");
    EXPECT_EQ(s.out.stats.Blocks, c.blocks);
    EXPECT_EQ(s.out.stats.Segments, 1);
  }
  // A block no file uses is named by its id.
  Scrubbed s = Run(raw, Block(5, std::string(64, '0'), 1000, 0, 1000, 0, false));
  ASSERT_EQ(s.out.stats.Mismatches.size(), 1u);
  EXPECT_EQ(s.out.stats.Mismatches[0].Path, "block 5 (no file references it)");
}

// A malformed hash or a failed read ends the run with an error, unlike the mismatches above, which
// are collected while it goes on.
TEST_F(ScrubRowsTest, RowsThatKeepItFromReadingEndIt) {
  const std::string raw = testsupport::RandomBytes(1000, 3);
  struct Case {
    std::string name, rows, want;
  };
  // 62 hex digits make 31 bytes. The second row asks for bytes 500 to 1500 of a pack of 1000 + 4,
  // so the read runs out even with the tail included.
  const std::vector<Case> cases = {
      {"short hash", Block(1, std::string(62, '1'), 1000, 0, 1000, 0),
       "a block row in tree-000001.pack holds a 31 byte hash, want 32"},
      {"past the end", Block(1, Hex(raw), 1000, 500, 1000, 0),
       "read block at 500 from tree-000001.pack: unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scrubbed s = Run(raw, c.rows);
    EXPECT_EQ(s.out.err.Message(), c.want);
    EXPECT_EQ(s.out.stats.Duration, Duration{});
  }
  // Format 1: a short extent is a mismatch without a warning, and an
  // extent of 2^62 bytes reads to the pack's end.
  auto file = [](const std::string& key, int64_t size, int64_t off, int64_t len) {
    return fmt::format(
        "INSERT INTO files (path, size, modtime_ns, archive_offset, archive_length, sha256, mode) "
        "VALUES ('{}', {}, 0, {}, {}, '', 0);",
        key, size, off, len);
  };
  // The huge extent starts at 8 and is cut at the pack's end: 1000 + 4 - 8 = 996 bytes. The row
  // with offset -1 has no extent and is not among the two files counted.
  Scrubbed s = Run(raw, file("1/short", 10, 0, 8) + file("1/huge", 5, 8, int64_t{1} << 62) +
                            file("1/none", 0, -1, 0),
                   PackFormatV1);
  ASSERT_FALSE(s.out.err) << s.out.err.Message();
  ASSERT_EQ(s.out.stats.Mismatches.size(), 2u);
  EXPECT_EQ(s.out.stats.Mismatches[0].Reason, "its extent is 8 bytes and the file is 10");
  EXPECT_EQ(s.out.stats.Mismatches[1].Reason, "its extent is 996 bytes and the file is 5");
  EXPECT_EQ(s.out.stats.Files, 2);
  EXPECT_EQ(Count(s.log, "level=WARN"), 0);
  EXPECT_EQ(s.out.stats.Segments, 1);
}

// Segment 2 is recorded but its file is never written. The run is refused before anything is read,
// so even segment 1, which is on disk, adds nothing to Bytes.
TEST_F(ScrubRowsTest, ARecordedSegmentMissingOnDiskRefusesTheRun) {
  const std::string raw = testsupport::RandomBytes(1000, 3);
  const std::string rows =
      "INSERT INTO pack_segments (idx, length, sealed_at) VALUES (2, 4, 1);" +
      Block(1, Hex(raw), 1000, 0, 1000, 0);
  Scrubbed s = Run(raw, rows);
  EXPECT_EQ(s.out.err.Message(),
            "the catalogue records sealed segment tree-000002.pack and it is not on disk: the "
            "pack cannot be scrubbed until it is back, so it is refused");
  EXPECT_EQ(s.out.stats.Bytes, 0);
}

}  // namespace
}  // namespace vellbrim::dirbackup
