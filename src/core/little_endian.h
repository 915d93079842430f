// Little-endian fields of binary structures, read and written byte by byte so
// that no buffer is ever cast and alignment never matters.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vellbrim::le {

// The callers check that at + width lies within b.
inline uint64_t Uint(std::string_view b, size_t at, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + static_cast<size_t>(i)]);
  return v;
}
inline uint16_t U16(std::string_view b, size_t at) { return static_cast<uint16_t>(Uint(b, at, 2)); }
inline uint32_t U32(std::string_view b, size_t at) { return static_cast<uint32_t>(Uint(b, at, 4)); }
inline uint64_t U64(std::string_view b, size_t at) { return Uint(b, at, 8); }

inline void Put(std::string& b, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
}

}  // namespace vellbrim::le
