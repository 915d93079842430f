// Little-endian fields of binary structures, read and written byte by byte so
// that no buffer is ever cast and alignment never matters.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vellbrim::le {

// The callers check that the width bytes at p lie within their buffer.
inline uint64_t Uint(const uint8_t* p, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
// Spelled out, so that the compiler sees one load where the loop above may
// stay a loop.
inline uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t U32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
inline uint64_t U64(const uint8_t* p) { return static_cast<uint64_t>(U32(p)) | static_cast<uint64_t>(U32(p + 4)) << 32; }

// The callers check that at + width lies within b.
inline uint64_t Uint(std::string_view b, size_t at, int width) {
  return Uint(reinterpret_cast<const uint8_t*>(b.data()) + at, width);
}
inline uint16_t U16(std::string_view b, size_t at) { return static_cast<uint16_t>(Uint(b, at, 2)); }
inline uint32_t U32(std::string_view b, size_t at) { return static_cast<uint32_t>(Uint(b, at, 4)); }
inline uint64_t U64(std::string_view b, size_t at) { return Uint(b, at, 8); }

inline void Put(std::string& b, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
}

// Writes v in place at p, over width bytes.
inline void Store(uint8_t* p, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void Store16(uint8_t* p, uint16_t v) { Store(p, v, 2); }
inline void Store32(uint8_t* p, uint32_t v) { Store(p, v, 4); }
inline void Store64(uint8_t* p, uint64_t v) { Store(p, v, 8); }

}  // namespace vellbrim::le
