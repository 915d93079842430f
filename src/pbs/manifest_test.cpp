/*
 * Pins the exact JSON text that MarshalManifest writes and what ParseManifest accepts and refuses.
 * The expected documents are spelled out in full, so a change in key order, indentation or empty
 * values shows up as a failure. The parser takes an encoded blob, so its inputs pass through the
 * Blob helper first. Refusals are checked by message, which also fixes which member an error
 * names.
 */
#include "pbs/manifest.h"

#include <gtest/gtest.h>

#include <string>

#include "pbs/blob.h"

namespace vellbrim::pbs {
namespace {

std::string Blob(std::string_view text) { return EncodeBlob(text, true).value(); }

TEST(Manifest, DocumentByteForByte) {
  Manifest m;
  m.BackupType = "vm";
  m.BackupID = "web01";
  m.BackupTime = 1700000000;
  // 10737418240 is 10 * 2^30, more than 32 bits can hold, so the row also shows that sizes are
  // written as whole 64-bit numbers.
  m.Files = {
      {"drive-scsi0.img.fidx", "none", 10737418240,
       "bb9f8df61474d25e71fa00722318cd387396ca1736605e1248821cc0de3d3af8"},
      {"state.blob", "none", 112,
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
  };
  // The comparison covers the whole string: two-space indentation, no newline at the end, an empty
  // object for "unprotected" and null for an unset signature.
  EXPECT_EQ(MarshalManifest(m),
            R"({
  "backup-type": "vm",
  "backup-id": "web01",
  "backup-time": 1700000000,
  "files": [
    {
      "filename": "drive-scsi0.img.fidx",
      "crypt-mode": "none",
      "size": 10737418240,
      "csum": "bb9f8df61474d25e71fa00722318cd387396ca1736605e1248821cc0de3d3af8"
    },
    {
      "filename": "state.blob",
      "crypt-mode": "none",
      "size": 112,
      "csum": "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
    }
  ],
  "unprotected": {},
  "signature": null
})");
}

TEST(Manifest, EmptyFileListIsAList) {
  Manifest m;
  m.BackupType = "host";
  m.BackupID = "h";
  m.BackupTime = 1;
  // An empty file vector must come out as [] and not as null.
  EXPECT_EQ(MarshalManifest(m), R"({
  "backup-type": "host",
  "backup-id": "h",
  "backup-time": 1,
  "files": [],
  "unprotected": {},
  "signature": null
})");
}

TEST(Manifest, ParsesWhatTheServerStores) {
  // Unknown members, the server's statistics, and keys in another case.
  Result<Manifest> m = ParseManifest(Blob(R"({
    "backup-type": "vm", "Backup-ID": "web01", "backup-time": 1700000000,
    "files": [
      {"filename": "a.img.fidx", "crypt-mode": "none", "size": 5, "csum": "aa"},
      {"filename": "a.img.fidx", "crypt-mode": "none", "size": 6, "csum": "bb"},
      {"filename": "x.blob", "crypt-mode": "none", "size": 7, "csum": "cc", "extra": 1}
    ],
    "unprotected": {"chunk_upload_stats": {"count": 3}},
    "signature": null, "future": [1, 2]})"));
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->BackupType, "vm");
  // The input spells this key "Backup-ID", so member names are matched without regard to case,
  // unlike the archive names checked further down.
  EXPECT_EQ(m->BackupID, "web01");
  EXPECT_EQ(m->BackupTime, 1700000000);
  // Both rows named a.img.fidx are kept; parsing does not merge duplicates, and the lookup decides
  // between them.
  ASSERT_EQ(m->Files.size(), 3u);
  EXPECT_EQ(m->Unprotected["chunk_upload_stats"]["count"], 3);
  EXPECT_FALSE(m->Signature);

  // The first of two rows with one name answers; names are case-sensitive.
  ASSERT_NE(m->File("a.img.fidx"), nullptr);
  EXPECT_EQ(m->File("a.img.fidx")->Csum, "aa");
  EXPECT_EQ(m->ImageSize("a.img.fidx").value(), 5u);
  EXPECT_EQ(m->File("A.img.fidx"), nullptr);
  Result<uint64_t> missing = m->ImageSize("A.img.fidx");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "archive A.img.fidx not in snapshot");
}

TEST(Manifest, RoundTripsAndAcceptsNullFiles) {
  Manifest m;
  m.BackupType = "vm";
  m.BackupID = "x";
  m.BackupTime = 42;
  m.Files = {{"d.fidx", "none", 1, "ab"}};
  Result<Manifest> back = ParseManifest(Blob(MarshalManifest(m)));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->BackupTime, 42);
  ASSERT_EQ(back->Files.size(), 1u);
  EXPECT_EQ(back->Files[0].Filename, "d.fidx");
  EXPECT_EQ(back->Files[0].Size, 1u);

  // This object also lacks "backup-type" and "backup-time", so absent members are no error either.
  Result<Manifest> null_files = ParseManifest(Blob(R"({"backup-id": "x", "files": null})"));
  ASSERT_TRUE(null_files);
  EXPECT_TRUE(null_files->Files.empty());
}

TEST(Manifest, Refusals) {
  std::string corrupt = Blob("{}");
  // Flipping the lowest bit of the last byte breaks the encoding but leaves the length alone. The
  // blob layer's message must then come through without a prefix.
  corrupt.back() ^= 1;
  struct Case {
    std::string name, blob, want;
  };
  // An error names the innermost member: the size of -1 inside "files" is reported for "size", not
  // for "files". A failure at the top level has no member to name.
  const Case cases[] = {
      {"blob error unchanged", corrupt, "blob CRC mismatch"},
      {"time as text", Blob(R"({"backup-time": "1"})"),
       "read member \"backup-time\": json: cannot read string as int64"},
      {"time with a fraction", Blob(R"({"backup-time": 1.5})"),
       "read member \"backup-time\": json: cannot read number 1.5 as int64"},
      {"negative size", Blob(R"({"files": [{"size": -1}]})"),
       "read member \"size\": json: number -1 out of range for uint64"},
      {"files as object", Blob(R"({"files": {}})"),
       "read member \"files\": json: cannot read object as array"},
      {"top level array", Blob("[]"), "json: cannot read array as a manifest"},
  };
  for (const Case& c : cases) {
    Result<Manifest> m = ParseManifest(c.blob);
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().Message(), c.want) << c.name;
  }
  Result<Manifest> bad_json = ParseManifest(Blob("{"));
  ASSERT_FALSE(bad_json);
  // Only the prefix is compared, because the rest of the message is the detail of the syntax
  // error.
  EXPECT_TRUE(bad_json.error().Message().starts_with("parse json: ")) << bad_json.error().Message();
}

}  // namespace
}  // namespace vellbrim::pbs
