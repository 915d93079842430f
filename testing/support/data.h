// Test data: the same bytes for the same seed, different bytes for
// different seeds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vellbrim::testsupport {

// n bytes that do not compress.
std::string RandomBytes(size_t n, uint64_t seed);

// n bytes of which every third is zero, so that they compress somewhat.
std::string Pattern(size_t n, uint64_t seed);

// The bytes of s, for calls that take byte spans.
inline std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace vellbrim::testsupport
