/*
 * Fills strings from seeded generators, mt19937_64 for RandomBytes and a 32-bit xorshift for
 * Pattern.
 */
#include "testing/support/data.h"

#include <cstring>
#include <random>

namespace vellbrim::testsupport {

std::string RandomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v = rng();
    std::memcpy(s.data() + i, &v, 8);
  }
  // For n = 13 the loop above fills bytes 0 to 7 and this one 8 to 12, with one draw each.
  for (size_t i = n - n % 8; i < n; ++i) s[i] = static_cast<char>(rng());
  return s;
}

std::string Pattern(size_t n, uint64_t seed) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u + static_cast<uint32_t>(seed);
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(i % 3 == 0 ? 0 : (x & 0xff));
  }
  return s;
}

}  // namespace vellbrim::testsupport
