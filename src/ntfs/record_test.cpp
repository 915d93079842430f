/*
 * Feeds hand-built byte arrays to the boot, record, run and stream code and compares values and
 * exact error texts. Small builders lay down a valid boot sector or record, and the tests then
 * change single bytes, so that each refusal has one cause. No volume image is needed, which lets
 * these tests run where one cannot be made.
 */
#include "ntfs/record.h"

#include <cstring>

#include <gtest/gtest.h>

#include "ntfs/runlist.h"
#include "ntfs/test_image.h"

namespace vellbrim::ntfs {
namespace {

// Bytes not set here stay zero. The integers are copied in the host's own byte order, which must
// be little-endian to match the disk.
std::vector<uint8_t> Boot(uint16_t bps, uint8_t spc, uint8_t cpr, uint64_t total, int64_t mftLCN) {
  std::vector<uint8_t> b(512);
  std::memcpy(b.data() + 3, "NTFS    ", 8);
  std::memcpy(b.data() + 11, &bps, 2);
  b[13] = spc;
  std::memcpy(b.data() + 40, &total, 8);
  std::memcpy(b.data() + 48, &mftLCN, 8);
  b[64] = cpr;
  return b;
}

TEST(ParseBoot, Table) {
  struct Case {
    std::vector<uint8_t> b;
    int64_t cluster, record;
    const char* err;
  };
  // Everything but the OEM id is valid, so the error can come only from that.
  auto oem = Boot(512, 8, 0xF6, 0, 4);
  std::memcpy(oem.data() + 3, "MSDOS5.0", 8);
  // An empty err means success. Rows come in pairs around a limit: 0xF4 gives 2^12 sectors of 512
  // bytes, exactly the 2 MiB allowed, and 0xF3 gives twice that; $MFT at cluster 100 fails with
  // 800 sectors, which make 100 clusters, and passes with 808, which make 101.
  std::vector<Case> cases = {
      {Boot(512, 8, 0xF6, 1000, 4), 4096, 1024, ""},
      {Boot(512, 0xF4, 0xF6, 0, 4), 2 << 20, 1024, ""},
      {Boot(512, 0xF3, 0xF6, 0, 4), 0, 0, "ntfs: not a usable NTFS volume: 4194304 byte clusters"},
      {Boot(512, 0x81, 0xF6, 0, 4), 0, 0, "ntfs: not a usable NTFS volume: zero sectors per cluster"},
      {Boot(512, 0, 0xF6, 0, 4), 0, 0, "ntfs: not a usable NTFS volume: zero sectors per cluster"},
      {Boot(4096, 1, 0xF6, 0, 4), 0, 0, "ntfs: not a usable NTFS volume: 1024 byte file records"},
      {Boot(4096, 1, 1, 0, 4), 4096, 4096, ""},
      {Boot(512, 1, 2, 0, 4), 512, 1024, ""},
      {Boot(512, 8, 0, 0, 4), 0, 0, "ntfs: not a usable NTFS volume: zero clusters per file record"},
      {Boot(1000, 8, 0xF6, 0, 4), 0, 0, "ntfs: not a usable NTFS volume: 1000 bytes per sector"},
      {Boot(512, 8, 0xF6, 800, 100), 0, 0,
       "ntfs: not a usable NTFS volume: $MFT cluster 100 is past the end of the volume"},
      {Boot(512, 8, 0xF6, 808, 100), 4096, 1024, ""},
      {Boot(512, 8, 0xF6, 0, 1LL << 60), 4096, 1024, ""},
      {Boot(512, 8, 0xF6, 800, -3), 4096, 1024, ""},
      {oem, 0, 0, "ntfs: not a usable NTFS volume: OEM id is \"MSDOS5.0\", not \"NTFS    \""},
      {std::vector<uint8_t>(100), 0, 0, "ntfs: not a usable NTFS volume: boot sector is 100 bytes"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    auto got = parseBoot(c.b);
    if (*c.err) {
      ASSERT_FALSE(got) << i;
      EXPECT_EQ(got.error().Message(), c.err) << i;
      // The text alone would not show that callers can still find the sentinel through Is.
      EXPECT_TRUE(Is(got.error(), ErrBadVolume));
    } else {
      ASSERT_TRUE(got) << i << got.error().Message();
      EXPECT_EQ(got->ClusterSize, c.cluster) << i;
      EXPECT_EQ(got->RecordSize, c.record) << i;
    }
  }
}

// A 1024-byte record with two protected sectors.
std::vector<uint8_t> Record() {
  std::vector<uint8_t> r(1024);
  std::memcpy(r.data(), "FILE", 4);
  r[4] = 48;  // array offset
  r[6] = 3;   // count
  r[48] = 0x11, r[49] = 0x22;                   // sequence number
  r[50] = 0xA1, r[51] = 0xA2, r[52] = 0xB1, r[53] = 0xB2;  // saved words
  // Both sector ends carry the sequence number, as on disk. applyFixups must find it there before
  // it puts the saved words back.
  r[510] = r[1022] = 0x11;
  r[511] = r[1023] = 0x22;
  r[20] = 56;  // first attribute
  std::memset(r.data() + 56, 0xFF, 4);
  return r;
}

TEST(ApplyFixups, RestoresOrRefuses) {
  auto good = Record();
  ASSERT_FALSE(applyFixups(good, 512));
  EXPECT_EQ(good[510], 0xA1);
  EXPECT_EQ(good[1023], 0xB2);

  auto torn = Record();
  // Only the second sector is damaged, so the first one passes before the mismatch is found.
  torn[1022] = 0;
  EXPECT_TRUE(applyFixups(torn, 512).SameAs(ErrTornRecord));

  auto at40 = Record();
  // The array would fit the record at 40; it is refused because the lowest offset accepted is 42.
  at40[4] = 40;
  EXPECT_EQ(applyFixups(at40, 512).Message(),
            "ntfs: corrupt MFT record: update sequence array offset 40 count 3 does not fit 1024 bytes");
  auto zero = Record();
  zero[6] = 0;
  EXPECT_EQ(applyFixups(zero, 512).Message(), "ntfs: corrupt MFT record: update sequence array offset 48 count 0");
  auto sig = Record();
  sig[0] = 'B';
  EXPECT_TRUE(applyFixups(sig, 512).SameAs(ErrCorruptRecord));
}

TEST(ParseRuns, Table) {
  struct Case {
    std::vector<uint8_t> pairs;
    std::vector<run> want;
    const char* err;
  };
  // The length is eight 0xFF bytes, read as 2^64 - 1. The offset ends in 0x7F and is therefore
  // positive, so the error must come from the length and not from a negative LCN.
  std::vector<uint8_t> maximal = {0x88, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                  0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F};
  // Offsets are signed and relative to the run before: 0x10 puts the first run at LCN 16 and 0xF0,
  // which is -16, puts the second at 0. The same 0xF0 in a first run leads to LCN -16 and is
  // refused. A header without offset bytes, such as 0x01, gives a sparse run with LCN -1.
  std::vector<Case> cases = {
      {{0x11, 0x05, 0x10, 0x11, 0x05, 0xF0, 0x00}, {{0, 16, 5}, {5, 0, 5}}, ""},
      {{0x01, 0x04, 0x00}, {{0, -1, 4}}, ""},
      {{}, {}, ""},
      {{0x11, 0x05, 0xF0}, {}, "ntfs: corrupt MFT record: run at LCN -16"},
      {{0x10, 0x05}, {}, "ntfs: corrupt MFT record: run header 0x10 at 0"},
      {{0x91, 0x05}, {}, "ntfs: corrupt MFT record: run header 0x91 at 0"},
      {{0x21, 0x05, 0x10}, {}, "ntfs: corrupt MFT record: run data truncated at 1"},
      {{0x11, 0x00, 0x10}, {}, "ntfs: corrupt MFT record: zero-length run at 2"},
      {maximal, {}, "ntfs: corrupt MFT record: run of 18446744073709551615 clusters at VCN 0 overflows"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto got = parseRuns(cases[i].pairs, 0);
    if (*cases[i].err) {
      ASSERT_FALSE(got) << i;
      EXPECT_EQ(got.error().Message(), cases[i].err) << i;
      continue;
    }
    ASSERT_TRUE(got) << i << got.error().Message();
    ASSERT_EQ(got->runs.size(), cases[i].want.size()) << i;
    for (size_t j = 0; j < got->runs.size(); ++j) {
      EXPECT_EQ(got->runs[j].vcn, cases[i].want[j].vcn);
      EXPECT_EQ(got->runs[j].lcn, cases[i].want[j].lcn);
      EXPECT_EQ(got->runs[j].clusters, cases[i].want[j].clusters);
    }
  }
}

TEST(StreamReader, SparseRunsAndEnds) {
  // Clusters of 4 bytes: VCN 0-1 at LCN 1, VCN 2-3 sparse, VCN 4 at LCN 0.
  testing::MemImage vol({'a', 'a', 'a', 'a', 'b', 'b', 'b', 'b', 'c', 'c', 'c', 'c'});
  // The runs cover 2 + 2 + 1 clusters, so the stream is 20 bytes long although the volume has only
  // 12.
  runlist rl{{{0, 1, 2}, {2, -1, 2}, {4, 0, 1}}};
  streamReader s(&vol, rl, 4, 0);
  EXPECT_EQ(s.length(), 20);
  std::vector<uint8_t> buf(20);
  ReadAtResult all = s.ReadAt(buf, 0);
  ASSERT_FALSE(all.err);
  // The volume's order is a, b, c, but the stream starts at LCN 1, then has 8 zero bytes for the
  // sparse run, and ends with LCN 0.
  EXPECT_EQ(std::string(buf.begin(), buf.end()), std::string("bbbbcccc") + std::string(8, '\0') + "aaaa");
  std::vector<uint8_t> past(4);
  ReadAtResult r = s.ReadAt(past, 20);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.err.SameAs(ErrEndOfData));
  std::vector<uint8_t> across(8);
  // Only bytes 18 and 19 are left, so the read delivers 2 and says that it was cut. A read
  // starting right at 20 gets the plain end instead.
  r = s.ReadAt(across, 18);
  EXPECT_EQ(r.n, 2u);
  EXPECT_TRUE(r.err.SameAs(ErrUnexpectedEndOfData));
  // Offset 0 standing for stream byte 8.
  streamReader based(&vol, rl, 4, 8);
  std::vector<uint8_t> two(2);
  ASSERT_FALSE(based.ReadAt(two, 8).err);
  // Offset 8 plus the base of 8 is stream byte 16, the start of VCN 4, which lies at LCN 0.
  EXPECT_EQ(two[0], 'a');
}

TEST(Attributes, ListsNamesAndTimes) {
  // One entry of 26 bytes and 8 bytes behind it. The rest is smaller than an entry, so the list
  // ends there whatever those bytes hold.
  std::vector<uint8_t> list(26 + 8);
  list[0] = 0x30;
  list[4] = 26;
  list[16] = 7;
  EXPECT_EQ(attributeListOf(list)->size(), 1u);  // ends at the zero type
  std::memset(list.data() + 26, 0xFF, 4);
  EXPECT_EQ(attributeListOf(list)->size(), 1u);
  // A length below 26 is an error and not an end of the list, because the entry has a real type
  // and enough bytes follow.
  list[4] = 20;
  EXPECT_EQ(attributeListOf(list).error().Message(), "ntfs: corrupt MFT record: attribute list entry length 20 at 0");

  // 13200000000 seconds since 1601 less 11644473600 gives 1555526400 seconds since 1970.
  EXPECT_EQ(formatTime(filetime(132000000000000000)), "2019-04-17T18:40:00Z");
  EXPECT_EQ(formatTime(filetime(0)), "1601-01-01T00:00:00Z");
  // One more tick is 100 ns, the seventh decimal place.
  EXPECT_EQ(formatTime(filetime(132000000000000001)), "2019-04-17T18:40:00.0000001Z");
}

TEST(Attributes, DataExtentWithLowestVCNZeroWins) {
  // Two unnamed non-resident $DATA extents, the later one (VCN 8) first.
  std::vector<uint8_t> rec(1024);
  std::memcpy(rec.data(), "FILE", 4);
  rec[20] = 56;
  rec[22] = flagInUse;
  size_t pos = 56;
  // With VCN 8 first, its size of 5 is taken at once and must then give way to the 1000 of the
  // extent at VCN 0.
  for (int64_t vcn : {8, 0}) {
    uint8_t* a = rec.data() + pos;
    a[0] = 0x80;
    // 72 bytes are the 64-byte non-resident header and 8 bytes for mapping pairs. They stay zero,
    // since parseRecord does not decode runs.
    a[4] = 72;
    a[8] = 1;
    std::memcpy(a + 16, &vcn, 8);
    a[32] = 64;
    int64_t size = vcn == 0 ? 1000 : 5;
    std::memcpy(a + 48, &size, 8);
    pos += 72;
  }
  std::memset(rec.data() + pos, 0xFF, 4);
  auto r = parseRecord(rec, 30);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->size, 1000);
  // The first attribute's length is now too large, so the walk stops at 56 and parseRecord returns
  // the error in place of a partly filled record.
  std::memset(rec.data() + 56 + 4, 0xFF, 4);  // length past the record
  EXPECT_EQ(parseRecord(rec, 30).error().Message(),
            "ntfs: corrupt MFT record: attribute 0x80 length 4294967295 at 56");
}

}  // namespace
}  // namespace vellbrim::ntfs
