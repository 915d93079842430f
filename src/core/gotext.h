// Text forms that peers and people read byte for byte as Go writes them:
// quoted strings, durations, shortest floats and RFC 3339 times.
#pragma once

#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace vellbrim {

inline constexpr char32_t kRuneError = 0xFFFD;

// One UTF-8 sequence at the start of s. An invalid, overlong, surrogate or
// truncated sequence decodes as kRuneError of size 1; an empty s gives size 0.
struct DecodedRune {
  char32_t rune;
  int size;
};
DecodedRune DecodeRune(std::string_view s);

// Appends the UTF-8 encoding of the code point r.
void AppendUtf8(std::string& out, char32_t r);

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r);

// The string in double quotes with Go escapes: \a \b \f \n \r \t \v, \xNN for
// other control bytes and invalid UTF-8, \uNNNN or \UNNNNNNNN for runes that
// are not printable.
std::string Quote(std::string_view s);

// "1h2m3s", "1.5s", "850ms", "2µs", "0s", "-1m0s".
std::string FormatDuration(Duration d);

// Go duration syntax: a signed sequence of decimal numbers, each with an
// optional fraction and a unit (ns, us, µs, ms, s, m, h), or "0".
Result<Duration> ParseDuration(std::string_view s);

// The shortest text that reads back as v, in Go's 'e', 'f' or 'g' form
// ("1e+06", "0.000001", "1.5"); "+Inf", "-Inf" and "NaN" for the rest.
std::string FormatFloat(double v, char fmt);

// RFC 3339 in local time with its offset, or in UTC with "Z" (a local zone
// at offset zero is written "Z" too). Seconds are truncated, not rounded.
std::string FormatRFC3339(Clock::time_point t, bool utc);
// As above with the fraction of the second, trailing zeros trimmed.
std::string FormatRFC3339Nano(Clock::time_point t, bool utc);
// As above with exactly three fraction digits.
std::string FormatRFC3339Millis(Clock::time_point t, bool utc);
// Accepts "Z" or a numeric offset, with or without a fraction of the second.
Result<Clock::time_point> ParseRFC3339(std::string_view s);

}  // namespace vellbrim
