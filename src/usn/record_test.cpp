/*
 * Decodes raw USN journal buffers from fixture files and checks what comes out: the records, the
 * message that goes with a refusal, and the text made from names, times and reasons. Parse hands
 * back its records and its error side by side, so the tests look at both. The helpers behind it
 * and around it, from UTF-16 decoding to the USN bound, are then called directly at their edges.
 */
#include "usn/record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/files.h"
#include "core/gotext.h"

namespace vellbrim::usn {
namespace {

std::string Fixture(const std::string& name) {
  Result<std::string> data = ReadFile(std::string(VB_USN_TESTDATA) + "/" + name);
  // The expectation is not fatal: an unreadable fixture is reported here and the test goes on with
  // an empty buffer.
  EXPECT_TRUE(data) << data.error().Message();
  return data.value_or("");
}

TEST(Parse, Fixtures) {
  struct Case {
    std::string file;
    size_t records;
    std::string err;
  };
  const Case cases[] = {
      {"two_records.bin", 2, ""},
      {"short59.bin", 0, ""},
      {"length40.bin", 0, ""},
      {"version3.bin", 0, "unsupported USN record version 3"},
      {"name_outside.bin", 0, "USN record declares a name outside itself"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Parsed p = Parse(Fixture(c.file));
    EXPECT_EQ(p.records.size(), c.records);
    EXPECT_EQ(p.err.Message(), c.err);
  }
}

TEST(Parse, ReadsEveryFieldAndStepsByRecordLength) {
  Parsed p = Parse(Fixture("two_records.bin"));
  ASSERT_FALSE(p.err);
  ASSERT_EQ(p.records.size(), 2u);
  const Record& a = p.records[0];
  EXPECT_EQ(a.USN, 4096);
  EXPECT_EQ(a.FileID, 0x1000000000001234u);
  EXPECT_EQ(a.ParentID, 5u);
  EXPECT_EQ(a.Reason, 0x102u);
  EXPECT_EQ(a.Name, "a.txt");
  EXPECT_EQ(a.Attrs, 0x20u);
  EXPECT_EQ(a.When, Clock::time_point(std::chrono::seconds(1)));
  // The first record is 70 bytes long plus 2 of alignment: the second starts
  // at 72.
  const Record& b = p.records[1];
  EXPECT_EQ(b.USN, 4096 + 72);
  EXPECT_EQ(b.FileID, 0x1234u);
  EXPECT_EQ(b.ParentID, 0x99u);
  EXPECT_EQ(b.Reason, 0x80000200u);
  EXPECT_EQ(b.Name, "readme.md");
  EXPECT_EQ(b.Attrs, AttributeDirectory);
}

TEST(Parse, ErrorKeepsTheRecordsBeforeIt) {
  Parsed p = Parse(Fixture("two_records.bin") + Fixture("version3.bin"));
  EXPECT_EQ(p.records.size(), 2u);
  EXPECT_EQ(p.err.Message(), "unsupported USN record version 3");
}

TEST(Parse, NamesAndTimes) {
  Parsed s = Parse(Fixture("surrogate.bin"));
  ASSERT_EQ(s.records.size(), 1u);
  // The unpaired surrogate becomes U+FFFD, which is EF BF BD in UTF-8. The literal is split
  // because "\xBD" followed directly by "b" would be read as one longer hex escape.
  EXPECT_EQ(s.records[0].Name, "a\xEF\xBF\xBD" "b");

  Parsed t = Parse(Fixture("times.bin"));
  ASSERT_EQ(t.records.size(), 2u);
  EXPECT_EQ(t.records[0].When, kZeroTime);
  EXPECT_EQ(t.records[1].When, Clock::time_point{});
  EXPECT_EQ(FormatRFC3339(t.records[1].When, true), "1970-01-01T00:00:00Z");
}

TEST(Parse, TruncatedOrCutDataNeverReadsOutside) {
  const std::string two = Fixture("two_records.bin");
  for (size_t n = 0; n <= two.size(); ++n) {
    // A copy of exactly n bytes, so that the sanitizer sees any read past it.
    std::vector<char> cut(two.begin(), two.begin() + static_cast<std::ptrdiff_t>(n));
    Parsed p = Parse(std::string_view(cut.data(), cut.size()));
    EXPECT_FALSE(p.err);
    // A record counts once its 72 aligned bytes are there: n = 71 gives none although the record
    // itself is 70 bytes long, and n = 72 gives one.
    EXPECT_EQ(p.records.size(), n < 72 ? 0u : n < two.size() ? 1u : 2u) << n;
  }
}

TEST(DecodeUTF16, OddBytesAndSurrogates) {
  // Bytes 61 00 form the unit for "a"; the odd third byte is dropped.
  EXPECT_EQ(decodeUTF16(std::string("a\0b", 3)), "a");
  // Little-endian units D83D DE00, a surrogate pair that makes the one character U+1F600.
  EXPECT_EQ(decodeUTF16(std::string("\x3d\xd8\x00\xde", 4)), "\xF0\x9F\x98\x80");
  EXPECT_EQ(decodeUTF16(std::string("\x00\xdc", 2)), "\xEF\xBF\xBD");
  EXPECT_EQ(decodeUTF16(""), "");
}

TEST(FiletimeToTime, Bounds) {
  EXPECT_EQ(filetimeToTime(0), kZeroTime);
  // FILETIME counts steps of 100 ns from 1601 and reaches the Unix epoch at 116444736000000000.
  // One step earlier gives kZeroTime, one step later gives 100 ns.
  EXPECT_EQ(filetimeToTime(116444735999999999), kZeroTime);
  EXPECT_EQ(filetimeToTime(-1), Clock::time_point::max());
  EXPECT_EQ(filetimeToTime(116444736000000001), Clock::time_point(std::chrono::nanoseconds(100)));
}

TEST(Describe, Names) {
  struct Case {
    uint32_t reason;
    std::string want;
  };
  // The hex form appears when no named bit is set, as for 0x10. The top bit is left out beside a
  // name: 0x80000102 gives "data-extend,create".
  const Case cases[] = {
      {0x3, "data-overwrite,data-extend"},
      {0x80000000, "0x80000000"},
      {0, "0x00000000"},
      {0x80000102, "data-extend,create"},
      {0x20B307, "data-overwrite,data-extend,data-truncate,create,delete,rename-from,rename-to,"
                 "basic-info,stream"},
      {0x10, "0x00000010"},
  };
  for (const Case& c : cases) EXPECT_EQ(Describe(c.reason), c.want) << c.reason;
}

TEST(BoundRecords, KeepsThoseBelow) {
  std::vector<Record> in = {{.USN = 98}, {.USN = 100}, {.USN = -1}, {.USN = 99}, {.USN = 120}};
  std::vector<Record> out = BoundRecords(in, 100);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].USN, 98);
  EXPECT_EQ(out[1].USN, -1);
  EXPECT_EQ(out[2].USN, 99);
  // A bound of zero gives nothing, although the input holds USN -1, which is below it.
  EXPECT_TRUE(BoundRecords(in, 0).empty());
  EXPECT_TRUE(BoundRecords(in, -5).empty());
}

}  // namespace
}  // namespace vellbrim::usn
