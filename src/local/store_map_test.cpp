/*
 * Checks the map's byte form, its block arithmetic and its refusals, first in memory and then
 * through a file on the fixture's target. The tests lean on encode writing whatever it is given:
 * they build inconsistent maps with it and expect decodeMap or readMap to refuse them.
 */
#include "local/store_map.h"

#include <gtest/gtest.h>

#include "local/disk_fixture_test.h"

namespace vellbrim::local {
namespace {

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(StoreMap, EmptyMapAndBlockArithmetic) {
  Map empty = newMap(0, 0);
  EXPECT_EQ(empty.encode().size(), mapHeaderSize);
  // Pins the bytes of a header without records; a change to the magic, field widths or byte order
  // alters this digest.
  EXPECT_EQ(empty.sha256Hex(), "a94c547b5ffc0daca0862a80722add1bff58bd6c51c26c27fa8b231ca0f1aaf9");
  Result<Map> back = decodeMap(empty.encode());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, empty);

  // 9 MiB splits into 4 + 4 + 1, so the last block is 1 MiB long.
  Map m = newMap(9 * kMiB, 3);
  EXPECT_EQ(m.Blocks(), 3u);
  EXPECT_EQ(m.BlockLen(2), kMiB);
  EXPECT_EQ(m.BlockLen(3), 0u);
  EXPECT_EQ(Map{}.Blocks(), 0u);
  EXPECT_EQ(blockLen(4 * kMiB, 0), 4 * kMiB);
  EXPECT_EQ(blockLen(4 * kMiB + 1, 1), 1u);
  // The largest size must not wrap: the shift gives 2^42 - 1 whole blocks, plus one partial block.
  EXPECT_EQ(blockCount(UINT64_MAX), (UINT64_MAX >> 22) + 1);
  EXPECT_TRUE(isZeroBlock({}));
  // The explicit length is needed because the text holds zero bytes, where a plain literal would
  // end.
  EXPECT_FALSE(isZeroBlock(Bytes(std::string_view("\0\0\1", 3))));
  m.Recs.resize(3);
  m.Recs[1] = MapRec{.Digest = digestOf(Bytes("x")), .LastChanged = 7, .Flags = FlagZero};
  EXPECT_EQ(m.encode().size(), 28 + 3 * 40u);
  back = decodeMap(m.encode());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
}

TEST(StoreMap, DecodeRefusals) {
  // Builds a map whose record count and block size need not fit its image size.
  auto with = [](uint64_t size, size_t records, uint32_t block_size = BlockSize) {
    Map m = newMap(size, 1);
    m.BlockSize = block_size;
    m.Recs.resize(records);
    return m.encode();
  };
  std::vector<uint8_t> bad_magic = with(0, 0);
  bad_magic[3] = 'x';
  std::vector<uint8_t> ragged = with(4 * kMiB, 1);
  // Leaves 67 bytes: a 39-byte body, one short of a record.
  ragged.pop_back();
  struct Case {
    std::vector<uint8_t> bytes;
    std::string err;
  };
  const std::vector<Case> cases = {
      {Bytes("VLBRMAP1"), "local: store is corrupt: map shorter than its header"},
      {bad_magic, "local: store is corrupt: bad map magic \"VLBxMAP1\""},
      {with(0, 0, 512), "local: store is corrupt: block size 512, expected 4194304"},
      {ragged, "local: store is corrupt: map body is not a whole number of records"},
      {with(10 * kMiB, 2), "local: store is corrupt: map has 2 records for 3 blocks"},
      {with(0, 1), "local: store is corrupt: map has 1 records for 0 blocks"},
  };
  for (const Case& c : cases) {
    Result<Map> m = decodeMap(c.bytes);
    ASSERT_FALSE(m) << c.err;
    EXPECT_EQ(m.error().Message(), c.err);
    EXPECT_TRUE(Is(m.error(), ErrCorrupt));
  }
}

using StoreMapFile = StoreFixture;

// A header claiming a huge image is refused from the file's length, before
// any body is read or allocated.
TEST_F(StoreMapFile, LengthIsCheckedAgainstTheHeader) {
  // With no records the file is 28 bytes long, yet its header claims 2^42 blocks.
  Map m = newMap(UINT64_MAX, 1);
  ASSERT_FALSE(writeFile(*target, dir + "/current.map", m.encode(), false));
  Result<Map> r = readMap(*target, dir + "/current.map");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            fmt::format("local: store is corrupt: map has 0 records for {} blocks",
                        blockCount(UINT64_MAX)));
  m = newMap(9 * kMiB, 1);
  m.Recs.resize(3);
  ASSERT_FALSE(writeFile(*target, dir + "/current.map", m.encode(), false));
  r = readMap(*target, dir + "/current.map");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, m);
}

}  // namespace
}  // namespace vellbrim::local
