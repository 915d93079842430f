/*
 * Checks chunk digests and index checksums against known values, that the checksum depends on
 * digest order, and how image sizes turn into block counts.
 */
#include "pbs/digest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vellbrim::pbs {
namespace {

TEST(Digest, KnownValuesInHex) {
  EXPECT_EQ(ChunkDigest(std::string(FixedChunkSize, '\0')).Hex(),
            "bb9f8df61474d25e71fa00722318cd387396ca1736605e1248821cc0de3d3af8");
  // The checksum of no digests is the SHA-256 of no bytes.
  EXPECT_EQ(Csum({}).Hex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Digest, CsumCoversDigestsInOrder) {
  Digest a = ChunkDigest("a");
  Digest b = ChunkDigest("b");
  std::vector<Digest> ab = {a, b};
  std::string concat(reinterpret_cast<const char*>(a.bytes.data()), 32);
  concat.append(reinterpret_cast<const char*>(b.bytes.data()), 32);
  EXPECT_EQ(Csum(ab), ChunkDigest(concat));
  std::vector<Digest> ba = {b, a};
  EXPECT_NE(Csum(ab), Csum(ba));
}

TEST(Digest, ChunkCountRoundsUp) {
  struct Case {
    uint64_t size, want;
  };
  // 10 MiB is two full blocks of 4 MiB and a half one, so 3. UINT64_MAX gives 2^42 - 1 full blocks
  // plus a remainder, so 2^42; adding FixedChunkSize - 1 before dividing would overflow there.
  for (const Case& c :
       {Case{0, 0}, Case{1, 1}, Case{FixedChunkSize, 1}, Case{FixedChunkSize + 1, 2},
        Case{10 * 1024 * 1024, 3}, Case{UINT64_MAX, uint64_t{1} << 42}}) {
    EXPECT_EQ(ChunkCount(c.size), c.want) << c.size;
  }
}

}  // namespace
}  // namespace vellbrim::pbs
