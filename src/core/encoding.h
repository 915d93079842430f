// Byte encodings: hex, base64, UTF-8 <-> UTF-16 conversion and the UTF-8
// scrub of outside text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace vellbrim {

// Lower-case hex.
std::string HexEncode(std::span<const uint8_t> data);
std::string HexEncode(std::string_view data);
// Accepts either case; fails on an odd length or a non-hex character.
Result<std::string> HexDecode(std::string_view text);

// Standard alphabet with padding.
std::string Base64Encode(std::span<const uint8_t> data);
std::string Base64Encode(std::string_view data);
// Strict: the standard alphabet only, complete padding, no whitespace and no
// stray bits in the last character.
Result<std::string> Base64Decode(std::string_view text);

// Invalid input never fails: a byte that does not start a valid UTF-8
// sequence, and an unpaired surrogate, each become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);
// The same with UTF-16 as little-endian bytes; an odd last byte becomes
// U+FFFD.
std::string Utf8ToUtf16LE(std::string_view text);
std::string Utf16LEToUtf8(std::string_view bytes);

// text with each byte that does not start a valid UTF-8 sequence replaced by
// U+FFFD, as a decoder that tolerates invalid UTF-8 reads it; valid text
// comes back unchanged.
std::string ScrubUTF8(std::string_view text);

}  // namespace vellbrim
