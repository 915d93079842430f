/*
 * Converts bytes to and from hex and base64, converts UTF-8 to and from UTF-16, and repairs
 * invalid UTF-8. The decoders stop at the first fault and return an error without partial output,
 * while the text conversions never fail and put kRuneError in place of bad input. Each UTF-16
 * direction has one template helper, and the caller supplies how a unit is read or written, so the
 * u16string and little-endian forms share the same surrogate handling.
 */
#include "core/encoding.h"

#include <array>
#include <cstddef>

#include "core/gotext.h"

namespace vellbrim {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
// A character's index is its six-bit value, so 'Z' stands for 25. The decoding table is built from
// this string.
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Inverts the alphabet at compile time: 'a' maps to 26. Every other byte maps to -1, '=' included,
// which is how misplaced padding gets refused.
constexpr std::array<int8_t, 256> Base64Values() {
  std::array<int8_t, 256> v{};
  v.fill(-1);
  for (int i = 0; i < 64; ++i) v[static_cast<uint8_t>(kBase64Alphabet[i])] = static_cast<int8_t>(i);
  return v;
}
constexpr std::array<int8_t, 256> kBase64Values = Base64Values();

std::string_view AsChars(std::span<const uint8_t> data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

// Decodes one code point at text[i], advancing i; kRuneError and one byte
// for anything that is not well-formed UTF-8.
char32_t NextUtf8(std::string_view text, size_t& i) {
  // Callers keep i below text.size(), and their loops end only because i moves forward on each
  // call.
  DecodedRune d = DecodeRune(text.substr(i));
  i += static_cast<size_t>(d.size);
  return d.rune;
}

// Walks UTF-16 units from unit(k), k < n, appending UTF-8 to out.
template <class UnitAt>
std::string Utf16UnitsToUtf8(size_t n, UnitAt unit) {
  std::string out;
  out.reserve(n);
  for (size_t k = 0; k < n; ++k) {
    char32_t u = unit(k);
    if (u < 0x80) {  // most names are ASCII
      out.push_back(static_cast<char>(u));
      continue;
    }
    // The k + 1 test keeps the look-ahead in range when a high surrogate is the last unit.
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < n) {
      char32_t lo = unit(k + 1);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra ++k then skips the low
        // half.
        AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        ++k;
        continue;
      }
    }
    // A surrogate that gets here has no partner. Only that unit is replaced, so the one after it
    // is still read on its own.
    AppendUtf8(out, (u >= 0xD800 && u <= 0xDFFF) ? kRuneError : u);
  }
  return out;
}

// Calls emit(unit) for each UTF-16 unit of text.
template <class Emit>
void Utf8ToUnits(std::string_view text, Emit emit) {
  for (size_t i = 0; i < text.size();) {
    char32_t cp = NextUtf8(text, i);
    if (cp >= 0x10000) {
      // The reverse of the pairing above: 0x1F600 leaves 0xF600, whose top bits 0x3D give D83D and
      // low ten bits 0x200 give DE00.
      cp -= 0x10000;
      emit(static_cast<char16_t>(0xD800 + (cp >> 10)));
      emit(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      emit(static_cast<char16_t>(cp));
    }
  }
}

}  // namespace

std::string HexEncode(std::span<const uint8_t> data) { return HexEncode(AsChars(data)); }

std::string HexEncode(std::string_view data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (char c : data) {
    // Without the unsigned cast, a byte such as 0xab could be negative and index outside
    // kHexDigits.
    const auto b = static_cast<uint8_t>(c);
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 0x0F];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  // An even length is also what keeps text[i + 1] in range below.
  if (text.size() % 2 != 0) return Fail(Errorf("hex decode: odd length {}", text.size()));
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = HexValue(text[i]);
    int lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return Fail(Errorf("hex decode: invalid character at offset {}", hi < 0 ? i : i + 1));
    out += static_cast<char>((hi << 4) | lo);
  }
  return out;
}

std::string Base64Encode(std::span<const uint8_t> data) { return Base64Encode(AsChars(data)); }

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Packs three bytes into 24 bits and cuts them into four six-bit indexes: "foo" is 0x666F6F,
    // giving 25, 38, 61, 47, or "Zm9v".
    uint32_t v = (static_cast<uint8_t>(data[i]) << 16) | (static_cast<uint8_t>(data[i + 1]) << 8) |
                 static_cast<uint8_t>(data[i + 2]);
    out += kBase64Alphabet[v >> 18];
    out += kBase64Alphabet[(v >> 12) & 0x3F];
    out += kBase64Alphabet[(v >> 6) & 0x3F];
    out += kBase64Alphabet[v & 0x3F];
  }
  // One or two bytes remain, and the absent ones count as zero. "f" is 0x660000, giving 25 and 32,
  // so "Zg==".
  if (size_t rest = data.size() - i; rest > 0) {
    uint32_t v = static_cast<uint8_t>(data[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(data[i + 1]) << 8;
    out += kBase64Alphabet[v >> 18];
    out += kBase64Alphabet[(v >> 12) & 0x3F];
    out += rest == 2 ? kBase64Alphabet[(v >> 6) & 0x3F] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return Fail(Errorf("base64 decode: length {} is not a multiple of 4", text.size()));
  size_t pad = 0;
  // The length check ensures at least four characters here. At most two '=' count as padding; any
  // further one fails the table lookup, as in "Z===".
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const size_t chars = last ? 4 - pad : 4;
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      // Padding places add zero bits, so v holds 24 bits for each group and the shifts below fit
      // them all.
      int d = 0;
      if (k < chars) {
        d = kBase64Values[static_cast<uint8_t>(text[i + k])];
        if (d < 0) return Fail(Errorf("base64 decode: invalid character at offset {}", i + k));
      }
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    // Padding must leave no set bits behind, or two texts would decode alike.
    if ((chars == 2 && (v & 0xFFFF) != 0) || (chars == 3 && (v & 0xFF) != 0)) {
      // "Zh==" gives v = 0x661000; the 0x1000 lies below the single output byte, so it is refused
      // at offset 1.
      return Fail(Errorf("base64 decode: non-zero trailing bits at offset {}", i + chars - 1));
    }
    out += static_cast<char>(v >> 16);
    if (chars > 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (chars > 3) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  // Enough for any input, as no sequence yields more units than it has bytes: four bytes make two
  // units.
  out.reserve(text.size());
  Utf8ToUnits(text, [&](char16_t u) { out += u; });
  return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  return Utf16UnitsToUtf8(text.size(), [&](size_t k) { return static_cast<char32_t>(text[k]); });
}

std::string Utf8ToUtf16LE(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  Utf8ToUnits(text, [&](char16_t u) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  });
  return out;
}

std::string Utf16LEToUtf8(std::string_view bytes) {
  // Halving rounds down, so 2 * k + 1 stays in range and an odd last byte is left for the check
  // below.
  std::string out = Utf16UnitsToUtf8(bytes.size() / 2, [&](size_t k) {
    return static_cast<char32_t>(static_cast<uint8_t>(bytes[2 * k]) | (static_cast<uint8_t>(bytes[2 * k + 1]) << 8));
  });
  if (bytes.size() % 2 != 0) AppendUtf8(out, kRuneError);
  return out;
}

std::string ScrubUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    DecodedRune d = DecodeRune(text.substr(i));
    // A well-formed U+FFFD is three bytes long; one byte means it was invalid.
    if (d.rune == kRuneError && d.size == 1) {
      AppendUtf8(out, kRuneError);
    } else {
      // Copies the original bytes, which keeps valid text identical.
      out.append(text.substr(i, static_cast<size_t>(d.size)));
    }
    i += static_cast<size_t>(d.size);
  }
  return out;
}

}  // namespace vellbrim
