/*
 * Tests the fixed index parser against files put together byte by byte. BuildIndex makes a file
 * whose checksum fits its digests; the refusal cases then damage its bytes or give it a size and
 * digest list that disagree, and the expected message shows which check caught it.
 */
#include "pbs/fixed_index.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vellbrim::pbs {
namespace {

// Lowest byte first, the order in which the parser reads it back.
void PutU64(std::string& s, size_t offset, uint64_t v) {
  for (int i = 0; i < 8; ++i) s[offset + i] = static_cast<char>(v >> (8 * i));
}

std::string Raw(const Digest& d) { return std::string(d.bytes.begin(), d.bytes.end()); }

// An index file laid out by hand; the uuid, ctime and padding carry noise
// that the parser must ignore.
std::string BuildIndex(uint64_t size, const std::vector<Digest>& digests,
                       uint64_t chunk_size = FixedChunkSize) {
  std::string s(indexHeaderSize, '\x5a');
  s.replace(0, 8, std::string(MagicFixedIndex.begin(), MagicFixedIndex.end()));
  std::string all;
  for (const Digest& d : digests) all += Raw(d);
  // The checksum is taken over the digests given, whatever size says, so a file with the wrong
  // number of digests is refused for its length and not for its checksum.
  s.replace(32, 32, Raw(ChunkDigest(all)));
  PutU64(s, 64, size);
  PutU64(s, 72, chunk_size);
  return s + all;
}

TEST(FixedIndex, ParsesDigestsAndVerifiesChecksum) {
  std::vector<Digest> ds = {ChunkDigest("first"), ChunkDigest("second")};
  // One byte past a full chunk needs a second block, hence two digests.
  Result<FixedIndex> idx = ParseFixedIndex(BuildIndex(FixedChunkSize + 1, ds));
  ASSERT_TRUE(idx) << idx.error().Message();
  EXPECT_EQ(idx->Size, FixedChunkSize + 1);
  EXPECT_EQ(idx->ChunkSize, FixedChunkSize);
  EXPECT_EQ(idx->Digests, ds);
  EXPECT_EQ(idx->Csum(), Csum(ds));

  Result<FixedIndex> empty = ParseFixedIndex(BuildIndex(0, {}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Digests.empty());
  EXPECT_EQ(empty->Csum().Hex(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(FixedIndex, Refusals) {
  std::vector<Digest> two = {ChunkDigest("a"), ChunkDigest("b")};
  std::string bad_magic = BuildIndex(1, {two[0]});
  bad_magic[0] ^= 1;
  std::string bad_sum = BuildIndex(2 * FixedChunkSize, two);
  // Byte 40 lies in the stored checksum (bytes 32 to 63), while the last byte, flipped below,
  // belongs to a digest; both end in the same mismatch.
  bad_sum[40] ^= 1;
  std::string bad_digest = BuildIndex(2 * FixedChunkSize, two);
  bad_digest.back() ^= 1;
  // A dynamic index is not a fixed one.
  std::string dynamic = BuildIndex(1, {two[0]});
  dynamic.replace(0, 8, "\x1c\x91\x4e\xa5\x19\xba\xb3\xcd");
  struct Case {
    std::string name, data, want;
  };
  // In the "huge size" case UINT64_MAX bytes make 2^42 blocks, whose digests would take 2^42 * 32
  // = 140737488355328 bytes; the length check refuses that before space for them is allocated.
  const Case cases[] = {
      {"short", BuildIndex(0, {}).substr(0, indexHeaderSize - 1), "fixed index too short"},
      {"magic", bad_magic, "not a fixed index"},
      {"dynamic", dynamic, "not a fixed index"},
      // The chunk size is judged before the digest list's length.
      {"chunk size", BuildIndex(1, two, 65536), "unexpected fixed index chunk size 65536"},
      {"size 1, no digests", BuildIndex(1, {}), "fixed index body is 0 bytes, want 32"},
      {"one digest too many", BuildIndex(FixedChunkSize, two),
       "fixed index body is 64 bytes, want 32"},
      {"one digest short", BuildIndex(FixedChunkSize + 1, {two[0]}),
       "fixed index body is 32 bytes, want 64"},
      {"partial digest", BuildIndex(1, {two[0]}) + "x", "fixed index body is 33 bytes, want 32"},
      {"huge size", BuildIndex(UINT64_MAX, {}),
       "fixed index body is 0 bytes, want 140737488355328"},
      {"stored checksum", bad_sum, "fixed index checksum mismatch"},
      {"digest", bad_digest, "fixed index checksum mismatch"},
  };
  for (const Case& c : cases) {
    Result<FixedIndex> idx = ParseFixedIndex(c.data);
    ASSERT_FALSE(idx) << c.name;
    EXPECT_EQ(idx.error().Message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace vellbrim::pbs
