/*
 * Maps UTF-8 text one code point at a time through ICU's simple case functions. The public
 * functions differ only in the mapping they hand to MapCodePoints, which decodes, maps and encodes
 * again; EqualFold compares two folded copies. No locale or other state is involved.
 */
#include "platform/unicode.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace vellbrim::platform {
namespace {

template <class Map>
std::string MapCodePoints(std::string_view s, Map map) {
  std::string out;
  // Only a first guess, since a mapping can change the encoded length.
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  size_t pos = 0;
  while (pos < s.size()) {
    // Decoding works on a window of at most one sequence, so that offsets
    // stay small whatever the length of s.
    const int32_t window = static_cast<int32_t>(std::min<size_t>(U8_MAX_LENGTH, s.size() - pos));
    int32_t used = 0;
    UChar32 c = 0;
    U8_NEXT(p + pos, used, window, c);
    const size_t start = pos;
    pos += static_cast<size_t>(used);
    // U8_NEXT gives a negative value for ill-formed bytes but still moves past them, so they are
    // copied unchanged and the loop goes on.
    if (c < 0) {
      out.append(s.substr(start, pos - start));
      continue;
    }
    c = map(c);
    uint8_t buf[U8_MAX_LENGTH];
    int32_t n = 0;
    // Does no bounds check; buf has room for the longest sequence.
    U8_APPEND_UNSAFE(buf, n, c);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

std::string FoldCase(std::string_view s) {
  return MapCodePoints(s, [](UChar32 c) { return u_foldCase(c, U_FOLD_CASE_DEFAULT); });
}

std::string ToLower(std::string_view s) {
  return MapCodePoints(s, [](UChar32 c) { return u_tolower(c); });
}

std::string ToUpper(std::string_view s) {
  return MapCodePoints(s, [](UChar32 c) { return u_toupper(c); });
}

bool EqualFold(std::string_view a, std::string_view b) { return FoldCase(a) == FoldCase(b); }

}  // namespace vellbrim::platform
