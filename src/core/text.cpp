#include "core/text.h"

#include "core/gotext.h"

namespace vellbrim {
namespace {

// The size of the white-space rune that ends s, or 0. White space is one
// byte in ASCII and at most three in UTF-8.
int trailingSpace(std::string_view s) {
  for (int size = 1; size <= 3 && static_cast<size_t>(size) <= s.size(); ++size) {
    DecodedRune r = DecodeRune(s.substr(s.size() - static_cast<size_t>(size)));
    if (r.size == size && r.rune != kRuneError) return IsSpace(r.rune) ? size : 0;
  }
  return 0;
}

}  // namespace

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  for (DecodedRune r = DecodeRune(s); r.size > 0 && r.rune != kRuneError && IsSpace(r.rune);
       r = DecodeRune(s)) {
    s.remove_prefix(static_cast<size_t>(r.size));
  }
  for (int n = trailingSpace(s); n > 0; n = trailingSpace(s)) {
    s.remove_suffix(static_cast<size_t>(n));
  }
  return s;
}

}  // namespace vellbrim
