/*
 * Pins the exact text of the store documents, what their readers tolerate and refuse, and the file
 * helpers beneath them. The first two tests work on strings alone. The StoreFiles tests write real
 * files through the fixture's target and read them back, so they also cover how a storage error or
 * a damaged document surfaces from readDiskMeta. Expected texts are compared byte for byte, so a
 * change in key order, indent or escaping fails here.
 */
#include "local/store_format.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/gotext.h"
#include "local/disk_fixture_test.h"
#include "local/store_files.h"
#include "testing/support/env.h"

namespace vellbrim::local {
namespace {

Clock::time_point At(const char* rfc3339) { return ParseRFC3339(rfc3339).value(); }

TEST(StoreDocuments, WrittenInTableOrder) {
  // Point times are written in local time, so the zone has to be fixed. Berlin gives both offsets:
  // 08:15:30Z in March becomes 09:15:30+01:00, and 08:00:00Z in July becomes 10:00:00+02:00.
  testsupport::ScopedTZ tz("Europe/Berlin");
  // Only two fields are set; the expected text below shows that the empty ones are left out of the
  // provenance object.
  rctprov::Record prov{.Boot = "2026-01-01T08:00:00Z", .VMID = "vm-1"};
  DiskMeta full{.Format = 1,
                .StoreID = "s",
                .DiskKey = "k",
                .BlockSize = BlockSize,
                .Size = 9,
                .Generation = 2,
                .RCTID = "r",
                .Provenance = prov,
                .MapSHA256 = "ab",
                .OldestGeneration = 1};
  struct Case {
    std::string got, want;
  };
  const std::vector<Case> cases = {
      {mustJSON(VMMeta{.Format = 1,
                       .Name = "web <1>",
                       .StoreID = "s",
                       .Created = At("2026-03-01T10:15:30.25+02:00")}),
       "{\n  \"format\": 1,\n  \"name\": \"web \\u003c1\\u003e\",\n  \"store_id\": \"s\",\n"
       "  \"created\": \"2026-03-01T08:15:30.25Z\"\n}"},
      {mustJSON(Points{}), "{\n  \"generations\": null\n}"},
      {mustJSON(Points{{Point{.Gen = 1, .Time = At("2026-03-01T08:15:30Z")},
                        Point{.Gen = 2,
                              .Time = At("2026-07-01T08:00:00Z"),
                              .Consistency = "app",
                              .RCTID = "r"}}}),
       "{\n  \"generations\": [\n    {\n      \"gen\": 1,\n      \"time\": "
       "\"2026-03-01T09:15:30+01:00\"\n"
       "    },\n    {\n      \"gen\": 2,\n      \"time\": \"2026-07-01T10:00:00+02:00\",\n"
       "      \"consistency\": \"app\",\n      \"rct_id\": \"r\"\n    }\n  ]\n}"},
      {mustJSON(full),
       "{\n  \"format\": 1,\n  \"store_id\": \"s\",\n  \"disk_key\": \"k\",\n  \"block_size\": "
       "4194304,\n"
       "  \"size\": 9,\n  \"generation\": 2,\n  \"rct_id\": \"r\",\n  \"provenance\": {\n"
       "    \"boot\": \"2026-01-01T08:00:00Z\",\n    \"vm_id\": \"vm-1\"\n  },\n"
       "  \"map_sha256\": \"ab\",\n  \"oldest_generation\": 1\n}"},
      {mustJSON(txn{.Gen = 7, .RB = "rb-000007.dat"}),
       "{\n  \"gen\": 7,\n  \"rb\": \"rb-000007.dat\"\n}"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
  // The round trip also exercises the provenance comparison in operator==, since full carries a
  // record.
  DiskMeta back;
  ASSERT_FALSE(unmarshalJSON(mustJSON(full), back));
  EXPECT_EQ(back, full);
}

TEST(StoreDocuments, ReadLeniently) {
  DiskMeta m;
  // Set beforehand to show that a key missing from the text does not reset its field.
  m.Size = 5;
  ASSERT_FALSE(
      unmarshalJSON(R"({"FORMAT": 1, "Store_Id": "s", "extra": [1, {}], "generation": 3})", m));
  EXPECT_EQ(m.Format, 1);
  EXPECT_EQ(m.StoreID, "s");
  EXPECT_EQ(m.Generation, 3u);
  EXPECT_EQ(m.Size, 5u);  // missing: left as it was
  EXPECT_FALSE(m.Provenance);

  // Three spellings of no points: no key, a null value, and a null document, which counts as an
  // empty object.
  for (const char* text : {"{}", R"({"generations": null})", "null"}) {
    Points p{{Point{.Gen = 1}}};
    p.Generations.clear();
    ASSERT_FALSE(unmarshalJSON(text, p)) << text;
    EXPECT_TRUE(p.Generations.empty()) << text;
  }
  Points p;
  ASSERT_FALSE(
      unmarshalJSON(R"({"Generations": [{"GEN": 4, "time": "2026-03-01T10:00:00+01:00"}]})", p));
  ASSERT_EQ(p.Generations.size(), 1u);
  // The comparison is between instants, so 10:00 at +01:00 equals 09:00Z whatever offset the text
  // used.
  EXPECT_EQ(p.Generations[0].Time, At("2026-03-01T09:00:00Z"));

  // A value of the wrong kind is bad JSON.
  struct Bad {
    const char* text;
    // Wraps the unmarshalJSON overloads, which differ in the type of out, in one signature so that
    // a single table can hold them all.
    std::function<Error(std::string_view)> read;
  };
  auto disk = [](std::string_view t) {
    DiskMeta d;
    return unmarshalJSON(t, d);
  };
  auto vm = [](std::string_view t) {
    VMMeta v;
    return unmarshalJSON(t, v);
  };
  auto points = [](std::string_view t) {
    Points v;
    return unmarshalJSON(t, v);
  };
  auto marker = [](std::string_view t) {
    txn v;
    return unmarshalJSON(t, v);
  };
  // Only the presence of an error is checked. 4294967296 is one more than 32 bits hold, [1] fails
  // on the element and not on the array, "[]" fails as a whole document, and the last text lacks
  // its closing brace.
  for (const Bad& b :
       {Bad{R"({"size": "9"})", disk}, Bad{R"({"block_size": 4294967296})", disk},
        Bad{R"({"generation": -1})", disk}, Bad{R"({"provenance": 3})", disk},
        Bad{R"({"created": "yesterday"})", vm}, Bad{R"({"generations": {}})", points},
        Bad{R"({"generations": [1]})", points}, Bad{R"({"rb": 1})", marker}, Bad{"[]", marker},
        Bad{R"({"gen": 1)", marker}}) {
    EXPECT_TRUE(b.read(b.text)) << b.text;
  }
}

using StoreFiles = StoreFixture;

TEST_F(StoreFiles, ReadDiskMetaRefusesOtherFormats) {
  struct Case {
    const char* text;
    // The start of the expected message, or empty when the read has to succeed.
    std::string err;
  };
  const std::vector<Case> cases = {
      {R"({"format": 2, "block_size": 4194304})", "local: store format 2, this build writes 1"},
      {R"({"format": 1, "block_size": 1048576})",
       "local: store is corrupt: store block size 1048576"},
      {R"({"format": 1, "block_size": 4194304, "size": true})",
       "local: store is corrupt: store.json: "},
      {R"({"format": 1)", "local: store is corrupt: store.json: line 1, column "},
      {R"({"format": 1, "block_size": 4194304})", ""},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(writeFile(*target, dir + "/store.json", std::string_view(c.text), false));
    Result<DiskMeta> m = readDiskMeta(*target, dir);
    // The extra emptiness check is needed because every message starts with an empty string;
    // without it, an unexpected failure of the last case would pass.
    EXPECT_TRUE(m ? c.err.empty() : m.error().Message().starts_with(c.err) && !c.err.empty())
        << c.text << ": " << (m ? "ok" : m.error().Message());
    if (!m && c.err.starts_with("local: store is corrupt")) {
      EXPECT_TRUE(Is(m.error(), ErrCorrupt));
    }
  }
  // A missing folder has to stay distinct from a damaged store.
  EXPECT_TRUE(Is(readDiskMeta(*target, "vms/none").error(), ErrTargetAbsent));
}

TEST_F(StoreFiles, WriteFileReplacesLongerContentAndReadsItBack) {
  const std::string name = dir + "/f.bin";
  ASSERT_FALSE(writeFile(*target, name, std::string_view("a much longer earlier content"), false));
  // Five bytes over a longer file: the old tail would show up in the next read if the file were
  // not cut to the new length.
  ASSERT_FALSE(writeFile(*target, name, std::string_view("short"), true));
  EXPECT_EQ(Read("f.bin"), "short");
  Result<std::vector<uint8_t>> b = readFile(*target, name);
  ASSERT_TRUE(b);
  EXPECT_EQ(std::string(b->begin(), b->end()), "short");
  ASSERT_FALSE(writeFile(*target, name, std::span<const uint8_t>(), false));
  EXPECT_EQ(Read("f.bin"), "");
  EXPECT_TRUE(Is(readFile(*target, dir + "/none").error(), ErrTargetAbsent));
  // Leading, doubled and trailing separators are dropped from the folder before the name is joined
  // on.
  EXPECT_EQ(storeName("/vms//a/", "b/c"), "vms/a/b/c");
}

TEST_F(StoreFiles, OversizedDocumentIsCorruptUnread) {
  ASSERT_FALSE(writeFile(*target, dir + "/store.json", std::string_view("{}"), false));
  // Grows the two-byte file to 67108865 bytes, one above the 64 MiB limit, without writing that
  // content. The expected message quotes this size.
  ASSERT_EQ(::truncate(Host("store.json").c_str(), maxDocumentSize + 1), 0);
  Result<DiskMeta> m = readDiskMeta(*target, dir);
  ASSERT_FALSE(m);
  EXPECT_TRUE(Is(m.error(), ErrCorrupt));
  EXPECT_EQ(
      m.error().Message(),
      fmt::format(
          "local: store is corrupt: {}/store.json: {} bytes, more than a store document holds", dir,
          maxDocumentSize + 1));
}

}  // namespace
}  // namespace vellbrim::local
