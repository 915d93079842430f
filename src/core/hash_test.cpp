/*
 * Checks the digests and CRCs against known values, then checks that piecewise computation matches
 * a single call and that the two CRC-32C routines agree with each other.
 */
#include "core/hash.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/encoding.h"

namespace vellbrim {
namespace {

TEST(Sha256, KnownVectors) {
  struct Case {
    std::string data;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(4 << 20, '\0'), "bb9f8df61474d25e71fa00722318cd387396ca1736605e1248821cc0de3d3af8"},
  };
  for (const Case& c : cases) {
    // Traces the size, since the largest input is 4 MiB of zeros.
    SCOPED_TRACE(c.data.size());
    EXPECT_EQ(HexEncode(Sha256(c.data)), c.want);
    // Fed in uneven pieces, the incremental form gives the same digest.
    Sha256Hasher h;
    // Steps grow as 1, 4, 13, 40, so pieces start at 0, 1, 5, 18 and straddle SHA-256's 64-byte
    // blocks; substr shortens the last one. Empty input skips the loop and tests Finish without an
    // Update.
    for (size_t off = 0, step = 1; off < c.data.size(); off += step, step = step * 3 + 1) {
      h.Update(std::string_view(c.data).substr(off, step));
    }
    EXPECT_EQ(HexEncode(h.Finish()), c.want);
  }
}

TEST(Crc, KnownVectorsAndChaining) {
  const std::string check = "123456789";
  EXPECT_EQ(Crc32(check), 0xCBF43926u);
  EXPECT_EQ(Crc32C(check), 0xE3069283u);
  EXPECT_EQ(Crc32(""), 0u);
  EXPECT_EQ(Crc32C(""), 0u);
  // 32 bytes of zeros, a published CRC-32C check value.
  EXPECT_EQ(Crc32C(std::string(32, '\0')), 0x8A9136AAu);
  // Splitting after 4 or 5 bytes and passing the first result on must give the CRC of the whole.
  EXPECT_EQ(Crc32(std::string_view(check).substr(4), Crc32(check.substr(0, 4))), 0xCBF43926u);
  EXPECT_EQ(Crc32C(std::string_view(check).substr(5), Crc32C(check.substr(0, 5))), 0xE3069283u);
}

TEST(Crc, Crc32CRoutinesAgree) {
  if (!hash_internal::HaveSse42()) GTEST_SKIP() << "no SSE4.2 on this CPU";
  std::string data(1000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + 7);
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  // Every length and start alignment near the 8-byte steps.
  for (size_t off = 0; off < 9; ++off) {
    // Lengths go up by 1 to 40, then by 97 (137, 234 and so on). The nonzero start value also
    // covers chaining.
    for (size_t n = 0; off + n <= data.size(); n += (n < 40 ? 1 : 97)) {
      ASSERT_EQ(hash_internal::Crc32CSse42(p + off, n, 0x1234), hash_internal::Crc32CTable(p + off, n, 0x1234))
          << off << " " << n;
    }
  }
}

}  // namespace
}  // namespace vellbrim
