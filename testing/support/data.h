// Test data: the same bytes for the same seed, different bytes for
// different seeds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vellbrim::testsupport {

// n bytes that do not compress.
std::string RandomBytes(size_t n, uint64_t seed);

// n bytes of which every third is zero, so that they compress somewhat.
std::string Pattern(size_t n, uint64_t seed);

}  // namespace vellbrim::testsupport
